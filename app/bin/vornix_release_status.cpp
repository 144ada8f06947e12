// vornix-release-status: gates a release on the smoke checks of the workspace it was built from.
#include "vornix/update/tools.hpp"
#include "vornix/update/version.hpp"

int main() {
  vornix::update::ReleaseGate gate;
  gate.version = std::string(vornix::update::CURRENT_VERSION);
#ifdef VORNIX_GATE_STUB_BUILD
  gate.build_command = {VORNIX_GATE_STUB_BUILD};
  gate.smoke_command = {VORNIX_GATE_STUB_SMOKE};
#else
  gate.build_command = {VORNIX_GATE_CMAKE, "--build", VORNIX_GATE_BUILD_DIR, "--target", "vornix-smoke"};
  gate.smoke_command = {VORNIX_GATE_SMOKE};
#endif
  return vornix::update::release_gate_main(gate);
}
