// vornix-perf-audit: times the application's hot paths on a synthetic library and gates them.

#include <iostream>
#include <string>
#include <vector>

#include "vornix/perf_audit/perf.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  return vornix::perf_audit_main(args, std::cout, std::cerr);
}
