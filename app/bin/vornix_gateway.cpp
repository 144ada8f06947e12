// vornix-gateway: serves the release files of one folder over HTTP, set by environment variables alone
// (VORNIX_GATEWAY_DATA_DIR, VORNIX_GATEWAY_BIND, VORNIX_GATEWAY_PORT, VORNIX_GATEWAY_ADMIN_TOKEN).
#include <csignal>
#include <iostream>

#include "vornix/base/command_line.hpp"
#include "vornix/gateway/gateway.hpp"
#include "vornix/update/version.hpp"

namespace {

constexpr std::string_view kUsage =
    "uso: vornix-gateway\n"
    "Sirve por HTTP los archivos de publicación de una carpeta (/releases/update/stable.json y el resto).\n"
    "No lee argumentos; se configura con variables de entorno:\n"
    "  VORNIX_GATEWAY_DATA_DIR     la carpeta servida (por defecto $XDG_STATE_HOME/VornixGateway/cdn)\n"
    "  VORNIX_GATEWAY_BIND         la dirección de escucha (127.0.0.1)\n"
    "  VORNIX_GATEWAY_PORT         el puerto (8766)\n"
    "  VORNIX_GATEWAY_ADMIN_TOKEN  el token que pide POST /admin/rollback (ninguno)\n";

} // namespace

int main(int argc, char** argv) {
  if (auto code = vornix::answer_bare_command_line(
          argc, argv, {.name = "vornix-gateway", .version = vornix::update::CURRENT_VERSION, .usage = kUsage}))
    return *code;
  // A client that hangs up mid-answer must not end the service.
  std::signal(SIGPIPE, SIG_IGN);
  return vornix::gateway::gateway_main(std::cerr);
}
