// Starting and ending one external program through run_sidecar, with a program that does nothing (so
// the figure is the runner's own cost: the start, the group, the pipes, the wait), beside the same
// program started by posix_spawn and waited for plainly.

#include <spawn.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include "bench_util.hpp"
#include "vornix/sidecar/sidecar.hpp"

extern char** environ;

using namespace vornix;

int main(int argc, char** argv) {
  bench::program = "sidecar_bench";
  const int runs = argc > 1 ? std::max(10, std::atoi(argv[1])) : 400;
  const SidecarLookup lookup{.binaries_dir = {}, .search_path = "/usr/bin:/bin"};
  (void)bench::must(run_sidecar_blocking(lookup, "true", {}, std::chrono::seconds(10)), "warm-up");

  const auto ours = bench::measure(runs, [&] {
    (void)bench::must(run_sidecar_blocking(lookup, "true", {}, std::chrono::seconds(10)), "run");
  });
  bench::report("run_sidecar: true", ours);
  const auto plain = bench::measure(runs, [] {
    pid_t pid = 0;
    char name[] = "true";
    char* args[] = {name, nullptr};
    if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, args, environ) != 0) std::exit(1);
    int status = 0;
    (void)::waitpid(pid, &status, 0);
  });
  bench::report("posix_spawn and waitpid: true", plain);

  fmt::print("RESULT sidecar_run_true_p50_ms={:.3f} ms\n", ours.p50);
  fmt::print("RESULT sidecar_run_true_p95_ms={:.3f} ms\n", ours.p95);
  fmt::print("RESULT posix_spawn_true_p50_ms={:.3f} ms\n", plain.p50);
  return 0;
}
