// A program that crashes the way the application does: a panic on a worker (the process goes on), then
// a fatal signal; or, given "segv" or "abort" third, that fatal signal alone. Given the data folder;
// telemetry follows its configuration there.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "vornix/telemetry/crash.hpp"
#include "vornix/telemetry/telemetry.hpp"
#include "vornix/workers/workers.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::filesystem::path data(argv[1]);
  const std::string secret = argc > 2 ? argv[2] : "/tmp/secreto/cancion.flac";
  vornix::install_crash_panic_hook(data);
  vornix::init_profile_crash_log(data);
  auto sender = vornix::start_process_telemetry(data);
  // "segv" or "abort": the process dies of that signal alone, with no panic before it.
  const std::string mode = argc > 3 ? argv[3] : "";
  if (mode == "segv") {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
    return 5;
  }
  if (mode == "abort") std::abort();
  auto worker = vornix::spawn_worker_thread("vornix-helper-worker",
                                            [&](std::stop_token) { vornix::panic("no se pudo abrir " + secret); });
  if (!worker) return 3;
  worker->join();
  std::puts("survived the worker's panic");
  std::fflush(stdout);
  std::raise(SIGSEGV);
  return 4;
}
