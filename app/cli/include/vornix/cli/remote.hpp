#pragma once

// The remote-control client: one connection, one hand-written HTTP/1.1 request, the whole reply back.
// The command server is authenticated: the application writes a per-run token, 0600, as "cli-token"
// in its local state folder, and every request carries it after Host.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vornix/base/error.hpp"
#include "vornix/cli/cli.hpp"

namespace vornix::cli {

// The token file of the running application ($XDG_STATE_HOME/com.lumdo.vornix/cli-token).
[[nodiscard]] std::optional<std::filesystem::path> cli_token_path();

// {"action":…[,"url":…]}, compact, JSON-escaped.
[[nodiscard]] std::string command_body(std::string_view action, std::optional<std::string_view> url);
[[nodiscard]] std::string command_request(std::string_view body, std::string_view token);
[[nodiscard]] std::string status_request(std::string_view token);

// The reply as it came, or a failure text ("Vornix no responde (…)"). A reply that is not a 2xx HTTP
// answer is a failure whose text is the reply itself.
[[nodiscard]] Result<std::string> send_cli_command(const Context& context, std::string_view action,
                                                   std::optional<std::string_view> url);
[[nodiscard]] Result<std::string> query_cli_status(const Context& context);

} // namespace vornix::cli
