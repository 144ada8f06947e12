// The party's sockets: one io thread shared by every party server accepts, reads and writes (HTTP and
// WebSocket), while routes, session rounds and anything that may block (database, files, password
// hashes) run on a small fixed pool. Bounds: 512 connections, 32 per peer, 128 not yet authenticated
// with the oldest dropped; head 8 KiB within 10 s; bodies and messages 64 KiB.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <list>
#include <thread>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include "net.hpp"
#include "vornix/backup/share_requests.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/base/named_pool.hpp"
#include "vornix/base/text.hpp"
#include "vornix/base/time.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/emit/emitters.hpp"
#include "vornix/library/records.hpp"
#include "vornix/logging/log.hpp"
#include "vornix/oxe_engine/stream_lan.hpp"
#include "vornix/party/party.hpp"
#include "vornix/party/routes.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/workers/workers.hpp"

namespace vornix {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using party::PartyRequest;
using party::PartyResponse;

namespace {

using SClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kHeadLimit = 8 * 1024;
constexpr std::size_t kBodyLimit = 64 * 1024;
constexpr auto kReadLimit = 10s;
constexpr std::size_t kMaxConnections = 512;
constexpr std::size_t kMaxPerPeer = 32;
constexpr std::size_t kMaxUnauthenticated = 128;
constexpr int kAuthTurns = 8;
constexpr auto kReceiveWait = 900ms;
constexpr auto kAuthTurnWait = kReceiveWait + 120ms; // a silent turn
constexpr auto kWriteLimit = 8s;
constexpr auto kStreamTick = 20ms; // one packet's worth of audio
constexpr std::size_t kQueuedPackets = 64;
constexpr auto kRoundPause = 220ms;
constexpr double kBurst = 8;                 // messages read without a pause
constexpr std::size_t kQueuedMessages = 256; // a guest that reads nothing is let go past this

// One handler type per signature: each asynchronous operation is compiled once, whoever calls it.
using IoDone = std::function<void(boost::beast::error_code, std::size_t)>;
using WaitDone = std::function<void(boost::beast::error_code)>;

// The `password` query parameter as a browser sends it (form-encoded: "+" and "%XX"); a broken escape
// stays as it stands and so fails the check.
std::optional<std::string> query_password(const PartyRequest& r) {
  const auto raw = r.query("password");
  if (!raw) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < raw->size(); ++i) {
    const char c = (*raw)[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < raw->size() && std::isxdigit(static_cast<unsigned char>((*raw)[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>((*raw)[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(raw->substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

struct Hooks {
  std::mutex mutex;
  party::MobileRoute mobile;
  party::PageRoute pages;
  party::MobilePatchSource patches;
  party::PartyAuditSink audit;
};
Hooks& hooks() {
  static Hooks h;
  return h;
}

bool icase_equal(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

PartyResponse text(unsigned status, std::string body) {
  return {.status = status, .content_type = std::string(party::kPartyText), .body = std::move(body)};
}
PartyResponse json_answer(std::string body, unsigned status = 200) {
  return {.status = status, .content_type = std::string(party::kPartyJson), .body = std::move(body)};
}

std::string_view reason(unsigned status) {
  switch (status) {
  case 101: return "Switching Protocols";
  case 200: return "OK";
  case 400: return "Bad Request";
  case 401: return "Unauthorized";
  case 403: return "Forbidden";
  case 404: return "Not Found";
  case 405: return "Method Not Allowed";
  case 408: return "Request Timeout";
  case 410: return "Gone";
  case 413: return "Payload Too Large";
  case 422: return "Unprocessable Entity";
  case 429: return "Too Many Requests";
  case 431: return "Request Header Fields Too Large";
  case 503: return "Service Unavailable";
  default: return "Internal Server Error";
  }
}

// Which peers may talk to the party at all: this machine and the local networks.
bool peer_allowed(const asio::ip::address& address) {
  if (address.is_v4()) {
    const auto o = address.to_v4().to_bytes();
    return o[0] == 127 || o[0] == 10 || (o[0] == 172 && o[1] >= 16 && o[1] <= 31) || (o[0] == 192 && o[1] == 168) ||
           (o[0] == 169 && o[1] == 254);
  }
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return peer_allowed(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  return v6.is_loopback() || v6.is_link_local() || (v6.to_bytes()[0] & 0xfe) == 0xfc;
}

// A Host the party answers to: an IP literal, "localhost" or a ".local" name, with an optional port.
bool host_allowed(std::string_view host) {
  if (host.empty()) return false;
  std::string_view name = host;
  if (name.starts_with('[')) {
    const auto close = name.find(']');
    if (close == std::string_view::npos) return false;
    const std::string inner(name.substr(1, close - 1));
    in6_addr a{};
    return ::inet_pton(AF_INET6, inner.c_str(), &a) == 1;
  }
  if (const auto colon = name.rfind(':'); colon != std::string_view::npos) name = name.substr(0, colon);
  const std::string lower = ascii_lower(name);
  in_addr a{};
  if (::inet_pton(AF_INET, lower.c_str(), &a) == 1) return true;
  return lower == "localhost" || (lower.size() > 6 && lower.ends_with(".local"));
}

// A browser's Origin must be the party's own: the same scheme and host the request was sent to.
bool origin_allowed(const PartyRequest& r) {
  const auto origin = r.header("origin");
  if (!origin) return true;
  const auto host = r.header("host").value_or("");
  return *origin == fmt::format("http://{}", host);
}

// The pages that open the socket were served by the HTTP port: theirs is the party's origin here.
bool ws_origin_allowed(const PartyRequest& r, std::uint16_t http_port) {
  const auto origin = r.header("origin");
  if (!origin) return true;
  std::string_view host = r.header("host").value_or("");
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos)
    host = host.substr(0, colon);
  return *origin == fmt::format("http://{}:{}", host, http_port);
}

} // namespace

bool is_benign_socket_error(const std::error_code& error) {
  if (!error) return true;
  const beast::error_code ec(error);
  // The WebSocket layer's protocol and handshake faults, and the upgrade request's, are a guest's
  // business; an oversized message or text that is not UTF-8 is worth a line.
  if (ec.category() == websocket::make_error_code(websocket::error::closed).category())
    return ec != websocket::error::message_too_big && ec != websocket::error::bad_frame_payload;
  if (ec.category() == http::make_error_code(http::error::end_of_stream).category()) return true;
  if (ec == beast::error::timeout || ec == asio::error::eof) return true;
  // Time-outs, resets and closes, as Asio reports them and as the system does.
  for (const auto& code : {asio::error::timed_out, asio::error::connection_reset, asio::error::connection_aborted,
                           asio::error::broken_pipe, asio::error::not_connected, asio::error::shut_down, asio::error::would_block,
                           asio::error::try_again, asio::error::operation_aborted, asio::error::network_reset})
    if (ec == code) return true;
  for (const auto code : {std::errc::timed_out, std::errc::connection_reset, std::errc::connection_aborted,
                          std::errc::broken_pipe, std::errc::not_connected, std::errc::operation_would_block,
                          std::errc::resource_unavailable_try_again, std::errc::operation_canceled, std::errc::network_reset})
    if (error == code) return true;
  return false;
}

// ---- the request's parts ----

std::optional<std::string_view> PartyRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (icase_equal(k, name)) return std::string_view(v);
  return std::nullopt;
}

std::optional<std::string_view> PartyRequest::query(std::string_view name) const {
  const auto q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(target).substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) return eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::optional<std::string> PartyRequest::access_token() const {
  if (const auto auth = header("authorization"); auth && auth->starts_with("Bearer "))
    return std::string(trim_white_space(auth->substr(7)));
  if (const auto token = query("token")) return std::string(*token);
  return std::nullopt;
}

namespace party {

void set_mobile_routes(MobileRoute route) {
  std::lock_guard lock(hooks().mutex);
  hooks().mobile = std::move(route);
}
void set_party_pages(PageRoute pages) {
  std::lock_guard lock(hooks().mutex);
  hooks().pages = std::move(pages);
}
void set_mobile_patch_source(MobilePatchSource source) {
  std::lock_guard lock(hooks().mutex);
  hooks().patches = std::move(source);
}
void set_party_audit_sink(PartyAuditSink sink) {
  std::lock_guard lock(hooks().mutex);
  hooks().audit = std::move(sink);
}

} // namespace party

namespace {

party::MobileRoute mobile_route() {
  std::lock_guard lock(hooks().mutex);
  return hooks().mobile;
}
party::PageRoute page_route() {
  std::lock_guard lock(hooks().mutex);
  return hooks().pages;
}
party::MobilePatchSource patch_source() {
  std::lock_guard lock(hooks().mutex);
  return hooks().patches;
}
void audit(Application& app, party::PartyAuditLine line) {
  party::PartyAuditSink sink;
  {
    std::lock_guard lock(hooks().mutex);
    sink = hooks().audit;
  }
  if (sink) sink(app, line);
}

} // namespace

// ---- the io thread, the pool and the connections' bounds ----

namespace {

struct IoHome {
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(ioc);
  NamedThreadPool pool{"vornix-party", 4};
};

// Made once and kept for the life of the process: a connection may end after static objects are gone.
IoHome& io_home() {
  static IoHome* const home = [] {
    auto* h = new IoHome;
    auto io = spawn_worker_thread("vornix-party-io", [h](std::stop_token) {
      for (;;) {
        try {
          h->ioc.run();
          return;
        } catch (const std::exception& e) {
          log_error("party_io", e.what());
        }
      }
    });
    if (!io) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "vornix-party-io");
    io->detach();
    return h;
  }();
  return *home;
}

} // namespace

class PartyLink;

class PartyNet : public std::enable_shared_from_this<PartyNet> {
public:
  struct Conn {
    std::weak_ptr<PartyLink> link;
    std::string peer;
    bool authenticated = false;
  };

  std::weak_ptr<PartyServer> server;
  std::weak_ptr<Application> app;
  tcp::acceptor http_acceptor{io_home().ioc};
  tcp::acceptor ws_acceptor{io_home().ioc};
  asio::steady_timer http_retry{io_home().ioc};
  asio::steady_timer ws_retry{io_home().ioc};
  asio::steady_timer sweep{io_home().ioc};
  std::atomic<bool> closing{false};

  std::mutex mutex;
  std::condition_variable idle;
  std::list<Conn> conns;
  bool listening = false; // under the mutex; false once the acceptors are closed

  // Registers a connection within the bounds; false: refused (the caller drops it).
  bool admit(const std::shared_ptr<PartyLink>& link, std::string peer, std::list<Conn>::iterator& slot);
  void mark_authenticated(std::list<Conn>::iterator it) {
    std::lock_guard lock(mutex);
    it->authenticated = true;
  }
  void release(std::list<Conn>::iterator it) {
    std::lock_guard lock(mutex);
    conns.erase(it);
    idle.notify_all();
  }
  std::vector<std::shared_ptr<PartyLink>> links();
  // Every open connection ends now; the listeners stay.
  void drop_connections();
  // Sessions look at their credentials and what there is to push now.
  void wake_sessions();
  // Closes the listeners and ends every connection; with `wait`, until they are gone (5 s at most).
  void shut(bool wait);
};

// One accepted socket, HTTP or WebSocket. `abort` runs on the io thread only.
class PartyLink {
public:
  explicit PartyLink(std::shared_ptr<PartyNet> net) : net_(std::move(net)) {}
  virtual ~PartyLink() {
    if (admitted_) net_->release(slot_);
  }
  virtual void start() = 0;
  virtual void abort() = 0;
  virtual void wake() {}

  // The io thread's read or write under way must end within `limit`, else the connection does.
  void limit(std::shared_ptr<PartyLink> self, std::chrono::milliseconds limit) {
    const auto generation = ++deadline_generation_;
    deadline_.expires_after(limit);
    deadline_.async_wait(WaitDone([self = std::move(self), generation](boost::beast::error_code ec) {
      if (!ec && generation == self->deadline_generation_) self->abort();
    }));
  }
  void unlimit() {
    ++deadline_generation_;
    deadline_.cancel();
  }

  void admitted(std::list<PartyNet::Conn>::iterator slot) {
    slot_ = slot;
    admitted_ = true;
  }

protected:
  std::shared_ptr<PartyNet> net_;
  std::list<PartyNet::Conn>::iterator slot_;
  bool admitted_ = false;
  asio::steady_timer deadline_{io_home().ioc};
  std::uint64_t deadline_generation_ = 0;
};

bool PartyNet::admit(const std::shared_ptr<PartyLink>& link, std::string peer, std::list<Conn>::iterator& slot) {
  std::shared_ptr<PartyLink> evicted; // let go after the lock: its end takes the lock too
  std::lock_guard lock(mutex);
  if (conns.size() >= kMaxConnections) return false;
  std::size_t same_peer = 0, waiting = 0;
  for (const auto& c : conns) {
    same_peer += c.peer == peer;
    waiting += !c.authenticated;
  }
  if (same_peer >= kMaxPerPeer) return false;
  if (waiting >= kMaxUnauthenticated) {
    // The oldest guest that has not shown a credential makes room.
    for (auto& c : conns)
      if (!c.authenticated) {
        c.authenticated = true; // no longer counts as waiting while it goes
        evicted = c.link.lock();
        if (evicted) asio::post(io_home().ioc, [evicted] { evicted->abort(); });
        break;
      }
  }
  conns.push_back({link, std::move(peer), false});
  slot = std::prev(conns.end());
  return true;
}

// The open connections, held outside the lock: a connection's end takes the lock to leave the list.
std::vector<std::shared_ptr<PartyLink>> PartyNet::links() {
  std::vector<std::shared_ptr<PartyLink>> out;
  std::lock_guard lock(mutex);
  for (auto& c : conns)
    if (auto l = c.link.lock()) out.push_back(std::move(l));
  return out;
}

void PartyNet::drop_connections() {
  for (auto& l : links()) asio::post(io_home().ioc, [l] { l->abort(); });
}

void PartyNet::wake_sessions() {
  for (auto& l : links()) l->wake();
}

void PartyNet::shut(bool wait) {
  closing = true;
  asio::post(io_home().ioc, [self = shared_from_this()] {
    beast::error_code ignored;
    self->http_acceptor.close(ignored);
    self->ws_acceptor.close(ignored);
    self->http_retry.cancel();
    self->ws_retry.cancel();
    self->sweep.cancel();
    std::lock_guard lock(self->mutex);
    self->listening = false;
    self->idle.notify_all();
  });
  drop_connections();
  if (!wait) return;
  std::unique_lock lock(mutex);
  idle.wait_for(lock, 5s, [&] { return conns.empty() && !listening; });
}

namespace {

std::string response_text(const PartyResponse& response, bool keep_alive, std::optional<std::uint64_t> length = {}) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n", response.status,
                                reason(response.status), response.content_type, length.value_or(response.body.size()));
  for (const auto& [k, v] : response.headers) out += fmt::format("{}: {}\r\n", k, v);
  out += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  if (!length) out += response.body;
  return out;
}

// What a failed read of a request head or body is answered with; nothing: the connection just ends
// (the peer went away, the time ran out).
std::optional<PartyResponse> read_refusal(const beast::error_code& ec) {
  if (ec == http::error::header_limit) return text(431, "Cabecera demasiado grande");
  if (ec == http::error::body_limit) return text(413, "Cuerpo demasiado grande");
  if (ec.category() == beast::error_code(http::error::end_of_stream).category() && ec != http::error::end_of_stream &&
      ec != http::error::partial_message)
    return text(400, "Petición inválida");
  return std::nullopt;
}

PartyRequest party_request(http::request<http::string_body>& req, std::string peer) {
  PartyRequest r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  const auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (r.path.empty()) r.path = "/";
  for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = std::move(req.body());
  r.peer = std::move(peer);
  return r;
}

using RequestParser = http::request_parser<http::string_body>;
void limit_parser(RequestParser& parser) {
  parser.header_limit(static_cast<std::uint32_t>(kHeadLimit));
  parser.body_limit(kBodyLimit);
  parser.eager(true);
}

// ---- the access check handed to routes ----

class ServerAccess final : public party::PartyAccess {
public:
  ServerAccess(std::shared_ptr<PartyServer> server, std::shared_ptr<AppState> state)
      : server_(std::move(server)), state_(std::move(state)) {}

  bool password_required() const override { return party_password_set(state_.get(), server_->password); }

  // Asked again for the same request (the route, then the connection's bookkeeping): checked once.
  bool token_valid(const PartyRequest& r) const {
    if (checked_ == &r) return token_ok_;
    checked_ = &r;
    token_ok_ = false;
    if (const auto token = r.access_token()) {
      auto secret = server_->access_secret.lock();
      token_ok_ = secret && verify_party_token(**secret, *token);
    }
    return token_ok_;
  }

  party::AccessDecision authorize(const PartyRequest& r) const override {
    if (token_valid(r)) return {.allowed = true};
    const auto given = query_password(r);
    if (!given || !password_required()) return {};
    return check_and_count(r.peer, given);
  }

  // The password check, counted against the peer and the server; while either waits it is not made.
  party::AccessDecision check_and_count(const std::string& peer, const std::optional<std::string>& given) const {
    const auto outcome = server_->throttle.attempt(peer,
                                                   [&] { return check_party_password(state_.get(), server_->password, given); });
    return {.allowed = outcome.ok, .wait_secs = outcome.wait_secs};
  }

private:
  std::shared_ptr<PartyServer> server_;
  std::shared_ptr<AppState> state_;
  mutable const PartyRequest* checked_ = nullptr;
  mutable bool token_ok_ = false;
};

// ---- HTTP routes ----

std::string token_json(std::string_view token) {
  json::Writer w;
  w.begin_object();
  w.key("token");
  w.string(token);
  w.end_object();
  return w.take();
}

std::string safe_file_name(std::string_view name) {
  std::string out;
  for (unsigned char c : name)
    out += (c < 0x20 || c == 0x7f || c == '"' || c == '\\' || c == '/' || c >= 0x80) ? '_' : static_cast<char>(c);
  return out.empty() ? "track.bin" : out;
}
std::string percent_encode(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '~') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

struct Served {
  PartyResponse response;
  std::optional<std::filesystem::path> file; // a body streamed from disk after the head
  std::uint64_t file_size = 0;
  bool needs_pool = false; // asked on the io thread, the answer needs a file or database read
};

// Requests that may be answered on the io thread: the hop to the pool and back costs more than their
// work, as long as no file, database row or password hash is behind the answer (the route says so).
bool may_answer_at_once(const PartyRequest& r) {
  if (r.method == "OPTIONS") return true;
  return r.method == "GET" && (r.path == "/api/state" || r.path == "/api/heartbeat") && !r.query("password");
}

Served share_download(AppState& state, std::string_view raw_token) {
  const std::string token(trim_white_space(raw_token));
  if (token.empty() || token.find('/') != std::string::npos) return {text(400, "Token inválido")};
  auto entry = share_state(state).take_share_download_token(token);
  if (!entry) return {text(410, "Enlace expirado")};
  // The library's one rule for handing out audio: vault folders and private playlists refused while
  // locked, a sealed file opened in memory, nothing outside the music root.
  auto audio = open_track_audio(state, entry->track_id);
  if (!audio) {
    if (audio.error().to_string().starts_with(kVaultLockedText)) return {text(403, "Vault bloqueado")};
    return {text(404, "Pista no disponible")};
  }
  const std::filesystem::path path = audio->file;
  const std::string name = path.filename().string();
  const std::string plain = is_valid_utf8(name) && !name.empty() ? name : "track.bin";
  Served out;
  out.response.content_type = "application/octet-stream";
  out.response.headers.emplace_back("Content-Disposition", fmt::format("attachment; filename=\"{}\"; filename*=UTF-8''{}",
                                                                       safe_file_name(plain), percent_encode(plain)));
  if (audio->opened) {
    out.response.body.assign(audio->opened->begin(), audio->opened->end());
    return out;
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return {text(404, "Pista no disponible")};
  out.file = path;
  out.file_size = size;
  return out;
}

std::string heartbeat_json(std::string_view snapshot) {
  return fmt::format(R"({{"ok":true,"at":{},"state":{}}})", json::quote(rfc3339(std::chrono::system_clock::now())), snapshot);
}

Served route(PartyServer& server, const ServerAccess& access, const std::shared_ptr<Application>& app, const PartyRequest& r,
             bool at_once) {
  AppState* state = app ? app->try_state().get() : nullptr;
  const auto unauthorized = [] { return Served{text(401, "No autorizado")}; };
  // A check refused because of a wait says how long; any other refusal is the plain 401.
  const auto refused = [&](const party::AccessDecision& d) {
    return d.wait_secs > 0 ? Served{text(429, too_many_attempts_text(d.wait_secs))} : unauthorized();
  };
  const auto touch = [&] {
    server.remote_clients.touch(fmt::format("{}|{}", r.peer, r.header("user-agent").value_or("unknown")));
    if (!app) return;
    if (auto n = server.remote_clients.count_to_report()) {
      json::Value payload = json::Value::object();
      payload.set("connected_count", json::Value(static_cast<std::uint64_t>(*n)));
      (void)emit_app_event(app->events(), "party-remote-clients", payload);
    }
  };
  if (r.method == "OPTIONS") return {text(200, "")};
  if (r.path.starts_with("/api/mobile/")) {
    auto mobile = mobile_route();
    if (!mobile) return {text(404, "404")};
    return {mobile(app.get(), r)};
  }
  if (r.method == "GET") {
    if (r.path == "/api/auth") {
      return {json_answer(fmt::format(R"({{"required":{},"ws":true,"wsPort":{},"jwt":true,"pin":true}})",
                                      access.password_required() ? "true" : "false", server.ws_port))};
    }
    if (r.path == "/api/ws-info") {
      return {json_answer(fmt::format(R"({{"ws_url":{},"ws_port":{}}})",
                                      json::quote("ws://" + party_url(server.ws_port).substr(7)), server.ws_port))};
    }
    if (r.path == "/api/network-info")
      return {json_answer(write_party_network_info(party_network_info(server.http_port, server.ws_port)))};
    if (r.path == "/api/pin") {
      if (const auto d = access.authorize(r); !d.allowed) return refused(d);
      return {json_answer(fmt::format(R"({{"pin":{},"expires_in":300}})", json::quote(server.pairing_pin.current())))};
    }
    if (r.path == "/api/token") {
      // Renews a valid token, or trades the password for one.
      if (!access.token_valid(r)) {
        const auto given = query_password(r);
        if (!given || !access.password_required()) return unauthorized();
        if (const auto d = access.check_and_count(r.peer, given); !d.allowed) return refused(d);
      }
      auto secret = server.access_secret.lock();
      if (!secret) return {text(500, "Error interno")};
      auto token = issue_party_token(**secret);
      if (!token) return {text(500, token.error().to_string())};
      return {json_answer(token_json(*token))};
    }
    if (r.path == "/api/state" || r.path == "/api/heartbeat") {
      if (const auto d = access.authorize(r); !d.allowed) return refused(d);
      auto snapshot = party_state_text(server, state, !at_once);
      if (!snapshot) return {.needs_pool = true};
      touch();
      if (r.path == "/api/state") return {json_answer(std::move(*snapshot))};
      return {json_answer(heartbeat_json(*snapshot))};
    }
    if (r.path == "/api/share/status") {
      const auto id = r.query("request_id");
      if (!id || id->empty()) return {json_answer(R"({"ready":false,"error":"request_id requerido"})", 400)};
      if (!state) return {text(500, "Error interno")};
      auto token = share_state(*state).take_ready_share_link(*id);
      if (!token) return {json_answer(R"({"ready":false})")};
      return {json_answer(fmt::format(R"({{"ready":true,"download_url":{}}})",
                                      json::quote(party_url(server.http_port) + "/api/share/" + *token)))};
    }
    if (r.path.starts_with("/api/share/")) {
      if (!state) return {text(500, "Error interno")};
      return share_download(*state, std::string_view(r.path).substr(11));
    }
    if (auto pages = page_route())
      if (auto page = pages(r)) return {std::move(*page)};
    return {text(404, "404")};
  }
  if (r.method == "POST" && r.path == "/api/pair") {
    auto pin = parse_pair_body(r.body);
    if (!pin) return {text(400, "JSON inválido: " + pin.error().to_string())};
    const auto outcome = server.throttle.attempt(r.peer, [&] { return server.pairing_pin.check(*pin); });
    if (outcome.wait_secs > 0) return {text(429, too_many_attempts_text(outcome.wait_secs))};
    if (!outcome.ok) {
      server.pairing_pin.count_failure();
      return {text(401, "PIN inválido o expirado")};
    }
    auto secret = server.access_secret.lock();
    if (!secret) return {text(500, "Error interno")};
    auto token = issue_party_token(**secret);
    if (!token) return {text(500, token.error().to_string())};
    return {json_answer(token_json(*token))};
  }
  if (r.method == "POST" && r.path == "/api/command") {
    auto command = parse_party_command_bytes(r.body);
    if (!command) return {text(400, "JSON inválido: " + command.error().to_string())};
    party::AccessDecision d{.allowed = access.token_valid(r)};
    if (!d.allowed && access.password_required() && command->password) d = access.check_and_count(r.peer, command->password);
    if (!d.allowed) return refused(d);
    touch();
    PartySnapshot current;
    if (auto s = server.snapshot.lock()) current = **s;
    if (app && state) {
      audit(*app, {.remote_addr = r.peer,
                   .action = std::string(party_action_audit_name(command->action)),
                   .track_title = current.track_title,
                   .track_artist = current.track_artist,
                   .device_hint = r.header("user-agent") ? std::optional<std::string>(*r.header("user-agent")) : std::nullopt});
    }
    command->password.reset(); // never forwarded
    if (command->action == "request_track_share" && app && state) {
      const std::string requester = command->requester_name && !command->requester_name->empty() ? *command->requester_name
                                                                                                 : "Amigo de Discord";
      auto reply = create_share_request(
          app->events(), *state,
          {.track_id = current.track_id, .track_title = current.track_title, .track_artist = current.track_artist}, requester);
      if (!reply) return {json_answer(fmt::format(R"({{"ok":false,"error":{}}})", json::quote(reply.error().to_string())), 403)};
      return {json_answer(json::to_text(*reply))};
    }
    if (app) (void)emit_party_command(app->events(), *command);
    return {json_answer(R"({"ok":true})")};
  }
  return {text(404, "404")};
}

std::string state_key(const PartySnapshot& s) {
  const double scaled = s.position_secs * 10.0;
  std::int64_t tenths = 0;
  if (std::isfinite(scaled)) tenths = scaled >= 9.2e18 ? INT64_MAX : scaled <= -9.2e18 ? INT64_MIN : std::llround(scaled);
  return fmt::format("{}|{}|{}|{}|{}", s.track_id.value_or(""), s.is_playing, tenths, s.track_title.value_or(""),
                     s.stream_active);
}

std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> b(bytes);
  random_bytes(b);
  return hex_lower(b);
}

std::string pake_proof(std::string_view password, std::string_view nonce_hex, std::string_view session_id) {
  static constexpr std::string_view kPakeLabel = "vornix-party-pake-v1"; // 20 bytes, shared with the pages
  const std::string material = std::string(kPakeLabel) + std::string(password);
  unsigned char k[EVP_MAX_MD_SIZE];
  unsigned int klen = 0;
  EVP_Digest(material.data(), material.size(), k, &klen, EVP_sha256(), nullptr);
  const std::string data = std::string(nonce_hex) + std::string(session_id);
  unsigned char p[EVP_MAX_MD_SIZE];
  unsigned int plen = 0;
  HMAC(EVP_sha256(), k, static_cast<int>(klen), reinterpret_cast<const unsigned char*>(data.data()), data.size(), p, &plen);
  return hex_lower({p, plen});
}

std::optional<std::string> memory_password(PartyServer& server) {
  if (!server.password) return std::nullopt;
  auto p = server.password->lock();
  if (!p) return std::nullopt;
  return **p;
}

// Sessions that proved the password get sealed frames; sessions that came in with a token (paired pages,
// the QR) get plain ones: a paired page does not know the password, and the same data reaches a token
// holder over HTTP anyway.

std::string opened_text(PartyServer& server, std::string_view received, bool& was_frame) {
  const auto password = memory_password(server);
  std::string out = open_party_frame(password, received);
  was_frame = out != received;
  if (was_frame && !server.replays.admit(received)) {
    // A frame seen before is refused as if it did not open.
    was_frame = false;
    return std::string(received);
  }
  return out;
}

void handle_ws_command(const std::shared_ptr<Application>& app, PartyCommand command) {
  if (!app) return;
  if (app->try_state())
    audit(*app,
          {.remote_addr = "ws", .action = std::string(party_action_audit_name(command.action)), .device_hint = "websocket"});
  command.password.reset();
  (void)emit_party_command(app->events(), command);
}

int bind_listener(const std::string& host, std::uint16_t port, std::string& error) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 256) != 0) {
    error = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

// ---- HTTP connections ----

class HttpLink final : public PartyLink, public std::enable_shared_from_this<HttpLink> {
public:
  HttpLink(std::shared_ptr<PartyNet> net, tcp::socket socket, std::string peer)
      : PartyLink(std::move(net)), stream_(std::move(socket)), peer_(std::move(peer)) {}

  void start() override { read_next(); }
  void abort() override {
    beast::error_code ignored;
    unlimit();
    stream_.shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close(ignored);
  }

private:
  void read_next() {
    parser_.emplace();
    limit_parser(*parser_);
    limit(shared_from_this(), kReadLimit);
    http::async_read(stream_, buffer_, *parser_, IoDone([self = shared_from_this()](beast::error_code ec, std::size_t) {
                       self->unlimit();
                       if (ec) {
                         if (auto refusal = read_refusal(ec)) return self->write(response_text(*refusal, false), false);
                         return self->abort();
                       }
                       const bool keep_alive = self->parser_->get().keep_alive();
                       auto r = party_request(self->parser_->get(), self->peer_);
                       if (may_answer_at_once(r)) return self->answer(std::move(r), keep_alive, true);
                       self->answer_on_pool(std::move(r), keep_alive);
                     }));
  }

  void answer_on_pool(PartyRequest r, bool keep_alive) {
    asio::post(io_home().pool,
               [self = shared_from_this(), r = std::move(r), keep_alive]() mutable { self->answer(std::move(r), keep_alive); });
  }

  // On the pool, where the route's work may block; `at_once`: on the io thread, handing over to the
  // pool when the answer needs a read.
  void answer(PartyRequest r, bool keep_alive, bool at_once = false) {
    auto server = net_->server.lock();
    if (!server || net_->closing) return asio::post(stream_.get_executor(), [self = shared_from_this()] { self->abort(); });
    auto app = net_->app.lock();
    // The stop gate comes before everything, CORS headers included.
    bool stopped = true;
    if (auto s = server->stop_requested.lock()) stopped = **s;
    if (stopped) return write(response_text(text(503, "Servidor detenido"), false), false);
    if (!host_allowed(r.header("host").value_or("")) || !origin_allowed(r))
      return write(response_text(text(403, "Prohibido"), false), false);
    ServerAccess access(server, app ? app->try_state() : nullptr);
    r.access = &access;
    Served served;
    try {
      served = route(*server, access, app, r, at_once);
    } catch (...) {
      served = {text(500, "Error interno")};
    }
    if (served.needs_pool) {
      r.access = nullptr;
      return answer_on_pool(std::move(r), keep_alive);
    }
    if (access.token_valid(r)) net_->mark_authenticated(slot_);
    auto& headers = served.response.headers;
    if (const auto origin = r.header("origin")) headers.emplace_back("Access-Control-Allow-Origin", std::string(*origin));
    headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    headers.emplace_back("Access-Control-Allow-Headers", "Content-Type, Authorization");
    headers.emplace_back("Vary", "Origin");
    if (!served.file) return write(response_text(served.response, keep_alive), keep_alive);
    // The head names the file's size; the body follows in pieces, never whole in memory.
    file_.open(*served.file, std::ios::binary);
    left_ = served.file_size;
    served.response.status = 200;
    write(response_text(served.response, false, served.file_size), false, true);
  }

  // Any thread; the socket is written on the io thread (at once when called there).
  void write(std::string out, bool keep_alive, bool file_follows = false) {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this(), out = std::move(out), keep_alive, file_follows]() mutable {
      self->out_ = std::move(out);
      self->limit(self, kWriteLimit);
      asio::async_write(self->stream_, asio::buffer(self->out_),
                        IoDone([self, keep_alive, file_follows](beast::error_code ec, std::size_t) {
                          self->unlimit();
                          if (ec) return self->abort();
                          if (file_follows) return asio::post(io_home().pool, [self] { self->next_piece(); });
                          if (keep_alive && !self->net_->closing) return self->read_next();
                          self->abort();
                        }));
    });
  }

  // On the pool: the next 64 KiB of the file.
  void next_piece() {
    std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(kBodyLimit, left_)), '\0');
    if (!piece.empty() && file_) file_.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    piece.resize(static_cast<std::size_t>(file_ ? piece.size() : std::max<std::streamsize>(file_.gcount(), 0)));
    left_ -= piece.size();
    const bool more = left_ > 0 && !piece.empty();
    if (piece.empty()) return asio::post(stream_.get_executor(), [self = shared_from_this()] { self->abort(); });
    write(std::move(piece), false, more);
  }

  tcp::socket stream_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::string peer_;
  std::string out_;
  std::ifstream file_;
  std::uint64_t left_ = 0;
};

// ---- WebSocket sessions ----

// The socket is used on the io thread; the session's logic (authentication, rounds, commands) runs in
// order on a strand of the pool, so a password hash or a database read never holds up other guests.
class WsLink final : public PartyLink, public std::enable_shared_from_this<WsLink> {
public:
  WsLink(std::shared_ptr<PartyNet> net, tcp::socket socket, std::string peer)
      : PartyLink(std::move(net)), ws_(std::move(socket)), peer_(std::move(peer)), logic_(asio::make_strand(io_home().pool)),
        turn_timer_(logic_), pause_timer_(logic_), stream_timer_(logic_) {}

