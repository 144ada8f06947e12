// vornix-smoke: the seven smoke checks of the back-end, in order; exit 0 when all pass, 1 at the first failure.

#include <iostream>

#include "vornix/perf_audit/smoke.hpp"

int main() {
  return vornix::run_smoke(
      vornix::default_smoke_checks(), [] { return vornix::check_hot_swap(); }, std::cout, std::cerr);
}
