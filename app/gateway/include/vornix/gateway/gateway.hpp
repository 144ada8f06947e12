#pragma once

// vornix-gateway: a read-only HTTP release mirror of one data folder, with the operator's rollback to the
// snapshot beside it. Settings come from the environment alone.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/unique_fd.hpp"
#include "vornix/http_server/limits.hpp"

namespace vornix::gateway {

struct GatewaySettings {
  std::filesystem::path data_dir;
  std::string bind = "127.0.0.1";
  std::uint16_t port = 8766;
  std::optional<std::string> admin_token;
};

// The value of an environment variable, nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
[[nodiscard]] EnvLookup process_environment();

// VORNIX_GATEWAY_DATA_DIR, _BIND, _PORT, _ADMIN_TOKEN, in this order; `local_data` gives the default
// data folder's base when the variable gives none ("No se pudo resolver VORNIX_GATEWAY_DATA_DIR").
[[nodiscard]] Result<GatewaySettings> read_gateway_settings(const EnvLookup& env,
                                                            const std::function<Result<std::filesystem::path>()>& local_data);
// "$XDG_STATE_HOME/VornixGateway/cdn" (default ~/.local/state/VornixGateway/cdn).
[[nodiscard]] Result<std::filesystem::path> default_gateway_data_dir();
// The port rule: decimal digits with an optional "+", 0–65535, else 8766.
[[nodiscard]] std::uint16_t parse_gateway_port(std::string_view text);
// The two lines written to standard error before anything touches the disk or the network.
[[nodiscard]] std::string gateway_banner(const GatewaySettings& s);

struct GatewayRequest {
  std::string method;
  std::string target; // as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string peer; // the peer's address as text ("127.0.0.1", "::1", "::ffff:127.0.0.1")
};

struct GatewayResponse {
  unsigned status = 404;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A file answer: the opened file, sent in pieces, instead of `body`.
  UniqueFd file;
  std::uint64_t file_size = 0;
};

// 127.0.0.0/8 or ::1 exactly (a mapped ::ffff:127.0.0.1 is not).
[[nodiscard]] bool is_loopback_peer(std::string_view address);

// One answer for every request; never fails.
[[nodiscard]] GatewayResponse handle_gateway_request(const GatewayRequest& request, const GatewaySettings& settings);

// D and the snapshot S exchanged in one step, so D is never missing (through `_swap_tmp` beside D
// where the file system cannot exchange); one at a time in the machine (a
// process-wide mutex and an flock). A `_swap_tmp` left by an interrupted swap is moved back when D is
// missing, else set aside under a time-stamped name; it is never deleted.
[[nodiscard]] Status swap_in_previous(const std::filesystem::path& data_dir, const std::filesystem::path& previous);

// Heads 16 KiB, bodies 64 KiB (no route reads one); the first byte of a request within 15 s and the rest
// within 10 s; a client that takes nothing of its answer for 30 s is let go.
inline constexpr http_server::RequestLimits kGatewayLimits{.head_bytes = 16 * 1024,
                                                           .body_bytes = 64 * 1024,
                                                           .idle_time = std::chrono::seconds(15),
                                                           .request_time = std::chrono::seconds(10),
                                                           .write_time = std::chrono::seconds(30)};

struct ServeOptions {
  // Called once the listener is open, with the port it got (tests pass port 0).
  std::function<void(std::uint16_t)> on_listening;
  http_server::RequestLimits limits = kGatewayLimits;
  // Once asked, the server stops listening and returns (tests that run it in-process).
  std::stop_token stop;
};
// Creates the data folder, checks the address and serves until the listener fails.
[[nodiscard]] Status serve_gateway(GatewaySettings settings, const ServeOptions& options = {});

// The program: settings, banner, serve. Exit code 0, or 1 with "vornix-gateway: {error}" on `err`.
int gateway_main(std::ostream& err);

} // namespace vornix::gateway