  void start() override {
    parser_.emplace();
    limit_parser(*parser_);
    limit(shared_from_this(), kReadLimit);
    http::async_read(ws_.next_layer(), buffer_, *parser_, IoDone([self = shared_from_this()](beast::error_code ec, std::size_t) {
                       self->unlimit();
                       self->on_head(ec);
                     }));
  }

  void abort() override {
    dead_ = true;
    beast::error_code ignored;
    unlimit();
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    ws_.next_layer().close(ignored);
    asio::post(logic_, [self = shared_from_this()] { self->finish(); });
  }

  // The connection ends with an error; one the guest could not cause by leaving gets a log line, and
  // the guest learns nothing of it. Errors of operations cut short by our own end are not news.
  void end_with(const beast::error_code& ec) {
    if (!dead_ && !is_benign_socket_error(ec)) log_error("party_ws_conn", ec.message());
    abort();
  }

  void wake() override {
    asio::post(logic_, [self = shared_from_this()] {
      if (self->phase_ != Phase::Session) return;
      if (self->round()) self->arm_turn(kReceiveWait);
    });
  }

private:
  enum class Phase { Handshake, Auth, Session, Ended };
  struct Out {
    enum Kind { Text, Binary, Close } kind = Text;
    std::string data;
    websocket::close_code code = websocket::close_code::none;
  };

