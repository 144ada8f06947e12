/*
 * Turns the program's arguments into launch flags and files to open, then decides whether the
 * command line calls for a text answer. One pass collects the application's own flags; a second
 * handles standard options, unknown options and plain arguments, each of which is tried as a file.
 * The result is then examined in a fixed order of precedence.
 */
#include "vornix/window/launch.hpp"

#include "file_drop.hpp"
#include "vornix/shell/setup.hpp"

namespace vornix {
namespace {
namespace fs = std::filesystem;

// A path or a local file:// URI naming an existing regular file, made absolute; none for anything else.
std::optional<fs::path> handed_file(const std::string& arg) {
  fs::path path;
  if (arg.starts_with("file:")) {
    auto local = window::local_path_from_uri(arg);
    if (!local) return std::nullopt;
    path = std::move(*local);
  } else if (arg.find("://") == std::string::npos && !arg.empty()) {
    path = arg;
  } else {
    return std::nullopt;
  }
  std::error_code ec;
  // Relative names are resolved against this process's working directory, because the hand-over to
  // a running instance takes absolute paths alone. In /home/u, a/../b.ogg ends up as
  // /home/u/b.ogg.
  path = fs::absolute(path, ec);
  if (ec || !fs::is_regular_file(path, ec)) return std::nullopt;
  return path.lexically_normal();
}

} // namespace

LaunchFlags parse_launch_flags(std::span<const std::string> args) {
  LaunchFlags f;
  for (const auto& a : args) {
    f.smoke_check = f.smoke_check || a == kSmokeCheckFlag;
    f.already_running = f.already_running || a == kAlreadyRunningFlag;
    f.test_bridge = f.test_bridge || a == kTestBridgeFlag;
    f.no_window = f.no_window || a == kNoWindowFlag;
    f.automation = f.automation || a == kAutomationFlag;
  }
  // Starts at 1 because args[0] is by convention the program itself, which could otherwise be
  // taken for a file to open.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    const auto standard = standard_option(a);
    f.help = f.help || standard == StandardOption::Help;
    f.version = f.version || standard == StandardOption::Version;
    const bool known = standard != StandardOption::None || a == kSmokeCheckFlag || a == kAlreadyRunningFlag ||
                       a == kTestBridgeFlag || a == kNoWindowFlag || a == kAutomationFlag || a.starts_with(kUriFlagPrefix);
    // Keeps the first unknown option for the message; later ones do not replace it.
    if (!known && !f.unknown && is_option_text(a)) f.unknown = a;
    if (!is_option_text(a))
      if (auto file = handed_file(a)) f.files.push_back(std::move(*file));
  }
  return f;
}

// Help wins over version, and both win over an unknown option. No value means that the command
// line needs no answer.
std::optional<ProgramAnswer> launch_command_line_answer(const LaunchFlags& flags, std::string_view version) {
  const ProgramText program{.name = "vornix", .version = version, .usage = kLaunchUsage};
  if (flags.help) return answer_standard_option(StandardOption::Help, program);
  if (flags.version) return answer_standard_option(StandardOption::Version, program);
  if (flags.unknown) return refuse_command_line(program, unknown_argument_line(program, *flags.unknown));
  return std::nullopt;
}

} // namespace vornix
