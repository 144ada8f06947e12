/*
 * Hands this device's identity bundle to a paired device and takes one from it, over HTTP on the
 * local network. One io thread accepts connections and reads requests; routing and the backend's
 * file work run on a pool of four threads, and the answer is posted back to the io thread to be
 * written. The bundle and push routes open only to the pending pairing token, kept in
 * IdentitySyncState, where the code that makes offers records it. The stop flag only turns answers
 * into 503, while closing the listener ends the socket and its threads.
 */
#include "vornix/identity/lan_server.hpp"

#include <charconv>
#include <cstdlib>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include "vornix/base/json.hpp"
#include "vornix/base/named_pool.hpp"
#include "vornix/base/text.hpp"
#include "vornix/http_server/answers.hpp"
#include "vornix/http_server/caps.hpp"
#include "vornix/http_server/listener.hpp"
#include "vornix/identity/store.hpp"
#include "vornix/identity/view.hpp"
#include "vornix/lan/address.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/setup.hpp"
#include "vornix/workers/workers.hpp"

namespace vornix {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using http_server::ReadFault;

namespace {

constexpr std::string_view kText = http_server::kPlainText;
constexpr std::string_view kBundlePath = "/identity/bundle";
constexpr std::string_view kPushPath = "/identity/push";
constexpr std::string_view kPingPath = "/identity/ping";

IdentityHttpAnswer text_answer(unsigned status, std::string_view body) { return {status, std::string(kText), std::string(body)}; }

// Gives -1 for anything that is not a hex digit, which request_path reads as "not an escape".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The route's path: the target before "?", percent-decoded (ill-formed UTF-8 replaced), cut again at
// a decoded "?".
std::string request_path(std::string_view target) {
  target = target.substr(0, target.find('?'));
  std::string raw;
  raw.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    // Two characters must follow the "%". "%4" at the end of the target, like "%zz" anywhere, is
    // no escape, and its "%" is copied as it stands.
    if (target[i] == '%' && i + 2 < target.size()) {
      const int hi = hex_value(target[i + 1]), lo = hex_value(target[i + 2]);
      if (hi >= 0 && lo >= 0) {
        raw.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    raw.push_back(target[i]);
  }
  std::string path = utf8_lossy(raw);
  // In "/identity/ping%3Fx" the escape gives 3*16+15 = 63, a "?", so the path ends up as
  // "/identity/ping". Without a "?" find returns npos and min keeps the full length.
  path.resize(std::min(path.size(), path.find('?')));
  return path;
}

// sodium_memcmp takes the same time wherever the tokens differ, so the delay does not tell how
// much of one matched. It needs equal lengths, which is why the sizes are compared first.
bool same_token(std::string_view given, std::string_view stored) {
  return given.size() == stored.size() && sodium_memcmp(given.data(), stored.data(), given.size()) == 0;
}

} // namespace

// ---- state ----------------------------------------------------------------------------------------

std::shared_ptr<IdentitySyncState> new_identity_sync_state() { return std::make_shared<IdentitySyncState>(); }

// Raises the flag that handle_identity_request tests before anything else. The listener stays open
// and goes on answering, with 503, until clear_identity_sync_stop lowers the flag.
void request_identity_sync_stop(IdentitySyncState& state) {
  if (auto s = state.stopped.lock()) **s = true;
}

void clear_identity_sync_stop(IdentitySyncState& state) {
  if (auto s = state.stopped.lock()) **s = false;
}

// The value stays until the next call, so each bundle built meanwhile gets it; nullopt takes it
// away.
void store_identity_sync_settings(IdentitySyncState& state, std::optional<std::string> settings) {
  if (auto s = state.bundle_settings.lock()) **s = std::move(settings);
}

// There is one slot: a new token replaces the pending one, and the offer that carried the older
// one stops working at once.
bool record_pairing_token(IdentitySyncState& state, std::string token, std::chrono::steady_clock::time_point now) {
  auto slot = state.pending_token.lock();
  if (!slot) return false;
  **slot = PendingPairingToken{.token = std::move(token), .expires_at = now + kPairingTokenLifetime};
  return true;
}

// Spends one of the token's two uses. A token opens one bundle and one push independently, so
// after a fetch the push is still open but a second fetch gets false. Test and mark happen under
// one lock, so of two requests racing with the same token just one wins.
bool take_pairing_token(IdentitySyncState& state, std::optional<std::string_view> token, TokenUse use,
                        std::chrono::steady_clock::time_point now) {
  if (!token) return false;
  auto slot = state.pending_token.lock();
  if (!slot || !**slot) return false;
  PendingPairingToken& pending = ***slot;
  // The expiry instant itself is already too late. A wrong or late token leaves both uses as they
  // were.
  if (now >= pending.expires_at || !same_token(*token, pending.token)) return false;
  bool& used = use == TokenUse::Bundle ? pending.bundle_used : pending.push_used;
  if (used) return false;
  used = true;
  return true;
}

// ---- routes ---------------------------------------------------------------------------------------

IdentityHttpAnswer handle_identity_request(IdentitySyncState& state, const IdentityHttpRequest& request,
                                           const IdentityServerBackend& backend) {
  {
    // A lock that fails counts as stopped. The block closes right after the test so that the flag
    // is not held while the backend works.
    auto stopped = state.stopped.lock();
    if (!stopped || **stopped) return text_answer(503, "detenido");
  }
  const std::string path = request_path(request.target);
  // Ping takes any method and no token, but a stopped server has already answered 503.
  if (path == kPingPath) return text_answer(200, "ok");
  if (path == kBundlePath && request.method == "GET") {
    // The use is spent before the bundle is built, so a build that fails still costs it and the
    // client needs a new offer.
    if (!take_pairing_token(state, request.token, TokenUse::Bundle)) return text_answer(401, "no autorizado");
    std::optional<std::string> settings;
    if (auto s = state.bundle_settings.lock()) settings = **s;
    auto bundle = backend.build_bundle(settings);
    if (!bundle) return text_answer(500, bundle.error().message());
    // Stamped once the bundle exists, before it is known whether the client received it.
    if (backend.stamp_export) backend.stamp_export();
    return {200, "application/octet-stream", std::string(bundle->begin(), bundle->end())};
  }
  if (path == kPushPath && request.method == "POST") {
    if (!take_pairing_token(state, request.token, TokenUse::Push)) return text_answer(401, "no autorizado");
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(request.body.data());
    // The span borrows request.body, which the session keeps alive for as long as the worker runs.
    auto imported = backend.import_push({bytes, request.body.size()});
    if (!imported) return text_answer(500, imported.error().message());
    return {200, "application/json; charset=utf-8", json::to_text(*imported)};
  }
  // A known path with the wrong method ends here too: GET on /identity/push gets 404.
  return text_answer(404, "404");
}

// ---- transport ------------------------------------------------------------------------------------

class IdentityLanListener {
public:
  IdentityLanListener(IdentitySyncState& state, IdentityServerBackend backend, IdentityServerLimits limits)
      : state_(state), backend_(std::move(backend)), limits_(limits),
        // Past the cap, the oldest connection that has not finished sending its request makes room: idle or
        // slow clients cannot keep a real pairing out. When every one is being answered, the newcomer waits
        // for none of them: it is turned away.
        sessions_({.max_open = limits.max_connections,
                   .max_per_peer = limits.max_per_peer,
                   .max_waiting = limits.max_connections,
                   .when_full = http_server::ConnectionCaps::WhenFull::make_room_or_refuse}),
        listener_(std::make_shared<http_server::AcceptLoop>(ioc_)) {}