  // ---- io thread ----

  void refuse_head(const PartyResponse& response) {
    raw_ = response_text(response, false);
    limit(shared_from_this(), kWriteLimit);
    asio::async_write(ws_.next_layer(), asio::buffer(raw_),
                      IoDone([self = shared_from_this()](beast::error_code, std::size_t) { self->abort(); }));
  }

  void on_head(beast::error_code ec) {
    if (ec) {
      if (auto refusal = read_refusal(ec)) return refuse_head(*refusal);
      return end_with(ec);
    }
    const PartyRequest r = party_request(parser_->get(), peer_);
    server_ = net_->server.lock();
    if (!server_) return abort();
    if (!host_allowed(r.header("host").value_or("")) || !ws_origin_allowed(r, server_->http_port))
      return refuse_head(text(403, "Prohibido"));
    const auto upgrade = r.header("upgrade");
    if (r.method != "GET" || !r.header("sec-websocket-key") || !upgrade || !icase_equal(*upgrade, "websocket"))
      return refuse_head(text(400, "Petición inválida"));
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = kReadLimit;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws_.set_option(limits);
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) { res.erase(http::field::server); }));
    ws_.read_message_max(kBodyLimit);
    ws_.auto_fragment(false);
    ws_.async_accept(parser_->release(), WaitDone([self = shared_from_this()](beast::error_code e) {
                       if (e) return self->end_with(e);
                       asio::post(self->logic_, [self] { self->begin(); });
                     }));
  }

  void read_one() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      if (self->dead_) return;
      self->ws_.async_read(
          self->frames_, IoDone([self](beast::error_code ec, std::size_t) {
            if (ec) return self->end_with(ec); // a Close from the guest, a reset, an oversized message (closed with 1009)
            Out in{self->ws_.got_text() ? Out::Text : Out::Binary, beast::buffers_to_string(self->frames_.data())};
            self->frames_.consume(self->frames_.size());
            asio::post(self->logic_, [self, in = std::move(in)]() mutable { self->on_message(std::move(in)); });
          }));
    });
  }

  void enqueue(Out out) {
    if (dead_ || close_queued_) return;
    if (out.kind == Out::Binary && queued_packets_ >= kQueuedPackets) return; // a listener that falls behind loses packets
    if (queue_.size() >= kQueuedMessages) return abort();
    queued_packets_ += out.kind == Out::Binary;
    close_queued_ = out.kind == Out::Close;
    queue_.push_back(std::move(out));
    if (!writing_) write_next();
  }

  void write_next() {
    if (queue_.empty() || dead_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    Out& out = queue_.front();
    limit(shared_from_this(), kWriteLimit); // a guest that stops reading is let go
    if (out.kind == Out::Close) {
      ws_.async_close(out.code, WaitDone([self = shared_from_this()](beast::error_code ec) { self->end_with(ec); }));
      return;
    }
    ws_.text(out.kind == Out::Text);
    ws_.async_write(asio::buffer(out.data), IoDone([self = shared_from_this()](beast::error_code ec, std::size_t) {
                      self->unlimit();
                      if (ec) return self->end_with(ec);
                      if (self->queue_.front().kind == Out::Binary) {
                        --self->queued_packets_;
                        process_lan_stream().add_packets_sent();
                      }
                      self->queue_.pop_front();
                      self->write_next();
                    }));
  }

  // ---- the session's strand ----

  void post_out(Out out) {
    asio::post(ws_.get_executor(),
               [self = shared_from_this(), out = std::move(out)]() mutable { self->enqueue(std::move(out)); });
  }
  void send_plain(std::string_view message) { post_out({Out::Text, std::string(message)}); }
  // Sessions that proved the password get sealed frames; sessions that came in with a token (paired
  // pages, the QR) get plain ones: a paired page does not know the password, and the same data reaches
  // a token holder over HTTP anyway.
  void send(std::string_view message) {
    if (!sealed_) return send_plain(message);
    send_plain(seal_party_frame(memory_password(*server_), message));
  }
  void close(websocket::close_code code = websocket::close_code::none) {
    phase_ = Phase::Ended;
    cancel_timers();
    post_out({Out::Close, {}, code});
  }
  void cancel_timers() {
    ++timer_generation_;
    turn_timer_.cancel();
    pause_timer_.cancel();
    stream_timer_.cancel();
  }
  void finish() {
    phase_ = Phase::Ended;
    cancel_timers();
    receiver_.reset();
  }

  // One timer serves the authentication turns and the session's wait; a newer arming outdates an older.
  void arm_turn(std::chrono::milliseconds wait) {
    const auto generation = ++timer_generation_;
    turn_timer_.expires_after(wait);
    turn_timer_.async_wait(WaitDone([self = shared_from_this(), generation](beast::error_code ec) {
      if (ec || generation != self->timer_generation_) return;
      self->on_silence();
    }));
  }

  void begin() {
    if (phase_ == Phase::Ended) return;
    auto app = net_->app.lock();
    state_ = app ? app->try_state() : nullptr;
    epoch_ = server_->credentials_epoch.load();
    session_id_ = uuid_v4();
    nonce_ = random_hex(32);
    phase_ = Phase::Auth;
    send_plain(party_auth_challenge_message(session_id_, nonce_));
    arm_turn(kAuthTurnWait);
    read_one();
  }

  // The guest said nothing within the wait.
  void on_silence() {
    if (phase_ == Phase::Auth) {
      if (++turns_ >= kAuthTurns) return close();
      return arm_turn(kAuthTurnWait);
    }
    if (phase_ != Phase::Session || !round()) return;
    send(party_heartbeat_message(rfc3339(std::chrono::system_clock::now())));
    arm_turn(kReceiveWait);
  }

  void on_message(Out in) {
    if (phase_ == Phase::Auth) return authenticate(in);
    if (phase_ != Phase::Session) return;
    if (in.kind == Out::Text) session_text(in.data);
    if (!round()) return;
    arm_turn(kReceiveWait);
    // A guest's messages are read at once while its allowance lasts; a flood gets one per round.
    const auto now = SClock::now();
    allowance_ = std::min(kBurst, allowance_ + std::chrono::duration<double>(now - last_message_) / kRoundPause);
    last_message_ = now;
    if (allowance_ >= 1) {
      allowance_ -= 1;
      return read_one();
    }
    pause_timer_.expires_after(kRoundPause);
    pause_timer_.async_wait(WaitDone([self = shared_from_this()](beast::error_code ec) {
      if (!ec && self->phase_ == Phase::Session) self->read_one();
    }));
  }

  void authenticate(const Out& in) {
    // A guest whose peer or server must wait is told how long, like the HTTP routes' 429.
    const auto refuse = [&](std::int64_t wait_secs = 0) {
      send_plain(wait_secs > 0 ? party_error_message(too_many_attempts_text(wait_secs)) : std::string(kPartyUnauthorized));
      close();
    };
    ++turns_;
    bool authed = false;
    if (in.kind == Out::Text) {
      ServerAccess access(server_, state_);
      bool was_frame = false;
      const std::string opened = opened_text(*server_, in.data, was_frame);
      if (!trim_white_space(in.data).starts_with('{') && !was_frame) {
        // While a password is held, a frame sealed with another one is a guess at it: it counts.
        const auto held = memory_password(*server_);
        if (!held || trim_white_space(*held).empty()) return refuse();
        return refuse(server_->throttle.attempt(peer_, [] { return false; }).wait_secs);
      }
      auto v = json::parse(opened);
      const json::Value* type = v && v->is_object() ? v->find("type") : nullptr;
      const auto text_of = [&](std::string_view k) -> std::optional<std::string> {
        const auto* f = v->find(k);
        if (f && f->is_string()) return f->text;
        return std::nullopt;
      };
      if (type && type->is_string() && type->text == "auth") {
        const auto token = text_of("token");
        bool ok = false;
        if (token) {
          auto secret = server_->access_secret.lock();
          ok = secret && verify_party_token(**secret, *token);
        }
        std::int64_t wait = 0;
        if (!ok) {
          const auto password = text_of("password");
          if (password && access.password_required()) {
            const auto d = access.check_and_count(peer_, password);
            ok = d.allowed;
            wait = d.wait_secs;
          }
          sealed_ = ok;
        }
        if (!ok) return refuse(wait);
        authed = true;
      } else if (type && type->is_string() && type->text == "pake_auth") {
        const auto sid = text_of("session_id");
        const auto proof = text_of("client_proof");
        if (sid && proof) {
          const auto password = memory_password(*server_);
          const auto outcome = server_->throttle.attempt(peer_, [&] {
            return password && !trim_white_space(*password).empty() && *sid == session_id_ &&
                   same_secret(*proof, pake_proof(*password, nonce_, session_id_));
          });
          if (!outcome.ok) return refuse(outcome.wait_secs);
          sealed_ = true;
          authed = true;
        }
      }
    }
    if (!authed) {
      if (turns_ >= kAuthTurns) return close();
      arm_turn(kAuthTurnWait);
      return read_one();
    }
    phase_ = Phase::Session;
    net_->mark_authenticated(slot_);
    hub_ = state_ ? party_sync_hub(*state_) : nullptr;
    patches_ = patch_source();
    last_message_ = SClock::now();
    send(party_auth_ok_message());
    if (!round()) return;
    arm_turn(kReceiveWait);
    read_one();
  }

  bool ended() {
    bool stopped = true;
    if (auto s = server_->stop_requested.lock()) stopped = **s;
    return stopped || net_->closing || server_->credentials_epoch.load() != epoch_;
  }

  // What changed since the last round goes out: state, sync packet, mobile patch. False: the session ended.
  bool round() {
    if (phase_ != Phase::Session) return false;
    if (ended()) {
      close(websocket::close_code::going_away);
      return false;
    }
    PartySnapshot snapshot;
    if (auto s = server_->snapshot.lock()) snapshot = **s;
    if (auto k = state_key(snapshot); k != last_key_) {
      if (auto full = party_snapshot_for_clients(*server_, state_.get())) snapshot = std::move(*full);
      send(party_state_message(snapshot));
      last_key_ = std::move(k);
    }
    if (hub_) {
      if (auto packet = hub_->current_packet(); packet && *packet && (*packet)->sent_at_ms != last_sync_ms_) {
        send(party_sync_message(**packet));
        last_sync_ms_ = (*packet)->sent_at_ms;
      }
    }
    if (patches_) {
      if (auto app = net_->app.lock()) {
        if (auto patch = patches_(*app, last_patch_)) {
          send(party_mobile_patch_message(patch->kind, patch->revision, patch->at, patch->job_id, patch->label));
          last_patch_ = patch->revision;
        }
      }
    }
    return true;
  }

  void session_text(std::string_view received) {
    bool was_frame = false;
    const std::string opened = opened_text(*server_, received, was_frame);
    auto v = json::parse(opened);
    const json::Value* type = v && v->is_object() ? v->find("type") : nullptr;
    const std::string_view t = type && type->is_string() ? std::string_view(type->text) : std::string_view{};
    if (t == "ping") {
      const auto* ts = v->find("client_ts");
      if (ts && (ts->kind == json::Value::Kind::UInt || (ts->kind == json::Value::Kind::Int && ts->integer >= 0))) {
        const std::uint64_t client_ts = ts->kind == json::Value::Kind::UInt ? ts->uinteger
                                                                            : static_cast<std::uint64_t>(ts->integer);
        const auto now = unix_millis(std::chrono::system_clock::now());
        send(party_pong_message(client_ts, now > 0 ? static_cast<std::uint64_t>(now) : 0));
      }
    } else if (t == "stream_subscribe") {
      const auto* ms = v->find("buffer_ms");
      std::optional<std::uint32_t> buffer_ms;
      if (ms && ms->kind == json::Value::Kind::UInt)
        buffer_ms = static_cast<std::uint32_t>(std::min<std::uint64_t>(ms->uinteger, UINT32_MAX));
      else if (ms && ms->kind == json::Value::Kind::Int)
        buffer_ms = ms->integer < 0 ? 0u : static_cast<std::uint32_t>(std::min<std::int64_t>(ms->integer, UINT32_MAX));
      subscribe_stream(buffer_ms);
    } else {
      // "command" messages and bare commands alike; the session's credential covers them.
      if (auto command = parse_party_command_text(opened)) handle_ws_command(net_->app.lock(), std::move(*command));
    }
  }

  // The listener gets the LAN audio stream's packets as binary messages from now on.
  void subscribe_stream(std::optional<std::uint32_t> buffer_ms) {
    // Tests and loopback parties keep the stream's datagrams on this machine.
    if (party_loopback_mode()) (void)process_lan_stream().set_destination("127.0.0.1", kLanStreamPort);
    (void)lan_stream_start(buffer_ms.value_or(lan_stream_status().buffer_ms));
    receiver_ = lan_stream_subscribe();
    const auto status = lan_stream_status();
    send(party_stream_ready_message(status.codec, status.buffer_ms, status.udp_port));
    pump_stream();
  }

  void pump_stream() {
    if (!receiver_ || phase_ != Phase::Session) return;
    while (auto packet = receiver_->try_recv())
      post_out({Out::Binary, std::string(reinterpret_cast<const char*>((*packet)->data()), (*packet)->size())});
    if (receiver_->closed()) return receiver_.reset();
    stream_timer_.expires_after(kStreamTick);
    stream_timer_.async_wait(WaitDone([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->pump_stream();
    }));
  }

  // io thread
  websocket::stream<tcp::socket, false> ws_; // no permessage-deflate
  beast::flat_buffer buffer_;
  beast::flat_buffer frames_;
  std::optional<RequestParser> parser_;
  std::string raw_;
  std::deque<Out> queue_;
  std::size_t queued_packets_ = 0;
  bool writing_ = false;
  bool close_queued_ = false;
  std::atomic<bool> dead_{false};

  // the strand (set before the first post to it)
  std::string peer_;
  std::shared_ptr<PartyServer> server_;
  asio::strand<NamedThreadPool::executor_type> logic_;
  asio::steady_timer turn_timer_;
  asio::steady_timer pause_timer_;
  asio::steady_timer stream_timer_;
  std::uint64_t timer_generation_ = 0;
  Phase phase_ = Phase::Handshake;
  std::shared_ptr<AppState> state_;
  std::uint64_t epoch_ = 0;
  std::string session_id_;
  std::string nonce_;
  int turns_ = 0;
  bool sealed_ = false;
  std::shared_ptr<PartySyncHub> hub_;
  party::MobilePatchSource patches_;
  std::string last_key_;
  std::uint64_t last_sync_ms_ = 0;
  std::uint64_t last_patch_ = 0;
  double allowance_ = kBurst;
  SClock::time_point last_message_;
  std::optional<LanPacketReceiver> receiver_;
};

