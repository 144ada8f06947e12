#include "vornix/window/launch.hpp"

#include "vornix/shell/setup.hpp"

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
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    const auto standard = standard_option(a);
    f.help = f.help || standard == StandardOption::Help;
    f.version = f.version || standard == StandardOption::Version;
    const bool known = standard != StandardOption::None || a == kSmokeCheckFlag || a == kAlreadyRunningFlag ||
                       a == kTestBridgeFlag || a == kNoWindowFlag || a == kAutomationFlag || a.starts_with(kUriFlagPrefix);
    if (!known && !f.unknown && is_option_text(a)) f.unknown = a;
  }
  return f;
}

std::optional<ProgramAnswer> launch_command_line_answer(const LaunchFlags& flags, std::string_view version) {
  const ProgramText program{.name = "vornix", .version = version, .usage = kLaunchUsage, .usage_on_stderr = false};
  if (flags.help) return answer_standard_option(StandardOption::Help, program);
  if (flags.version) return answer_standard_option(StandardOption::Version, program);
  if (flags.unknown) return refuse_command_line(program, unknown_argument_line(program, *flags.unknown));
  return std::nullopt;
}

} // namespace vornix
