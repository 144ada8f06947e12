// vornix-gateway: serves the release files of one folder over HTTP, set by environment variables alone
// (VORNIX_GATEWAY_DATA_DIR, VORNIX_GATEWAY_BIND, VORNIX_GATEWAY_PORT, VORNIX_GATEWAY_ADMIN_TOKEN).
#include <csignal>
#include <iostream>

#include "vornix/gateway/gateway.hpp"

int main() {
  // A client that hangs up mid-answer must not end the service.
  std::signal(SIGPIPE, SIG_IGN);
  return vornix::gateway::gateway_main(std::cerr);
}
