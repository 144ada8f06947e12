#pragma once

// Children that do not outlive the program. Each is the leader of a process group of its own, is sent
// SIGKILL by the system when the program ends however it ends (a kill -9 included), and carries this
// run's mark in its environment, which its own children inherit. What a run left behind all the same
// (a grandchild of a program ended that way) is found by that mark through the run's record file and
// ended by the next start.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "vornix/base/error.hpp"

namespace vornix {

// The record of the children a run has running, in the data folder.
inline constexpr std::string_view kChildRecordFileName = "child-processes.txt";
// The environment variable that marks the children of one run of the program.
inline constexpr std::string_view kChildRunMarkVariable = "VORNIX_CHILD_OF_RUN";
// The exit status of a child that found its parent gone before it could bind itself to it.
inline constexpr int kOrphanedChildStatus = 125;

struct BoundChildPlan {
  std::filesystem::path program;
  std::vector<std::string> argv; // argv[0] first
  int stdout_fd = -1;            // -1: /dev/null
  int stderr_fd = -1;            // -1: /dev/null
  // The process that must still be the child's parent once the child is bound to it; 0 is this
  // process. A child that finds another parent (its parent died before) runs nothing and exits with
  // kOrphanedChildStatus.
  pid_t parent = 0;
};

// Starts the program with stdin from /dev/null, no blocked signals and default SIGPIPE, in a new
// process group, bound to the calling thread's life as PR_SET_PDEATHSIG binds it: the caller waits
// for the child on that thread (run_sidecar does). Gives the process id; "spawn <cause>" when the
// system refused or the program could not be started (the child is reaped then).
[[nodiscard]] Result<pid_t> spawn_bound_child(const BoundChildPlan& plan);

// This run's mark (random, made once per process).
[[nodiscard]] const std::string& child_run_mark();

// From now on every child of run_sidecar is written to `file` while it runs (its process group and
// this run's mark). Set once by the start-up, after end_children_of_previous_run.
void set_child_record_file(std::filesystem::path file);
void record_child_started(pid_t group);
void record_child_ended(pid_t group);

// Ends (SIGKILL) every process still in a process group that `file` records and that carries the mark
// of the run that wrote it, then empties the file. Processes without that mark are never touched, so
// a group id taken again by an unrelated program is safe. Gives how many processes were ended.
std::size_t end_children_of_previous_run(const std::filesystem::path& file, const std::filesystem::path& proc_root = "/proc");

} // namespace vornix
