#pragma once

// The desktop program's command line. A flag counts only as a whole argument, letter case and all,
// anywhere on the line (the program-name position included).

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vornix {

inline constexpr std::string_view kSmokeCheckFlag = "--vornix-smoke-check";
inline constexpr std::string_view kAlreadyRunningFlag = "--already-running";
inline constexpr std::string_view kTestBridgeFlag = "--test-bridge";
inline constexpr std::string_view kNoWindowFlag = "--no-window";
// The window lets WebKit's WebDriver drive its own view (started by the driver, which names the inspector
// address in WEBKIT_INSPECTOR_SERVER). Never on without the flag.
inline constexpr std::string_view kAutomationFlag = "--automation";

struct LaunchFlags {
  bool smoke_check = false;
  bool already_running = false;
  bool test_bridge = false;
  bool no_window = false;
  bool automation = false;
};

[[nodiscard]] LaunchFlags parse_launch_flags(std::span<const std::string> args);

// The message for a machine without a display.
inline constexpr std::string_view kNoDisplayMessage =
    "no display: set DISPLAY or run under xvfb-run; --test-bridge --no-window serves the interface on 127.0.0.1";

} // namespace vornix
