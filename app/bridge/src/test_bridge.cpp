#include "vornix/bridge/test_bridge.hpp"

#include <atomic>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "page_files.hpp"
#include "request_rules.hpp"
#include "stored_files.hpp"
#include "vornix/assets/app_context.hpp"
#include "vornix/base/thread.hpp"
#include "vornix/commands/command_thread.hpp"
#include "vornix/dialogs/dialogs.hpp"
#include "vornix/emit/emit.hpp"
#include "vornix/shell/events.hpp"
#include "vornix/shell/setup.hpp"

namespace vornix {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace bridge_detail;

namespace {

constexpr std::size_t kMaxMessageBytes = kMaxCommandMessageBytes;
// A page that stops reading is cut off rather than let the bridge's memory grow without end.
constexpr std::size_t kMaxQueuedMessages = 8192;
constexpr std::string_view kDialogScriptRoute = "/e2e/dialog";
// A driven page opens a handful of connections; strangers without the token wait at most a minute and are
// the first let go.
const http_server::HttpRules kBridgeRules{.caps = {.max_open = 64, .max_per_peer = 64, .max_waiting = 32}};

class Server;

class WsSession : public std::enable_shared_from_this<WsSession> {
public:
  WsSession(tcp::socket socket, std::shared_ptr<Server> server) : ws_(std::move(socket)), server_(std::move(server)) {}

  void accept(http::request<http::string_body> request);
  // The io thread only.
  void send(std::string message);
  void close();

private:
  void read();
  void on_message(std::string text);
  void write_next();

  websocket::stream<beast::tcp_stream> ws_;
  std::shared_ptr<Server> server_;
  http::request<http::string_body> upgrade_; // kept for the handshake's lifetime
  beast::flat_buffer buffer_;
  std::deque<std::string> outbox_;
  bool open_ = false; // handshake done: events that come earlier wait in the outbox
  bool closed_ = false;
  bool writing_ = false; // the outbox's first message is being written: it stays until the write ends
};

// Everything the sessions share. Lives on the io thread, except `ioc`, `queue` and the read-only settings.
class Server : public std::enable_shared_from_this<Server> {
public:
  // Holds the io_context only weakly: its pending handlers own the server, and the bridge owns the context.
  Server(const std::shared_ptr<asio::io_context>& io, TestBridgeOptions opts, std::string tok, std::uint16_t p)
      : ioc(io), options(std::move(opts)), token(std::move(tok)), port(p) {}

  void on_request(const std::shared_ptr<HttpSession>& session, http::request<http::string_body> req);
  void queue_dialog_answer(const std::shared_ptr<HttpSession>& session, const http::request<http::string_body>& req);

  void broadcast(const std::string& message) {
    std::erase_if(sockets, [](const std::weak_ptr<WsSession>& w) { return w.expired(); });
    for (const auto& w : sockets)
      if (auto s = w.lock()) s->send(message);
  }

  void close_all() {
    for (const auto& w : sockets)
      if (auto s = w.lock()) s->close();
    sockets.clear();
  }

  std::weak_ptr<asio::io_context> ioc;
  TestBridgeOptions options;
  std::string token;
  std::uint16_t port = 0;
  std::shared_ptr<CommandThread> queue;
  std::vector<std::weak_ptr<WsSession>> sockets;
  std::shared_ptr<dialogs::ScriptedDialogHost> dialog_script; // null unless dialogs are scripted
};

// ---- HTTP -------------------------------------------------------------------------------------

void Server::on_request(const std::shared_ptr<HttpSession>& session, http::request<http::string_body> req) {
  const bool upgrade = websocket::is_upgrade(req);
  const RequestFacts facts{
      .target = std::string_view(req.target().data(), req.target().size()),
      .host = header(req, http::field::host).value_or(""),
      .origin = header(req, http::field::origin),
      .cookie = header(req, http::field::cookie).value_or(""),
      .websocket = upgrade,
  };
  const Admission admission = admit(facts, port, token);
  if (!admission.allowed) return session->respond(plain_response(http::status::forbidden, req.version(), "Forbidden"));
  session->admitted(); // it knows the bridge's token

  if (upgrade) {
    if (admission.path != "/ws") return session->respond(plain_response(http::status::not_found, req.version(), "Not found"));
    auto ws = std::make_shared<WsSession>(session->release_socket(), shared_from_this());
    sockets.push_back(ws);
    ws->accept(std::move(req));
    return;
  }
  if (admission.path == kDialogScriptRoute && req.method() == http::verb::post && dialog_script)
    return queue_dialog_answer(session, req);
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    auto res = plain_response(http::status::method_not_allowed, req.version(), "Method not allowed");
    res.set(http::field::allow, "GET, HEAD");
    return session->respond(std::move(res));
  }

  if (std::string_view(admission.path).starts_with(kLocalFileRoute)) {
    std::optional<LocalFile> file;
    try {
      // Keep the route's last slash: the rest reads as the scheme's "/" + encoded path.
      file = page_file_answer(options.state.get(), std::string_view(admission.path).substr(kLocalFileRoute.size() - 1),
                              header(req, http::field::range));
    } catch (const std::exception&) {
      file.reset();
    }
    return answer_page_file(session, req, std::move(file), {});
  }

