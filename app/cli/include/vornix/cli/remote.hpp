#pragma once

// The remote-control client: one connection, one hand-written HTTP/1.1 request, the server's sentence back.
// The command server is authenticated: the application writes a per-run token, 0600, as "cli-token" in
// its local state folder and the port it got as "cli-port" beside it; every request goes to that port
// and carries the token after Host. The token is sent only when the socket at the other end belongs to
// this user: a port recorded by a program that has ended may be another user's by now.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vornix/base/error.hpp"
#include "vornix/cli/cli.hpp"

namespace vornix::cli {

// The token file of the running application ($XDG_STATE_HOME/com.lumdo.vornix/cli-token).
[[nodiscard]] std::optional<std::filesystem::path> cli_token_path();
// The port file beside it.
[[nodiscard]] std::optional<std::filesystem::path> cli_port_path();

// One end of a TCP connection: the IPv4 address and port in host order.
struct TcpEnd {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
};
// The owner (uid) of the socket listed in `proc_net_tcp` (the text of /proc/net/tcp) whose local end is
// `local` and remote end `remote`; nothing when no such socket is listed.
[[nodiscard]] std::optional<std::uint32_t> tcp_socket_owner(std::string_view proc_net_tcp, TcpEnd local, TcpEnd remote);

// {"action":…[,"url":…]}, compact, JSON-escaped.
[[nodiscard]] std::string command_body(std::string_view action, std::optional<std::string_view> url);
[[nodiscard]] std::string command_request(std::string_view body, std::string_view token, std::uint16_t port);
[[nodiscard]] std::string status_request(std::string_view token, std::uint16_t port);

// The sentence the server answered (the `message` of its JSON: "Vornix activo", "pause", "Ingesta
// encolada: …"), or a failure text ("Vornix no responde (…)"). A reply that is not a 2xx HTTP answer is a
// failure whose text is the reply's body ("Falta url"). Without the token or the port file, or when the
// port's socket is not this user's, nothing is sent.
[[nodiscard]] Result<std::string> send_cli_command(const Context& context, std::string_view action,
                                                   std::optional<std::string_view> url);
[[nodiscard]] Result<std::string> query_cli_status(const Context& context);

} // namespace vornix::cli
