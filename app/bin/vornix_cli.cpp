// vornix-cli: playback commands to the running application, offline library commands.
#include "vornix/cli/cli.hpp"

int main(int argc, char** argv) { return vornix::cli::cli_main(argc, argv); }
