#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "vornix/base/clock.hpp"
#include "vornix/base/file_ops.hpp"

namespace vornix {

// Receives a breadcrumb (tag, message). Telemetry's breadcrumb writer goes here once the shell wires
// it; until then an empty sink drops them.
using BreadcrumbSink = std::function<void(std::string_view tag, std::string_view message)>;

// True when the data directory's update state shows an update in progress (its pending version,
// pending installer path or pending changelog version is set); false also when the update state
// cannot be loaded.
using UpdatePendingCheck = std::function<bool(const std::filesystem::path &data_dir)>;

// The seams of the runtime-state and health files.
struct RuntimeEnv {
  const Clock *clock = nullptr; // the real clock when null
  BreadcrumbSink breadcrumb;
  UpdatePendingCheck update_pending; // update_pending_in_state_file when empty
  FileEnv files;                     // for write_json_atomic
  std::string_view run_id;           // this_run_id() when empty
};

// A random name for this process's run, the same for its whole life: a session begun by this run is its
// own, not a previous run's unclean end, however many pages open or reload meanwhile.
[[nodiscard]] std::string_view this_run_id();

// Looks at "vornix-update-state.json" in the data directory without changing it: a file that does not
// parse is read as far as its last "}", and one that still does not parse counts as no update.
[[nodiscard]] bool update_pending_in_state_file(const std::filesystem::path &data_dir);

} // namespace vornix
