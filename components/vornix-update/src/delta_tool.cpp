/*
 * Runs the command line that makes and checks binary patches and prints file hashes.
 * delta_tool_main settles help, version and unknown words first, so run only ever sees one of its
 * three commands. run passes its operands on to the patch functions or hashes a file itself, and
 * its Status comes back to delta_tool_main. There it turns into exit code 0, or into 1 with the
 * error chain written to err.
 */
#include <cstdio>
#include <ostream>

#include "vornix/base/command_line.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/update/files.hpp"
#include "vornix/update/tools.hpp"
#include "vornix/update/version.hpp"

namespace vornix::update {
namespace {

constexpr std::string_view kDeltaToolUsage = "vornix-delta-tool bsdiff <old.exe> <new.exe> <out.bspatch>\n"
                                             "vornix-delta-tool bspatch-verify <old.exe> <patch> <new.exe>\n"
                                             "vornix-delta-tool sha256 <file>\n";

// Reads args[1] unchecked, so the caller must pass at least the program name and a command.
Status run(std::span<const std::string> args, std::ostream& out, const MakeOptions& options) {
  const std::string& command = args[1];
  // Counts past the program name and the command: bsdiff has three operands and needs args.size()
  // >= 5. Extra operands are ignored.
  auto operands = [&](std::size_t n) { return args.size() >= 2 + n; };
  if (command == "bsdiff") {
    if (!operands(3)) return fail("uso: bsdiff <old.exe> <new.exe> <out.bspatch>");
    return make_bsdiff_patch(args[2], args[3], args[4], out, options);
  }
  if (command == "bspatch-verify") {
    if (!operands(3)) return fail("uso: bspatch-verify <old.exe> <patch> <new.exe>");
    return verify_bsdiff_patch(args[2], args[3], args[4], out);
  }
  if (command == "sha256") {
    if (!operands(1)) return fail("uso: sha256 <file>");
    const Bytes bytes = TRY_CTX("leer " + args[2], read_whole_file(args[2]));
    out << sha256_hex(std::span<const std::uint8_t>(bytes)) << "\n";
    return {};
  }
  return fail("comando desconocido: " + command);
}

} // namespace

int delta_tool_main(std::span<const std::string> args, std::ostream& out, std::ostream& err, const MakeOptions& options) {
  const std::string command = args.size() > 1 ? args[1] : "";
  const ProgramText program{.name = "vornix-delta-tool", .version = CURRENT_VERSION, .usage = kDeltaToolUsage};
  if (command == "help" || standard_option(command) == StandardOption::Help)
    return write_program_answer(answer_standard_option(StandardOption::Help, program), out, err);
  // No command at all is a wrong command line too: a script that forgot it must not go on as if it had run.
  if (command.empty()) return write_program_answer(refuse_command_line(program, ""), out, err);
  if (command == "--version") return write_program_answer(answer_standard_option(StandardOption::Version, program), out, err);
  // A word or an option that is not a command is a wrong command line (the usage, exit code 2).
  if (command != "bsdiff" && command != "bspatch-verify" && command != "sha256")
    return write_program_answer(refuse_command_line(program, "Error: comando desconocido: " + command), out, err);
  std::vector<std::string> with_command(args.begin(), args.end());
  if (with_command.size() < 2) with_command.resize(2, command);
  auto status = run(with_command, out, options);
  if (status) return 0;
  // The first entry of the chain is the headline and the rest are its causes. A single cause is
  // printed without a number; two or more are numbered from 0, so a chain of three ends in "    0:
  // ..." and "    1: ...".
  const auto& chain = status.error().chain();
  err << "Error: " << chain.front();
  if (chain.size() == 2) {
    err << "\n\nCaused by:\n    " << chain[1];
  } else if (chain.size() > 2) {
    err << "\n\nCaused by:";
    for (std::size_t i = 1; i < chain.size(); ++i) {
      char num[32];
      std::snprintf(num, sizeof num, "%5zu", i - 1);
      err << "\n" << num << ": " << chain[i];
    }
  }
  err << "\n";
  return 1;
}

} // namespace vornix::update
