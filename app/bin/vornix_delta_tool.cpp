// vornix-delta-tool: makes and verifies BSDIFF40 patches, prints file digests.
#include <iostream>

#include "vornix/update/tools.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  return vornix::update::delta_tool_main(args, std::cout, std::cerr);
}
