// vornix-smoke: the seven smoke checks of the back-end, in order; exit 0 when all pass, 1 at the first failure.

#include <iostream>

#include "vornix/base/command_line.hpp"
#include "vornix/perf_audit/smoke.hpp"
#include "vornix/update/version.hpp"

namespace {

constexpr std::string_view kUsage = "uso: vornix-smoke\n"
                                    "Las siete comprobaciones de humo del programa, en orden, en carpetas temporales;\n"
                                    "sale con 0 cuando pasan todas y con 1 en la primera que falla. No lee argumentos.\n";

} // namespace

int main(int argc, char** argv) {
  if (auto code = vornix::answer_bare_command_line(
          argc, argv, {.name = "vornix-smoke", .version = vornix::update::CURRENT_VERSION, .usage = kUsage}))
    return *code;
  return vornix::run_smoke(
      vornix::default_smoke_checks(), [] { return vornix::check_hot_swap(); }, std::cout, std::cerr);
}
