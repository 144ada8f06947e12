#include "vornix/base/process.hpp"

#include <fstream>
#include <string>

namespace vornix {
namespace {

// The state letter of /proc/<pid>/stat ('Z' for a zombie, 'X' for a dead one), or 0 when it is gone.
char process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

} // namespace

bool process_is_running(pid_t pid) {
  if (pid <= 0) return false;
  const char state = process_state(pid);
  return state != 0 && state != 'Z' && state != 'X';
}

} // namespace vornix
