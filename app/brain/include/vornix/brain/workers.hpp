#pragma once

// Binds the brain to the shell: the background steps "brain_processor" (the event queue and its
// thread) and "brain_idle" (the idle worker), and the exit step "brain_insights_checkpoint" (a passive
// checkpoint of the active folder's brain and insights files). Threads are kept by the Application,
// which stops and joins them at exit.

#include <filesystem>

namespace vornix {

struct AppState;

void register_brain_workers();

// The exit step's work on one folder: open the brain (healing it) and checkpoint; checkpoint an
// existing insights file. Failures are ignored.
void checkpoint_listening_databases(const std::filesystem::path& data_dir);

} // namespace vornix
