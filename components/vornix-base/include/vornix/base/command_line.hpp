#pragma once

// What every program's command line answers the same way: `--help` and `--version` before any work,
// and an option it does not know refused with the usage on standard error (exit code 2) before any work.
// Each program decides where in its own grammar an argument counts as an option; these pieces only
// give the answers, as text, so that a program prints them through its own streams.

#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vornix {

inline constexpr int kCommandLineMisuseExitCode = 2;

enum class StandardOption { None, Help, Version };

// "--help" and "-h" ask for the usage, "--version" for the version line; exact, letter case and all.
[[nodiscard]] StandardOption standard_option(std::string_view arg);
// An argument written as an option: a leading "-" followed by something ("-" alone names a stream).
[[nodiscard]] bool is_option_text(std::string_view arg);

struct ProgramText {
  std::string_view name;    // the program's name, as the usage and the version line show it
  std::string_view version; // the release version
  std::string_view usage;   // the usage text, ending with its line feed
};

struct ProgramAnswer {
  int exit_code = 0;
  std::string out;
  std::string err;
};

// --help: the usage on standard output (it was asked for, so it is the answer); --version: "{name} {version}" and a line feed on
// standard output.
[[nodiscard]] ProgramAnswer answer_standard_option(StandardOption option, const ProgramText& program);
// An argument the program does not take: `message` (a line of its own, when not empty), then the usage,
// on standard error; exit code 2.
[[nodiscard]] ProgramAnswer refuse_command_line(const ProgramText& program, std::string_view message);
// "{name}: argumento desconocido: {arg}", the line of a program whose texts give none of their own.
[[nodiscard]] std::string unknown_argument_line(const ProgramText& program, std::string_view arg);

// For a program that takes no arguments: none for a bare start; otherwise the answer to the first
// argument (after the program's path): the standard options answered, anything else refused.
[[nodiscard]] std::optional<ProgramAnswer> answer_without_arguments(std::span<const std::string> args,
                                                                    const ProgramText& program);

// Writes the answer to the process's standard output and error and returns its exit code.
int print_program_answer(const ProgramAnswer& answer);
// The same through a program's own streams.
int write_program_answer(const ProgramAnswer& answer, std::ostream& out, std::ostream& err);
// From the main of a program that takes no arguments: the exit code when the command line held any (the
// answer printed), none for a bare start.
[[nodiscard]] std::optional<int> answer_bare_command_line(int argc, char** argv, const ProgramText& program);

} // namespace vornix
