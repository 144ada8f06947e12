// vornix-release-status: gates a release on the smoke checks of the build it is pointed at (without an
// argument, the build that holds this program).
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "vornix/update/tools.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return vornix::update::release_status_main(args, self);
}
