#include "vornix/command_server/command_server.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "vornix/base/file_ops.hpp"
#include "vornix/base/guarded.hpp"
#include "vornix/base/json.hpp"
#include "vornix/base/named_pool.hpp"
#include "vornix/base/text.hpp"
#include "vornix/emit/emit.hpp"
#include "vornix/http_server/answers.hpp"
#include "vornix/http_server/loopback_http.hpp"
#include "vornix/platform/folders.hpp"
#include "vornix/platform/instance_lock.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/setup.hpp"
#include "vornix/shell/start_notices.hpp"
#include "vornix/workers/workers.hpp"

namespace vornix {
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using http_server::HttpRequest;
using http_server::HttpResponse;
using http_server::HttpSession;
namespace {

// One request per connection; past 32 open connections the oldest that has not shown its token makes room.
http_server::HttpRules door_rules(const http_server::RequestLimits& limits) {
  return {.request = limits, .keep_alive = false, .caps = {.max_open = 32, .max_per_peer = 32}};
}
// Requests run here, off the io thread: a curation may take a while.
constexpr std::size_t kRequestThreads = 4;
constexpr std::string_view kJson = "application/json; charset=utf-8";
constexpr std::string_view kText = http_server::kPlainText;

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

CliHttpReply internal_error() {
  using Fault = http_server::InternalFault;
  return {Fault::status, std::string(Fault::content_type), std::string(Fault::body)};
}

HttpResponse http_reply(const CliHttpReply& reply, unsigned version) {
  HttpResponse res{static_cast<http::status>(reply.status), version};
  res.set(http::field::content_type, reply.content_type);
  // Per run and per token: no answer of this server is worth keeping.
  res.set(http::field::cache_control, http_server::kNoStore);
  res.body() = reply.body;
  res.keep_alive(false);
  res.prepare_payload();
  return res;
}

CliHttpRequest cli_request(const HttpRequest& req) {
  const auto field = [&](http::field f) -> std::optional<std::string> {
    auto it = req.find(f);
    if (it == req.end()) return std::nullopt;
    return std::string(it->value());
  };
  return {.method = std::string(req.method_string()),
          .target = std::string(req.target()),
          .host = field(http::field::host).value_or(""),
          .origin = field(http::field::origin),
          .authorization = field(http::field::authorization),
          .content_type = field(http::field::content_type),
          .body = req.body()};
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
  if (request.host != fmt::format("127.0.0.1:{}", port) || request.origin)
    return text(403, std::string(http_server::kForbiddenText));
  constexpr std::string_view kBearer = "Bearer ";
  const std::string header = request.authorization.value_or("");
  const std::string_view auth = header;
  const std::string_view given = auth.starts_with(kBearer) ? auth.substr(kBearer.size()) : std::string_view{};
  if (token.empty() || given.size() != token.size() || CRYPTO_memcmp(given.data(), token.data(), token.size()) != 0)
    return text(401, std::string(http_server::kUnauthorizedText));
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
  return text(404, std::string(http_server::kNotFoundText));
}

struct CommandServer::Impl {
  std::unique_ptr<http_server::LoopbackHttp> http;
  std::unique_ptr<NamedThreadPool> requests;
  std::uint16_t port = 0;
  std::string token;
  fs::path token_path;
  fs::path port_path;
  std::weak_ptr<Application> app;
  CommandServerOptions options;
  // Set before the pool is joined: a request admitted later is not posted to a pool that no longer runs it
  // (its session would outlive the door's io context).
  Guarded<bool> closing{false};

  // The io thread: the request is checked there, and an admitted one runs on the pool.
  void on_request(const std::shared_ptr<HttpSession>& session, HttpRequest req) {
    const unsigned version = req.version();
    CliHttpRequest request = cli_request(req);
    if (auto refused = admit_cli_request(request, token, port)) return session->respond(http_reply(*refused, version));
    session->admitted();
    auto gate = closing.lock();
    if (!gate || **gate) return session->drop();
    asio::post(*requests, [this, session, version, request = std::move(request)] {
      auto application = app.lock();
      CliHttpReply reply;
      try {
        reply = application ? cli_request_handler(request, *application, options) : internal_error();
      } catch (...) {
        reply = internal_error();
      }
      session->respond(http_reply(reply, version));
    });
  }
};

CommandServer::CommandServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

CommandServer::~CommandServer() {
  // No new connection; the requests under way finish and are answered; then the rest ends.
  impl_->http->stop_accepting();
  if (auto gate = impl_->closing.lock()) **gate = true;
  impl_->requests->join();
  impl_->http->stop();
  std::error_code ec;
  fs::remove(impl_->token_path, ec);
  fs::remove(impl_->port_path, ec);
}

std::uint16_t CommandServer::port() const { return impl_->port; }
const std::string& CommandServer::token() const { return impl_->token; }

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
  const auto rules = door_rules(impl->options.limits);
  auto http = http_server::LoopbackHttp::listen(impl->options.port, "el servidor de comandos", rules);
  if (!http && impl->options.port != 0) http = http_server::LoopbackHttp::listen(0, "el servidor de comandos", rules);
  if (!http) return fail(fmt::format("servidor de comandos: 127.0.0.1:{}: {}", impl->options.port, http.error().root()));
  impl->http = std::move(*http);
  impl->port = impl->http->port();

  impl->token = new_token();
  const auto give_up = [&](Error error) {
    impl->http.reset();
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
  try {
    impl->requests = std::make_unique<NamedThreadPool>("vornix-cmd-serve", kRequestThreads);
  } catch (const std::system_error& e) {
    return give_up(Error(e.what()).context("servidor de comandos"));
  }
  auto* raw = impl.get();
  if (auto served = raw->http->serve("vornix-cmd-server", [raw](const std::shared_ptr<HttpSession>& session,
                                                                HttpRequest req) { raw->on_request(session, std::move(req)); });
      !served)
    return give_up(served.error().context("servidor de comandos"));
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