  // Closing and dropping are posted because the sockets belong to the io thread. The pool is
  // joined before the context is stopped, since running work reaches this object through its
  // session. After a failed listen there may be no thread, hence the joinable test.
  ~IdentityLanListener() {
    asio::post(ioc_, [this] {
      listener_->close();
      sessions_.drop_all();
    });
    workers_.join();
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }

  Status listen(const LanEndpoint& where) {
    beast::error_code ec;
    const auto address = asio::ip::make_address_v4(where.address, ec);
    if (ec) return fail(fmt::format("no se pudo escuchar en {}:{}: dirección no válida", where.address, where.port));
    const tcp::endpoint ep(address, where.port);
    const auto failed = [&](const beast::error_code& e) {
      return fail(fmt::format("no se pudo escuchar en {}:{}: {}", where.address, where.port, e.message()));
    };
    if (const auto e = listener_->open(ep)) return failed(e);
    // The port is read back from the listener: when port 0 is asked for the system picks one, and
    // callers need the real number.
    endpoint_ = {address.to_string(), listener_->port()};
    // Starting comes before the thread because io_context::run() returns at once when nothing is
    // pending.
    listener_->start({}, [this](tcp::socket socket) { admit(std::move(socket)); });
    thread_ = TRY(spawn_worker_thread("vornix-lan-io", [this](std::stop_token) { ioc_.run(); }));
    return {};
  }

