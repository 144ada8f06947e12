#include "vornix/window/launch.hpp"

namespace vornix {

LaunchFlags parse_launch_flags(std::span<const std::string> args) {
  LaunchFlags f;
  for (const auto& a : args) {
    f.smoke_check = f.smoke_check || a == kSmokeCheckFlag;
    f.already_running = f.already_running || a == kAlreadyRunningFlag;
    f.test_bridge = f.test_bridge || a == kTestBridgeFlag;
    f.no_window = f.no_window || a == kNoWindowFlag;
    f.automation = f.automation || a == kAutomationFlag;
  }
  return f;
}

} // namespace vornix
