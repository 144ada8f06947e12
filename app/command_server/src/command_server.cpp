#include "vornix/command_server/command_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <mutex>
#include <thread>

#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "vornix/base/file_ops.hpp"
#include "vornix/base/json.hpp"
#include "vornix/base/text.hpp"
#include "vornix/emit/emit.hpp"
#include "vornix/platform/folders.hpp"
#include "vornix/platform/instance_lock.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/setup.hpp"
#include "vornix/shell/start_notices.hpp"
#include "vornix/workers/workers.hpp"

namespace vornix {
namespace fs = std::filesystem;
namespace http = boost::beast::http;
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kHeadLimit = 8 * 1024;
constexpr std::size_t kBodyLimit = 64 * 1024;
constexpr std::chrono::seconds kReadLimit{10};
constexpr std::size_t kMaxOpen = 32;
// Dropped connections still on their way out count here only: a bound on threads whatever happens.
constexpr std::size_t kMaxThreads = 2 * kMaxOpen;
constexpr std::string_view kJson = "application/json; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kInternalError = "<h1>Internal Server Error</h1><p>An internal error has occurred on the server.</p>";

struct CliCommandBody {
  std::string action;
  std::optional<std::string> url;
};

CliHttpReply text(unsigned status, std::string body) { return {status, std::string(kText), std::move(body)}; }

std::string reply_json(std::string_view message) {
  json::Writer w;
  w.begin_object();
  w.key("ok");
  w.boolean(true);
  w.key("message");
  w.string(message);
  w.end_object();
  return w.take();
}

std::string_view reason(unsigned status) {
  switch (status) {
  case 200: return "OK";
  case 400: return "Bad Request";
  case 401: return "Unauthorized";
  case 403: return "Forbidden";
  case 404: return "Not Found";
  case 408: return "Request Timeout";
  case 413: return "Payload Too Large";
  case 415: return "Unsupported Media Type";
  case 431: return "Request Header Fields Too Large";
  default: return "Internal Server Error";
  }
}

std::string media_type(std::string_view content_type) {
  const auto semicolon = content_type.find(';');
  return ascii_lower(trim_ascii_space(content_type.substr(0, semicolon)));
}

} // namespace
} // namespace vornix

template <>
struct vornix::json::Record<vornix::CliCommandBody> {
  static constexpr std::string_view name = "CliCommand";
  static constexpr auto fields = std::tuple{json::required("action", &CliCommandBody::action),
                                            json::member("url", &CliCommandBody::url)};
};

namespace vornix {
namespace {

CliHttpReply command_route(const CliHttpRequest& request, Application& app) {
  auto command = json::from_text<CliCommandBody>(request.body);
  if (!command) return text(400, "JSON inválido: " + command.error().to_string());
  const std::string& action = command->action;
  json::Value payload = json::Value::object();
  payload.set("action", json::Value(action));
  if (action == "play" || action == "pause" || action == "next" || action == "previous" || action == "toggle_play") {
    (void)emit_app_event(app.events(), "cli-command", payload);
    return {200, std::string(kJson), reply_json(action)};
  }
  if (action == "ingest") {
    const std::string url(trim_white_space(command->url.value_or("")));
    if (url.empty()) return text(400, "Falta url");
    payload.set("url", json::Value(url));
    (void)emit_app_event(app.events(), "cli-command", payload);
    return {200, std::string(kJson), reply_json("Ingesta encolada: " + url)};
  }
  return text(400, "Acción desconocida");
}

// One connection: read one request within the bounds, answer, close. `admitted` runs once the request
// showed the token.
void serve_connection(int fd, const std::weak_ptr<Application>& weak, const CommandServerOptions& options,
                      const std::string& token, std::uint16_t port, const std::function<void()>& admitted) {
  const auto send_reply = [fd](const CliHttpReply& reply) {
    const std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                        reply.status, reason(reply.status), reply.content_type, reply.body.size(), reply.body);
    std::string_view rest = out;
    while (!rest.empty()) {
      const auto n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  };

  http::request_parser<http::string_body> parser;
  parser.header_limit(kHeadLimit);
  parser.body_limit(kBodyLimit);
  parser.eager(true);
  const auto deadline = SteadyClock::now() + kReadLimit;
  std::string buffer;
  char chunk[8192];
  while (!parser.is_done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return send_reply(text(408, "Tiempo agotado"));
    const auto n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return; // closed before a whole request
    buffer.append(chunk, static_cast<std::size_t>(n));
    boost::beast::error_code ec;
    const auto used = parser.put(boost::asio::buffer(buffer), ec);
    buffer.erase(0, used);
    if (ec == http::error::need_more) continue;
    if (ec == http::error::header_limit) return send_reply(text(431, "Cabecera demasiado grande"));
    if (ec == http::error::body_limit) return send_reply(text(413, "Cuerpo demasiado grande"));
    if (ec) return send_reply(text(400, "Petición inválida"));
  }
  const auto& req = parser.get();
  const auto field = [&](http::field f) -> std::optional<std::string> {
    auto it = req.find(f);
    if (it == req.end()) return std::nullopt;
    return std::string(it->value());
  };
  CliHttpRequest request{.method = std::string(req.method_string()),
                         .target = std::string(req.target()),
                         .host = field(http::field::host).value_or(""),
                         .origin = field(http::field::origin),
                         .authorization = field(http::field::authorization),
                         .content_type = field(http::field::content_type),
                         .body = req.body()};
  if (auto refused = admit_cli_request(request, token, port)) return send_reply(*refused);
  admitted();
  auto app = weak.lock();
  if (!app) return send_reply({500, "text/html; charset=utf-8", std::string(kInternalError)});
  try {
    send_reply(cli_request_handler(request, *app, options));
  } catch (...) {
    send_reply({500, "text/html; charset=utf-8", std::string(kInternalError)});
  }
}

std::string new_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  OPENSSL_cleanse(bytes, sizeof bytes);
  return hex;
}

} // namespace