  [[nodiscard]] const LanEndpoint& endpoint() const { return endpoint_; }

private:
  // One connection: its request read (the body of a push only once its token could open it) and its
  // faults answered by the servers' common door.
  class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(IdentityLanListener& owner, tcp::socket socket)
        : owner_(owner), door_(std::move(socket), door_limits(owner.limits_)) {}

    void start(http_server::ConnectionTable<Session>::Ticket ticket) {
      ticket_ = std::move(ticket);
      door_.read_head(shared_from_this(), [this](ReadFault fault) {
        if (fault == ReadFault::none) on_header();
      });
    }

    // Making room, or the listener's end. The io thread only.
    void drop() { door_.close(); }

  private:
    // One setting feeds the idle, request and write limits, so raising request_time lengthens all
    // three.
    static http_server::RequestLimits door_limits(const IdentityServerLimits& limits) {
      return {.head_bytes = limits.max_header_bytes,
              .body_bytes = limits.max_body_bytes,
              .idle_time = limits.request_time,
              .request_time = limits.request_time,
              .write_time = limits.request_time};
    }

    // Copies what the router needs out of the parser and goes on to read a body only for a push;
    // no other route looks at one.
    void on_header() {
      auto& req = door_.parser().get();
      request_.method = std::string(req.method_string());
      request_.target = std::string(req.target());
      if (auto it = req.find("X-Vornix-Token"); it != req.end()) request_.token = std::string(it->value());
      const bool push = request_.method == "POST" && request_path(request_.target) == kPushPath;
      // is_done() at this point means the push has no body left to read, so it goes straight to
      // the router.
      if (!push || door_.parser().is_done()) return work();
      if (!token_could_open()) return work(); // answered 401 without reading the body
      door_.read_body(shared_from_this(), [this](ReadFault fault) {
        if (fault != ReadFault::none) return;
        request_.body = std::move(door_.parser().get().body());
        work();
      });
    }

    // A peek that spends nothing: a stale or wrong token is refused before the body is read.
    bool token_could_open() {
      if (!request_.token) return false;
      auto slot = owner_.state_.pending_token.lock();
      if (!slot || !**slot) return false;
      const auto& p = ***slot;
      // The same tests as take_pairing_token, without marking the use. The result can go stale
      // while the body arrives, so handle_identity_request tests again when it spends the token.
      return std::chrono::steady_clock::now() < p.expires_at && !p.push_used && same_token(*request_.token, p.token);
    }

    void work() {
      // From here on the session no longer counts as waiting, so it is not dropped to make room
      // while its answer is being prepared.
      ticket_.set_waiting(false);
      // The backend's file work would hold up the other connections if it ran on the io thread.
      // The captured self keeps the session, and with it request_, alive until the worker is done.
      asio::post(owner_.workers_, [self = shared_from_this()] {
        IdentityHttpAnswer answer;
        try {
          answer = handle_identity_request(self->owner_.state_, self->request_, self->owner_.backend_);
        } catch (...) {
          using Fault = http_server::InternalFault;
          answer = {Fault::status, std::string(Fault::content_type), std::string(Fault::body)};
        }
        // The reply goes back through the socket's executor, since door_ is used on the io thread
        // and not from a worker.
        asio::post(self->door_.socket().get_executor(), [self, a = std::move(answer)]() mutable { self->reply(std::move(a)); });
      });
    }

    void reply(IdentityHttpAnswer answer) {
      auto response = std::make_shared<http::response<http::string_body>>();
      response->result(answer.status);
      response->version(11);
      response->keep_alive(false);
      if (!answer.content_type.empty()) response->set(http::field::content_type, answer.content_type);
      // A bundle is the user's keys, a refusal a passing state: no answer of this server is worth keeping.
      response->set(http::field::cache_control, http_server::kNoStore);
      response->body() = std::move(answer.body);
      // Sets Content-Length from the body, so it has to follow the line that fills it.
      response->prepare_payload();
      door_.write_message(shared_from_this(), response, [self = shared_from_this()](bool written) {
        if (written) self->door_.end_gracefully(self);
      });
    }

    IdentityLanListener& owner_;
    http_server::HttpConduit door_;
    IdentityHttpRequest request_;
    http_server::ConnectionTable<Session>::Ticket ticket_;
  };

  // The address is read before the socket is moved into the session. If it cannot be read, the
  // connection is admitted under an empty peer name. When the table gives no ticket, the session
  // is not started and ends without an answer.
  void admit(tcp::socket socket) {
    beast::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    std::string peer = ec ? std::string() : remote.address().to_string();
    auto session = std::make_shared<Session>(*this, std::move(socket));
    if (auto ticket = sessions_.admit(session, std::move(peer))) session->start(std::move(*ticket));
  }

