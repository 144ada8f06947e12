#pragma once

// The local command server: 127.0.0.1, plain HTTP/1.1, for programs of the same user on this machine. It
// checks each request, forwards accepted player and ingest commands to the page as the event
// "cli-command" and answers at once; curation requests run the prompt curation on the library.
//
// Port 19789 belongs to the whole machine: the server takes it when it is free and any free port
// otherwise, and writes the port it got, 0600, as "cli-port" beside its per-run token "cli-token" in the
// local state folder. Only the user's own programs get in: every request must carry the token
// (`Authorization: Bearer …`), name the host exactly "127.0.0.1:<port>" and carry no Origin (a web page
// cannot forge either). Heads are capped at 8 KiB, bodies at 64 KiB; a request's first byte must come
// within 10 s and the rest of it within 10 s more; at most 32
// connections are open, and when a 33rd comes the oldest one that has not shown its token yet is dropped,
// so half-sent requests cannot lock the user's own tool out.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vornix/base/error.hpp"
#include "vornix/http_server/limits.hpp"

namespace vornix {

class Application;

inline constexpr std::uint16_t kCommandServerPort = 19789;
inline constexpr http_server::RequestLimits kCommandServerLimits{.head_bytes = 8 * 1024,
                                                                 .body_bytes = 64 * 1024,
                                                                 .idle_time = std::chrono::seconds(10),
                                                                 .request_time = std::chrono::seconds(10),
                                                                 .write_time = std::chrono::seconds(10)};

struct CommandServerOptions {
  // Tried first; when another program holds it, any free port. 0: any free port.
  std::uint16_t port = kCommandServerPort;
  // Where the token goes, the port file beside it; the local state folder's "cli-token" when empty.
  std::filesystem::path token_path;
  // Whether the main window exists (the status text); false when unset.
  std::function<bool()> has_main_window;
  http_server::RequestLimits limits = kCommandServerLimits;
};

// One request as the handler sees it.
struct CliHttpRequest {
  std::string method;
  std::string target; // raw, query included
  std::string host;
  std::optional<std::string> origin;
  std::optional<std::string> authorization;
  std::optional<std::string> content_type;
  std::string body;
};
struct CliHttpReply {
  unsigned status = 200;
  std::string content_type;
  std::string body;
};

// The gate: a refusal for a request without the token (401), with a host other than "127.0.0.1:<port>"
// or with an Origin (403), or a POST whose body is not declared JSON (415); nothing when it may go on.
[[nodiscard]] std::optional<CliHttpReply> admit_cli_request(const CliHttpRequest& request, std::string_view token,
                                                            std::uint16_t port);

// The routes, after the gate. Any thread.
[[nodiscard]] CliHttpReply cli_request_handler(const CliHttpRequest& request, Application& app,
                                               const CommandServerOptions& options);
// POST /api/curate.
[[nodiscard]] CliHttpReply handle_cli_curate(Application& app, std::string_view body);

// A running server; destroying it stops taking requests, waits for the ones running and removes the
// token and port files.
class CommandServer {
public:
  ~CommandServer();
  CommandServer(const CommandServer&) = delete;
  CommandServer& operator=(const CommandServer&) = delete;
  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] const std::string& token() const;

  struct Impl;
  explicit CommandServer(std::unique_ptr<Impl> impl);

private:
  std::unique_ptr<Impl> impl_;
};

// Binds (the asked port, else any free one), writes the port and token files and serves on a thread of
// its own. A failure is returned; the application goes on without the server.
[[nodiscard]] Result<std::unique_ptr<CommandServer>> start_command_server(std::weak_ptr<Application> app,
                                                                          CommandServerOptions options);

// What the user is told when the server could not start, before its cause.
inline constexpr std::string_view kCommandServerUnavailableText =
    "El servidor de comandos no está disponible: vornix-cli no podrá controlar Vornix en esta sesión";
// The user learns why vornix-cli cannot reach this run: in the window (a start notice of source "command_server"),
// on stderr and as a breadcrumb.
void tell_command_server_unavailable(const Error& why);

} // namespace vornix
