// vornix.exe (test stand-in) <lock path> <max wait ms> [--window] [--hold-until <file>]
// Claims the single instance like the program does. As primary it prints "primary", answers on the
// instance socket (with a pretend window when --window is given; each focus request prints
// "focused") and holds the lock until <file> exists. A copy that gives way prints "gave-way".

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "vornix/window/instance.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::filesystem::path lock = argv[1];
  const auto max_wait = std::chrono::milliseconds(std::stol(argv[2]));
  bool window = false;
  std::filesystem::path hold_until;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--window") == 0) window = true;
    if (std::strcmp(argv[i], "--hold-until") == 0 && i + 1 < argc) hold_until = argv[++i];
  }
  auto claim = vornix::claim_single_instance(vornix::InstanceClaimOptions{
      .lock_path = lock, .max_wait = max_wait, .poll = std::chrono::milliseconds(20), .sleep = {},
      .spawn_notice = [] { std::puts("notice"); }});
  if (!claim.lock) {
    std::puts("gave-way");
    return 0;
  }
  std::puts("primary");
  std::fflush(stdout);
  auto server = vornix::InstanceServer::start(vornix::instance_socket_path(lock),
                                              vornix::InstanceHandlers{.has_window = [window] { return window; },
                                                                       .focus =
                                                                           [window] {
                                                                             if (window) {
                                                                               std::puts("focused");
                                                                               std::fflush(stdout);
                                                                             }
                                                                             return window;
                                                                           }});
  if (!server) return 3;
  std::error_code ec;
  while (!hold_until.empty() && !std::filesystem::exists(hold_until, ec)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}