// ---- listeners ----

void accept_next(const std::shared_ptr<PartyNet>& net, bool ws);

void accept_later(const std::shared_ptr<PartyNet>& net, bool ws) {
  auto& timer = ws ? net->ws_retry : net->http_retry;
  timer.expires_after(100ms);
  timer.async_wait(WaitDone([net, ws](beast::error_code ec) {
    if (!ec && !net->closing) accept_next(net, ws);
  }));
}

void welcome(const std::shared_ptr<PartyNet>& net, tcp::socket socket, bool ws) {
  beast::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  if (ec || !peer_allowed(remote.address())) return;
  socket.set_option(tcp::no_delay(true), ec);
  std::string peer = remote.address().to_string();
  std::shared_ptr<PartyLink> link;
  if (ws) link = std::make_shared<WsLink>(net, std::move(socket), peer);
  else link = std::make_shared<HttpLink>(net, std::move(socket), peer);
  std::list<PartyNet::Conn>::iterator slot;
  if (!net->admit(link, std::move(peer), slot)) return;
  link->admitted(slot);
  link->start();
}

void accept_next(const std::shared_ptr<PartyNet>& net, bool ws) {
  if (ws) {
    // A paused party leaves new guests waiting in the backlog until it resumes.
    auto server = net->server.lock();
    if (!server) return;
    if (server->stop_flag.load()) return accept_later(net, ws);
  }
  auto& acceptor = ws ? net->ws_acceptor : net->http_acceptor;
  acceptor.async_accept([net, ws](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || net->closing) return;
    if (ec) {
      // Out of descriptors and the like: breathe, then go on.
      if (ws && !is_benign_socket_error(ec)) log_error("party_ws_accept", ec.message());
      return accept_later(net, ws);
    }
    welcome(net, std::move(socket), ws);
    accept_next(net, ws);
  });
}

