/*
 * Turns the arguments of a program into text and an exit code, and leaves printing to a separate
 * last step. A program that takes no arguments of its own uses the bare form, which chains the
 * check, the answer and the printing; an empty result there means the program should go on.
 */
#include "vornix/base/command_line.hpp"

#include <cstdio>
#include <ostream>
#include <vector>

namespace vornix {

StandardOption standard_option(std::string_view arg) {
  if (arg == "--help" || arg == "-h") return StandardOption::Help;
  if (arg == "--version") return StandardOption::Version;
  return StandardOption::None;
}

// A lone "-" and an empty text are ordinary values, not options.
bool is_option_text(std::string_view arg) { return arg.size() > 1 && arg.front() == '-'; }

ProgramAnswer answer_standard_option(StandardOption option, const ProgramText& program) {
  ProgramAnswer answer;
  if (option == StandardOption::Version) {
    answer.out.append(program.name).append(" ").append(program.version).append("\n");
  } else if (option == StandardOption::Help) {
    answer.out.append(program.usage);
  }
  return answer;
}

ProgramAnswer refuse_command_line(const ProgramText& program, std::string_view message) {
  ProgramAnswer answer{.exit_code = kCommandLineMisuseExitCode, .out = {}, .err = {}};
  // An empty message gives the usage text alone, without a blank line above it.
  if (!message.empty()) answer.err.append(message).append("\n");
  answer.err.append(program.usage);
  return answer;
}

std::string unknown_argument_line(const ProgramText& program, std::string_view arg) {
  return std::string(program.name).append(": argumento desconocido: ").append(arg);
}

std::optional<ProgramAnswer> answer_without_arguments(std::span<const std::string> args, const ProgramText& program) {
  // args[0] is the program's name, so arguments begin at 1. Only the first is judged: "--help x"
  // still prints the help.
  if (args.size() < 2) return std::nullopt;
  if (const auto option = standard_option(args[1]); option != StandardOption::None)
    return answer_standard_option(option, program);
  return refuse_command_line(program, unknown_argument_line(program, args[1]));
}

int print_program_answer(const ProgramAnswer& answer) {
  std::fwrite(answer.out.data(), 1, answer.out.size(), stdout);
  // Flushed before the error text is written, so the two keep this order when both streams reach
  // one terminal.
  std::fflush(stdout);
  std::fwrite(answer.err.data(), 1, answer.err.size(), stderr);
  std::fflush(stderr);
  return answer.exit_code;
}

int write_program_answer(const ProgramAnswer& answer, std::ostream& out, std::ostream& err) {
  out << answer.out << std::flush;
  err << answer.err << std::flush;
  return answer.exit_code;
}

std::optional<int> answer_bare_command_line(int argc, char** argv, const ProgramText& program) {
  const std::vector<std::string> args(argv, argv + argc);
  if (auto answer = answer_without_arguments(args, program)) return print_program_answer(*answer);
  return std::nullopt;
}

} // namespace vornix
