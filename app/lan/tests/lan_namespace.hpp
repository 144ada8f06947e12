#pragma once

// Runs one test of this binary again inside new user, network, mount and PID namespaces (see
// lan_namespace.sh), so that it can change routes and start an mDNS daemon without touching the host;
// `with_peer` puts a second machine with its own daemon at the cable's other end. The PID namespace
// ends every daemon the run started when the run ends.

#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vornix::lan {

inline constexpr int kNamespaceUnavailable = 77;
inline constexpr std::string_view kNamespaceUnavailableText =
    "the namespaces or the daemons of the run could not be set up (unshare -rnm -pf; scripts/setup.sh installs "
    "avahi-daemon, avahi-utils and dbus)";

inline bool in_lan_namespace() { return std::getenv("VORNIX_LAN_NETNS") != nullptr; }
inline bool avahi_in_namespace() { return std::getenv("VORNIX_TEST_AVAHI") != nullptr; }

inline int run_in_lan_namespace(std::string_view test, bool with_peer = false) {
  if (std::system("unshare -rnm -pf --mount-proc true >/dev/null 2>&1") != 0) {
    fmt::print(stderr, "unshare -rnm -pf --mount-proc failed: no namespaces for the run\n");
    return kNamespaceUnavailable;
  }
  const char* source = std::getenv("VORNIX_SOURCE_DIR");
  if (source == nullptr) {
    fmt::print(stderr, "VORNIX_SOURCE_DIR is not set (ctest sets it to the source folder)\n");
    return kNamespaceUnavailable;
  }
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return kNamespaceUnavailable;
  self[n] = '\0';
  const std::string cmd = fmt::format("unshare -rnm -pf --mount-proc sh '{}/app/lan/tests/lan_namespace.sh' '{}' '{}'{}", source,
                                      self, test, with_peer ? " peer" : "");
  const int status = std::system(cmd.c_str());
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

} // namespace vornix::lan