  std::optional<BridgeFile> file;
  try {
    file = options.files(admission.path);
  } catch (const std::exception&) {
    file.reset();
  }
  if (!file) return session->respond(plain_response(http::status::not_found, req.version(), "Not found"));

  http::response<http::string_body> res{http::status::ok, req.version()};
  res.set(http::field::content_type, file->content_type);
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  // The page's address carries the token: never hand it on.
  res.set("Referrer-Policy", "no-referrer");
  if (file->content_security_policy) res.set("Content-Security-Policy", *file->content_security_policy);
  if (admission.token_in_query)
    res.set(http::field::set_cookie, fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", token_cookie_name(port), token));
  session->respond(with_body(std::move(res), req, std::move(file->body)));
}

void Server::queue_dialog_answer(const std::shared_ptr<HttpSession>& session, const http::request<http::string_body>& req) {
  auto answer = dialogs::parse_scripted_answer(req.body());
  if (!answer) return session->respond(plain_response(http::status::bad_request, req.version(), answer.error().to_string()));
  dialog_script->push(std::move(*answer));
  http::response<http::string_body> res{http::status::no_content, req.version()};
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());
  session->respond(std::move(res));
}

// ---- WebSocket --------------------------------------------------------------------------------

void WsSession::accept(http::request<http::string_body> request) {
  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
  timeouts.keep_alive_pings = true; // an idle page stays connected; a dead peer is still noticed
  ws_.set_option(timeouts);
  ws_.read_message_max(kMaxMessageBytes);
  upgrade_ = std::move(request);
  ws_.async_accept(upgrade_, [self = shared_from_this()](beast::error_code ec) {
    if (ec) {
      self->closed_ = true;
      self->outbox_.clear();
      return;
    }
    if (self->closed_) return;
    self->open_ = true;
    if (!self->outbox_.empty()) self->write_next();
    self->read();
  });
}

void WsSession::read() {
  ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) {
      self->closed_ = true;
      return;
    }
    std::string text = beast::buffers_to_string(self->buffer_.data());
    self->buffer_.consume(self->buffer_.size());
    if (self->ws_.got_text()) self->on_message(std::move(text));
    self->read();
  });
}

void WsSession::on_message(std::string text) {
  ParsedMessage parsed = parse_page_message(text);
  if (!parsed.message) {
    // A message nobody can be answered for would leave the page waiting: the connection ends instead, which the
    // page sees and recovers from.
    if (parsed.id_json.empty()) return close();
    send(reply_text(parsed.id_json, false, json::quote(parsed.error.to_string())));
    return;
  }
  PageMessage msg = std::move(*parsed.message);

  if (msg.kind == PageMessage::Kind::Emit) {
    std::shared_ptr<EventHub> hub = server_->options.events;
    if (!hub || !is_valid_event_name(msg.name)) return;
    server_->queue->post([hub, name = std::move(msg.name), payload = std::move(msg.body_json)] {
      hub->deliver_from_frontend(name, payload);
    });
    return;
  }

  // The answer may come from any thread (async commands finish on the runtime's pool); it is carried
  // back to the io thread, where this session lives, if it still does.
  auto reply_once = std::make_shared<std::atomic<bool>>(false);
  CommandReply reply = [io = server_->ioc, weak = weak_from_this(), id = msg.id_json, reply_once](bool ok,
                                                                                                  std::string json) {
    if (reply_once->exchange(true)) return;
    auto ioc = io.lock();
    if (!ioc) return; // the bridge has stopped
    asio::post(*ioc, [weak, text = reply_text(id, ok, json)]() mutable {
      if (auto s = weak.lock()) s->send(std::move(text));
    });
  };
  server_->queue->post([run = server_->options.run_command, name = std::move(msg.name), args = std::move(msg.body_json),
                        reply = std::move(reply)]() mutable {
    // The bridge serves the application's own page in place of the main window.
    CommandCall call{.name = name,
                     .args_json = std::move(args),
                     .bytes_payload = false,
                     .window_label = std::string(assets::kMainWindowLabel),
                     .own_page = true};
    try {
      if (!run(std::move(call), reply)) reply(false, command_not_found_json(name));
    } catch (const std::exception& e) {
      reply(false, json::quote(e.what()));
    }
  });
}

void WsSession::send(std::string message) {
  if (closed_) return;
  if (outbox_.size() >= kMaxQueuedMessages) return close();
  outbox_.push_back(std::move(message));
  if (open_ && !writing_) write_next();
}

void WsSession::write_next() {
  writing_ = true;
  ws_.text(true);
  ws_.async_write(asio::buffer(outbox_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->writing_ = false;
    self->outbox_.pop_front();
    if (ec || self->closed_) {
      self->closed_ = true;
      self->outbox_.clear();
      return;
    }
    if (!self->outbox_.empty()) self->write_next();
  });
}

void WsSession::close() {
  if (closed_) return;
  closed_ = true;
  // A write under way still reads its message, and its handler takes it off.
  outbox_.erase(writing_ ? std::next(outbox_.begin()) : outbox_.begin(), outbox_.end());
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().close(ignored);
}