std::optional<CliHttpReply> admit_cli_request(const CliHttpRequest& request, std::string_view token, std::uint16_t port) {
  if (request.host != fmt::format("127.0.0.1:{}", port) || request.origin) return text(403, "Prohibido");
  constexpr std::string_view kBearer = "Bearer ";
  const std::string header = request.authorization.value_or("");
  const std::string_view auth = header;
  const std::string_view given = auth.starts_with(kBearer) ? auth.substr(kBearer.size()) : std::string_view{};
  if (token.empty() || given.size() != token.size() || CRYPTO_memcmp(given.data(), token.data(), token.size()) != 0)
    return text(401, "No autorizado");
  if (request.method == "POST" && media_type(request.content_type.value_or("")) != "application/json")
    return text(415, "Se espera application/json");
  return std::nullopt;
}

CliHttpReply cli_request_handler(const CliHttpRequest& request, Application& app, const CommandServerOptions& options) {
  const std::string_view path = std::string_view(request.target).substr(0, request.target.find('?'));
  if (request.method == "GET" && path == "/api/status") {
    const bool window = options.has_main_window && options.has_main_window();
    return {200, std::string(kJson), reply_json(window ? "Vornix en ejecución" : "Vornix activo")};
  }
  if (request.method == "POST" && path == "/api/command") return command_route(request, app);
  if (request.method == "POST" && path == "/api/curate") return handle_cli_curate(app, request.body);
  return text(404, "404");
}

struct CommandServer::Impl {
  struct Conn {
    int fd = -1;
    bool authenticated = false;
    bool dropped = false;
  };

  int listener = -1;
  std::uint16_t port = 0;
  std::string token;
  fs::path token_path;
  fs::path port_path;
  std::weak_ptr<Application> app;
  CommandServerOptions options;
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::condition_variable idle;
  std::list<Conn> conns; // oldest first; a connection leaves the list before its socket is closed
  std::jthread acceptor;

  // Under the lock: room for one more connection, made by dropping the oldest that has not shown its
  // token. False: every open connection is an admitted request still running.
  bool make_room() {
    std::size_t open = 0;
    for (const auto& c : conns) open += !c.dropped;
    if (open >= kMaxOpen) {
      auto oldest = std::find_if(conns.begin(), conns.end(), [](const Conn& c) { return !c.authenticated && !c.dropped; });
      if (oldest == conns.end()) return false;
      oldest->dropped = true;
      ::shutdown(oldest->fd, SHUT_RDWR); // its thread's wait ends at once
    }
    return conns.size() < kMaxThreads;
  }