void sweep_next(const std::shared_ptr<PartyNet>& net) {
  net->sweep.expires_after(15s);
  net->sweep.async_wait(WaitDone([net](beast::error_code ec) {
    if (ec || net->closing) return;
    asio::post(io_home().pool, [net] {
      auto server = net->server.lock();
      auto app = net->app.lock();
      if (!server || !app) return;
      if (auto n = server->remote_clients.count_to_report()) {
        json::Value payload = json::Value::object();
        payload.set("connected_count", json::Value(static_cast<std::uint64_t>(*n)));
        (void)emit_app_event(app->events(), "party-remote-clients", payload);
      }
    });
    sweep_next(net);
  }));
}

Status listen_on(tcp::acceptor& acceptor, const std::string& host, std::uint16_t port, std::string& error) {
  beast::error_code ec;
  const tcp::endpoint where(asio::ip::make_address_v4(host), port);
  acceptor.open(where.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(where, ec);
  if (!ec) acceptor.listen(256, ec);
  if (!ec) return {};
  error = ec.message();
  beast::error_code ignored;
  acceptor.close(ignored);
  return fail(error);
}

} // namespace

namespace party {

void notify_mobile_patch(Application& app) {
  auto state = app.try_state();
  if (!state) return;
  if (auto server = held_party_server(*state); server && server->net) server->net->wake_sessions();
}

} // namespace party

