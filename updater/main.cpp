// vornix-updater: installs an update while the application is closed and checks that it starts.
#include <iostream>

#include "vornix/updater/updater.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return vornix::updater::updater_main(args, std::cout, std::cerr);
}