  void accept_loop() {
    while (!stopping) {
      pollfd p{.fd = listener, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::list<Conn>::iterator slot;
      {
        std::lock_guard lock(mutex);
        if (!make_room()) {
          ::close(fd);
          continue;
        }
        slot = conns.insert(conns.end(), Conn{.fd = fd});
      }
      const auto leave = [this, slot, fd] {
        {
          std::lock_guard lock(mutex);
          conns.erase(slot);
          idle.notify_all();
        }
        ::close(fd);
      };
      try {
        std::thread([this, slot, fd, leave] {
          serve_connection(fd, app, options, token, port, [this, slot] {
            std::lock_guard lock(mutex);
            slot->authenticated = true;
          });
          leave();
        }).detach();
      } catch (const std::system_error&) {
        leave();
      }
    }
  }
};

CommandServer::CommandServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

CommandServer::~CommandServer() {
  impl_->stopping = true;
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  ::close(impl_->listener);
  std::unique_lock lock(impl_->mutex);
  impl_->idle.wait(lock, [&] { return impl_->conns.empty(); });
  std::error_code ec;
  fs::remove(impl_->token_path, ec);
  fs::remove(impl_->port_path, ec);
}

std::uint16_t CommandServer::port() const { return impl_->port; }
const std::string& CommandServer::token() const { return impl_->token; }

namespace {

// A listening socket on 127.0.0.1:port; -1 with errno set when it cannot be had.
int listen_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A restart must not wait for the last run's closed connections to leave TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

} // namespace

Result<std::unique_ptr<CommandServer>> start_command_server(std::weak_ptr<Application> app, CommandServerOptions options) {
  auto impl = std::make_unique<CommandServer::Impl>();
  impl->app = std::move(app);
  impl->token_path = options.token_path;
  if (impl->token_path.empty()) {
    auto state = TRY_CTX("servidor de comandos", platform::ensure_local_state_dir());
    impl->token_path = state / kCliTokenFileName;
  }
  impl->port_path = impl->token_path.parent_path() / kCliPortFileName;
  impl->options = std::move(options);

  // The fixed port is the whole machine's: another user's program or a test may hold it.
  impl->listener = listen_loopback(impl->options.port);
  if (impl->listener < 0 && impl->options.port != 0) impl->listener = listen_loopback(0);
  if (impl->listener < 0)
    return fail(fmt::format("servidor de comandos: 127.0.0.1:{}: {}", impl->options.port, std::strerror(errno)));
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(impl->listener, reinterpret_cast<sockaddr*>(&addr), &len);
  impl->port = ntohs(addr.sin_port);

  impl->token = new_token();
  const auto give_up = [&](Error error) {
    ::close(impl->listener);
    std::error_code ec;
    fs::remove(impl->token_path, ec);
    fs::remove(impl->port_path, ec);
    return fail(std::move(error));
  };
  std::error_code ec;
  // New files, so they are 0600 whatever the old ones were; the port first: a reader that finds the
  // token finds the port of the same run.
  fs::remove(impl->token_path, ec);
  fs::remove(impl->port_path, ec);
  if (impl->token.empty()) return give_up(Error("servidor de comandos: no se pudo generar el token"));
  if (auto written = write_json_atomic(impl->port_path, fmt::format("{}\n", impl->port)); !written)
    return give_up(written.error().context("servidor de comandos"));
  if (auto written = write_json_atomic(impl->token_path, impl->token + "\n"); !written)
    return give_up(written.error().context("servidor de comandos"));
  auto* raw = impl.get();
  raw->acceptor = TRY(spawn_worker_thread("vornix-cmd-server", [raw](std::stop_token) { raw->accept_loop(); }));
  return std::make_unique<CommandServer>(std::move(impl));
}

void tell_command_server_unavailable(const Error& why) {
  std::string cause = why.to_string();
  if (constexpr std::string_view own = "servidor de comandos: "; cause.starts_with(own)) cause.erase(0, own.size());
  const std::string message = fmt::format("{} ({}).", kCommandServerUnavailableText, cause);
  hold_start_notice({.level = "warn", .message = message, .source = "command_server"});
  std::fprintf(stderr, "vornix: %s\n", message.c_str());
  record_breadcrumb("command_server", why.to_string());
}

} // namespace vornix