  IdentitySyncState& state_;
  IdentityServerBackend backend_;
  IdentityServerLimits limits_;
  http_server::ConnectionTable<Session> sessions_; // before the context: its sessions leave it as they go
  asio::io_context ioc_;
  std::shared_ptr<http_server::AcceptLoop> listener_;
  NamedThreadPool workers_{"vornix-lan-sync", 4};
  LanEndpoint endpoint_;
  // Declared last so that it is destroyed first: the context it runs has to outlive it.
  std::jthread thread_;
};

IdentitySyncState::IdentitySyncState() = default;
// Defined here because deleting the listener needs its full type. The listener uses this state by
// reference, so it has to go before the other members do.
IdentitySyncState::~IdentitySyncState() { close_listener(); }

Result<LanEndpoint> IdentitySyncState::ensure_listening(const LanEndpoint& where, IdentityServerBackend backend,
                                                        IdentityServerLimits limits) {
  // The lock is held through the bind, so two callers cannot both try to open the port. Once a
  // listener exists its endpoint is returned and the arguments are ignored, even if they name
  // another address.
  std::lock_guard g(listener_mutex_);
  if (listener_) return listener_->endpoint();
  auto listener = std::make_unique<IdentityLanListener>(*this, std::move(backend), limits);
  // A failed listen leaves listener_ empty, so a later call can try again.
  TRY(listener->listen(where));
  listener_ = std::move(listener);
  return listener_->endpoint();
}

std::optional<LanEndpoint> IdentitySyncState::endpoint() const {
  std::lock_guard g(listener_mutex_);
  if (!listener_) return std::nullopt;
  return listener_->endpoint();
}

void IdentitySyncState::close_listener() {
  std::unique_ptr<IdentityLanListener> gone;
  {
    // Moved out under the lock but destroyed after it: the destructor waits for the workers, and
    // endpoint() would otherwise be blocked for as long.
    std::lock_guard g(listener_mutex_);
    gone = std::move(listener_);
  }
}

// ---- the application's backend ---------------------------------------------------------------------

IdentityServerBackend make_app_identity_backend(std::weak_ptr<AppState> app) {
  // The app is held weakly: it can own the sync state, whose listener owns this backend, and a
  // strong pointer would close a ring that keeps all of them alive. Each call locks it for its own
  // length and fails once the app is gone.
  const auto state_of = [app]() -> Result<std::shared_ptr<AppState>> {
    auto s = app.lock();
    if (!s) return fail("estado no disponible");
    return s;
  };
  IdentityServerBackend b;
  b.build_bundle = [state_of](const std::optional<std::string>& settings) -> Result<std::vector<std::uint8_t>> {
    auto state = TRY(state_of());
    return build_account_bundle(state->data_dir, library_turns(state->db), settings);
  };
  b.stamp_export = [state_of] {
    if (auto state = state_of()) (void)mark_identity_exported((*state)->data_dir);
  };
  b.import_push = [state_of](std::span<const std::uint8_t> body) -> Result<AccountImportResult> {
    auto state = TRY(state_of());
    return import_account_bundle_bytes(state->data_dir, library_turns(state->db), body,
                                       AccountImportOptions{.require_signature = true});
  };
  return b;
}

// Starts from the local IPv4 address and the default port; each environment variable can replace
// its own part, and a value that does not parse leaves the default.
LanEndpoint identity_server_endpoint() {
  LanEndpoint where{lan::local_ipv4_address().to_string(), kIdentitySyncPort};
  if (auto a = process_env(kIdentitySyncAddressEnv); a && lan::Ipv4Address::parse(trim_ascii_space(*a))) {
    where.address = std::string(trim_ascii_space(*a));
  }
  if (auto p = process_env(kIdentitySyncPortEnv)) {
    unsigned v = 0;
    const std::string_view t = trim_ascii_space(*p);
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The whole text must be a number: "80x" stops early and "70000" is above 65535, so both are
    // ignored. 0 is accepted and lets the system choose the port.
    if (ec == std::errc{} && end == t.data() + t.size() && v <= 65535) where.port = static_cast<std::uint16_t>(v);
  }
  return where;
}

std::shared_ptr<IdentitySyncState> identity_sync_state(AppState& state) {
  if (state.identity_sync) return state.identity_sync;
  // One state for the whole process, shared by each AppState that has none of its own.
  static const auto fallback = new_identity_sync_state();
  return fallback;
}

} // namespace vornix
