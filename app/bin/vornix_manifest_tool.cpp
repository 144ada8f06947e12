// vornix-manifest-tool: release keys, and signing and checking release manifests.
#include <iostream>

#include "vornix/update/manifest_sig.hpp"
#include "vornix/update/tools.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  return vornix::update::manifest_tool_main(args, std::cout, std::cerr, vornix::update::kReleaseVerificationKeyHex);
}
