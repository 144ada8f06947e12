#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "vornix/update/tools.hpp"

extern char** environ;

namespace vornix::update {
namespace {

struct Outcome {
  bool spawned = false;
  int spawn_error = 0;
  int code = 0; // exit code, or 128 + signal for a death by signal
};

// A child with the gate's streams, directory and environment, waited for.
Outcome run_child(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return {false, rc, 0};
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return {false, errno, 0};
  if (WIFEXITED(status)) return {true, 0, static_cast<std::int32_t>(WEXITSTATUS(status))};
  return {true, 0, 128 + WTERMSIG(status)};
}

} // namespace

int release_gate_main(const ReleaseGate& gate) {
  // The banner has no line end: it reaches the console with the verdict, after the children's output.
  std::printf("Vornix v%s: ", gate.version.c_str());
  for (const auto* command : {&gate.build_command, &gate.smoke_command}) {
    const Outcome o = run_child(*command);
    if (!o.spawned) {
      std::fprintf(stderr, "smoke spawn error: %s\n", std::strerror(o.spawn_error));
      return 1;
    }
    if (o.code != 0) {
      std::fprintf(stderr, "smoke FAILED (exit %d)\n", o.code);
      return 1;
    }
  }
  std::printf("100%% smoke passed, manifest ready\n");
  return 0;
}

} // namespace vornix::update