void wake_party_sessions(PartyServer& server) {
  if (server.net) server.net->wake_sessions();
}

void drop_party_connections(PartyServer& server) {
  if (server.net) server.net->drop_connections();
}

void close_party_net(PartyServer& server) {
  if (server.net) server.net->shut(true);
}

void end_party_net(PartyServer& server) {
  if (server.net) server.net->shut(false);
}

Status start_party_threads(const std::shared_ptr<PartyServer>& server, std::weak_ptr<Application> app) {
  auto net = std::make_shared<PartyNet>();
  net->server = server;
  net->app = std::move(app);
  const std::string host = party_loopback_mode() ? "127.0.0.1" : "0.0.0.0";
  std::string error;
  if (!listen_on(net->http_acceptor, host, server->http_port, error)) {
    log_error("party_http_bind", fmt::format("{}:{}: {}", host, server->http_port, error));
    if (auto s = server->stop_requested.lock()) **s = true;
    return fail(fmt::format("Puerto HTTP {} no disponible (¿otra app o instancia de Vornix?): {}", server->http_port, error));
  }
  const bool ws = listen_on(net->ws_acceptor, host, server->ws_port, error).has_value();
  if (!ws) log_error("party_ws_bind", fmt::format("{}:{}: {}", host, server->ws_port, error));
  server->ws_running = ws;
  {
    std::lock_guard lock(net->mutex);
    net->listening = true;
  }
  server->net = net;
  asio::post(io_home().ioc, [net, ws] {
    accept_next(net, false);
    if (ws) accept_next(net, true);
    sweep_next(net);
  });
  server->http_running = true;
  return {};
}

Status probe_party_ports(std::uint16_t http_port, std::uint16_t ws_port) {
  std::string error;
  const std::string host = party_loopback_mode() ? "127.0.0.1" : "0.0.0.0";
  const int h = bind_listener(host, http_port, error);
  if (h < 0) return fail(fmt::format("Puerto HTTP {} no disponible (¿otra app o instancia de Vornix?): {}", http_port, error));
  const int w = bind_listener(host, ws_port, error);
  ::close(h);
  if (w < 0) return fail(fmt::format("Puerto WebSocket {} no disponible: {}", ws_port, error));
  ::close(w);
  return {};
}

} // namespace vornix
