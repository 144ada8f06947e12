// vornix-dual-qa: the dual-profile cases on a throw-away installation; exit 1 when any case failed.

#include <algorithm>
#include <iostream>

#include "vornix/perf_audit/dual_qa.hpp"

int main() {
  std::cerr << "vornix-dual-qa: iniciando…\n";
  const auto cases = vornix::run_dual_qa();
  std::cout << vornix::format_dual_qa_report(cases) << '\n' << std::flush;
  return std::ranges::all_of(cases, [](const vornix::DualQaCase& c) { return c.passed; }) ? 0 : 1;
}
