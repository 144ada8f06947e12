// vornix-dual-qa: the dual-profile cases on a throw-away installation; exit 1 when any case failed.

#include <algorithm>
#include <iostream>

#include "vornix/base/command_line.hpp"
#include "vornix/perf_audit/dual_qa.hpp"
#include "vornix/update/version.hpp"

namespace {

constexpr std::string_view kUsage = "uso: vornix-dual-qa\n"
                                    "Los doce casos de dos perfiles sobre una instalación desechable en la carpeta temporal;\n"
                                    "sale con 0 cuando pasan todos y con 1 cuando alguno falla. No lee argumentos.\n";

} // namespace

int main(int argc, char** argv) {
  // A value here means the command line has been answered, so its code is returned before any case
  // runs.
  if (auto code = vornix::answer_bare_command_line(
          argc, argv, {.name = "vornix-dual-qa", .version = vornix::update::CURRENT_VERSION, .usage = kUsage}))
    return *code;
  // Progress goes to standard error, so standard output carries nothing from here but the report.
  std::cerr << "vornix-dual-qa: iniciando…\n";
  const auto cases = vornix::run_dual_qa();
  std::cout << vornix::format_dual_qa_report(cases) << '\n' << std::flush;
  // One case with passed false is enough for 1; the report has been flushed by then, so it is
  // printed either way.
  return std::ranges::all_of(cases, [](const vornix::DualQaCase& c) { return c.passed; }) ? 0 : 1;
}