// ---- events -----------------------------------------------------------------------------------

// Registered with the event hub; forwards events to the io thread while the bridge runs.
class BridgeSink final : public EventSink {
public:
  BridgeSink(std::weak_ptr<Server> server, std::weak_ptr<asio::io_context> io)
      : server_(std::move(server)), io_(std::move(io)) {}

  Status deliver(std::string_view name, std::string_view payload) override {
    auto ioc = io_.lock();
    if (!ioc) return {};
    asio::post(*ioc, [weak = server_, text = event_text(name, payload)] {
      if (auto s = weak.lock()) s->broadcast(text);
    });
    return {};
  }

private:
  std::weak_ptr<Server> server_;
  std::weak_ptr<asio::io_context> io_;
};

} // namespace

struct TestBridge::Impl {
  std::unique_ptr<LoopbackHttp> http;
  std::shared_ptr<Server> server;
  std::shared_ptr<CommandThread> queue;
  std::shared_ptr<BridgeSink> sink;
  std::shared_ptr<EventHub> hub;
  std::uint16_t port = 0;
  std::string token;
  std::once_flag stopped;
  std::shared_ptr<dialogs::DialogHost> previous_dialogs; // given back when a scripting bridge stops
};

TestBridge::TestBridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TestBridge::~TestBridge() { stop(); }

Result<std::unique_ptr<TestBridge>> TestBridge::start(TestBridgeOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->token = new_token();
  if (!options.run_command) {
    options.run_command = [state = options.state](CommandCall call, CommandReply reply) {
      return dispatch_command(state, std::move(call), std::move(reply));
    };
  }
  if (!options.files) options.files = stored_front_end_file;
  impl->hub = options.events;
  const std::uint16_t wanted_port = options.port;
  const bool script_dialogs = options.script_dialogs.value_or(read_e2e_settings().enabled);

  impl->queue = TRY(CommandThread::start("vornix-bridge-cmd"));

  impl->http = TRY(LoopbackHttp::listen(wanted_port, "el puente de pruebas", kBridgeRules));
  impl->port = impl->http->port();
  impl->server = std::make_shared<Server>(impl->http->io(), std::move(options), impl->token, impl->port);
  impl->server->queue = impl->queue;
  if (script_dialogs) {
    impl->server->dialog_script = std::make_shared<dialogs::ScriptedDialogHost>();
    impl->previous_dialogs = dialogs::installed_dialog_host();
  }
  TRY_CTX("iniciar el puente de pruebas",
          impl->http->serve("vornix-bridge-io",
                            [server = impl->server](const std::shared_ptr<HttpSession>& session, HttpRequest req) {
                              server->on_request(session, std::move(req));
                            }));

  if (impl->hub) {
    impl->sink = std::make_shared<BridgeSink>(impl->server, impl->http->io());
    impl->hub->add_sink(impl->sink);
  }
  if (impl->server->dialog_script) dialogs::install_dialog_host(impl->server->dialog_script);
  return std::unique_ptr<TestBridge>(new TestBridge(std::move(impl)));
}

std::uint16_t TestBridge::port() const { return impl_->port; }
const std::string& TestBridge::token() const { return impl_->token; }
std::string TestBridge::url() const { return fmt::format("http://127.0.0.1:{}/?token={}", impl_->port, impl_->token); }
std::string TestBridge::banner() const { return fmt::format("vornix-test-bridge {}", url()); }

void TestBridge::stop() {
  if (!impl_) return;
  std::call_once(impl_->stopped, [impl = impl_.get()] {
    if (impl->hub && impl->sink) impl->hub->remove_sink(impl->sink);
    if (impl->server->dialog_script && dialogs::installed_dialog_host() == impl->server->dialog_script)
      dialogs::install_dialog_host(impl->previous_dialogs);
    impl->queue->stop();
    impl->http->stop([server = impl->server] { server->close_all(); });
    impl->server.reset();
  });
}

// ---- running without a window -----------------------------------------------------------------

struct NoWindowRun::Impl {
  asio::io_context ioc{1};
  // Made first: a signal delivered before the wait is queued by the set and taken by the wait.
  asio::signal_set signals{ioc, SIGINT, SIGTERM, SIGHUP};
};

NoWindowRun::NoWindowRun() : impl_(std::make_unique<Impl>()) {}
NoWindowRun::~NoWindowRun() = default;

int NoWindowRun::wait() {
  auto& ioc = impl_->ioc;
  int code = 0;
  impl_->signals.async_wait([&](const beast::error_code& ec, int) {
    if (!ec) ioc.stop();
  });
  // exit_app_cmd asks from the command thread; the answer is taken here, on the main thread.
  auto guard = asio::make_work_guard(ioc);
  set_exit_requester([&ioc, &code](int exit_code) {
    asio::post(ioc, [&ioc, &code, exit_code] {
      code = exit_code;
      ioc.stop();
    });
    return true;
  });
  ioc.run();
  set_exit_requester(nullptr);
  return code;
}

} // namespace vornix
