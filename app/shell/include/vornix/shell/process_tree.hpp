#pragma once

// Child processes and their trees. External programs run in a process group of their own, so that a
// cancelled job or the closing application ends the program together with everything it started.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vornix/base/error.hpp"

namespace vornix {

// (process id, parent process id) of every process, in the order the system lists them.
using ProcessSnapshot = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// One look at <proc_root>/<pid>/stat for every process; nothing when the folder cannot be listed.
// Processes that end while it is taken are left out.
[[nodiscard]] std::optional<ProcessSnapshot> take_process_snapshot(const std::filesystem::path& proc_root = "/proc");

// The ids to end for `pid`, descendants before their ancestors and `pid` last; each once, whatever
// cycles the parent ids form. Empty for 0; just `pid` without a snapshot.
[[nodiscard]] std::vector<std::uint32_t> process_tree_kill_order(std::uint32_t pid, const std::optional<ProcessSnapshot>& snapshot);

// Ends the process and every descendant with SIGKILL, in that order, then the rest of the process
// group `pid` leads (descendants that a parent left behind). Reports nothing and does not wait for
// the processes to end. Any thread; 0 does nothing; the caller's own process group is never sent a
// signal as a group.
void kill_process_tree(std::uint32_t pid);

struct SpawnOptions {
  std::optional<std::filesystem::path> working_dir;
  // Standard output and error go to /dev/null when false.
  bool inherit_output = true;
};

// Starts `argv[0]` (looked up on PATH when it has no slash) as the leader of a new process group.
// The caller reaps the child (waitpid) or records it for kill_process_tree.
[[nodiscard]] Result<std::uint32_t> spawn_process_group(const std::vector<std::string>& argv, const SpawnOptions& options = {});

} // namespace vornix
