// The party's sockets: one listener thread for the HTTP and the WebSocket port, a thread per connection
// within the bounds (512 connections, 32 per peer, 128 not yet authenticated with the oldest dropped),
// requests read with their limits (head 8 KiB within 10 s, bodies and messages 64 KiB), the HTTP routes,
// and the WebSocket sessions.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <condition_variable>
#include <fstream>
#include <list>
#include <thread>

#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "net.hpp"
#include "vornix/backup/share_requests.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/base/text.hpp"
#include "vornix/base/time.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/emit/emitters.hpp"
#include "vornix/library/records.hpp"
#include "vornix/logging/log.hpp"
#include "vornix/party/party.hpp"
#include "vornix/party/routes.hpp"
#include "vornix/shell/app_state.hpp"

namespace vornix {
namespace http = boost::beast::http;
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
constexpr auto kRoundPause = 220ms;
constexpr double kBurst = 8; // messages read without a pause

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

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Which peers may talk to the party at all: this machine and the local networks.
bool peer_allowed(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    const auto o = reinterpret_cast<const std::uint8_t*>(&a->sin_addr);
    return o[0] == 127 || o[0] == 10 || (o[0] == 172 && o[1] >= 16 && o[1] <= 31) || (o[0] == 192 && o[1] == 168) ||
           (o[0] == 169 && o[1] == 254);
  }
  if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    const auto& b = a->sin6_addr.s6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a->sin6_addr) || IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr) || (b[0] & 0xfe) == 0xfc) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      sockaddr_storage v4{};
      auto* s = reinterpret_cast<sockaddr_in*>(&v4);
      s->sin_family = AF_INET;
      std::memcpy(&s->sin_addr, b + 12, 4);
      return peer_allowed(v4);
    }
  }
  return false;
}

std::string peer_text(const sockaddr_storage& addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr, buf, sizeof buf);
  else if (addr.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr, buf, sizeof buf);
  return buf;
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

// ---- connections and their bounds ----

class PartyNet {
public:
  struct Conn {
    int fd = -1;
    std::string peer;
    bool authenticated = false;
    SClock::time_point since;
  };

  std::weak_ptr<PartyServer> server;
  std::weak_ptr<Application> app;
  int http_fd = -1;
  int ws_fd = -1;
  std::atomic<bool> closing{false};
  std::atomic<std::uint64_t> pushes{0}; // moves on with every snapshot, packet or patch worth pushing

  std::mutex mutex;
  std::condition_variable idle;
  std::list<Conn> conns;
  int threads = 0; // the listener and the sweep while they run

  ~PartyNet() { close_listeners(); }

  void close_listeners() {
    if (http_fd >= 0) ::close(http_fd);
    if (ws_fd >= 0) ::close(ws_fd);
    http_fd = ws_fd = -1;
  }

  void thread_done() {
    std::lock_guard lock(mutex);
    --threads;
    idle.notify_all();
  }

  // Registers an accepted socket within the bounds; nullopt: refused (closed by the caller).
  std::optional<std::list<Conn>::iterator> admit(int fd, std::string peer) {
    std::lock_guard lock(mutex);
    if (conns.size() >= kMaxConnections) return std::nullopt;
    std::size_t same_peer = 0, waiting = 0;
    for (const auto& c : conns) {
      same_peer += c.peer == peer;
      waiting += !c.authenticated;
    }
    if (same_peer >= kMaxPerPeer) return std::nullopt;
    if (waiting >= kMaxUnauthenticated) {
      // The oldest guest that has not shown a credential makes room.
      for (auto& c : conns)
        if (!c.authenticated && c.fd >= 0) {
          ::shutdown(c.fd, SHUT_RDWR);
          c.authenticated = true; // no longer counts as waiting; its thread ends on its own
          break;
        }
    }
    conns.push_back({fd, std::move(peer), false, SClock::now()});
    return std::prev(conns.end());
  }

  void mark_authenticated(std::list<Conn>::iterator it) {
    std::lock_guard lock(mutex);
    it->authenticated = true;
  }

  void release(std::list<Conn>::iterator it) {
    std::lock_guard lock(mutex);
    ::close(it->fd);
    conns.erase(it);
    idle.notify_all();
  }

  // Ends every open connection (stop, new credentials, shutdown).
  void drop_connections() {
    std::lock_guard lock(mutex);
    for (auto& c : conns) ::shutdown(c.fd, SHUT_RDWR);
  }

  // Ends the threads and connections and gives the ports back. Not from a connection's own thread.
  void close_all() {
    closing = true;
    drop_connections();
    std::unique_lock lock(mutex);
    idle.wait_for(lock, 5s, [&] { return conns.empty() && threads == 0; });
    if (threads == 0) close_listeners();
  }
};

namespace {

// One HTTP request read within the bounds.
struct ReadOutcome {
  std::optional<PartyRequest> request;
  std::optional<PartyResponse> refusal; // answered, then the connection closes
  bool keep_alive = false;
};

ReadOutcome read_request(int fd, std::string& carry, const std::string& peer) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(kHeadLimit);
  parser.body_limit(kBodyLimit);
  parser.eager(true);
  const auto deadline = SClock::now() + kReadLimit;
  char chunk[8192];
  for (;;) {
    if (!carry.empty()) {
      boost::beast::error_code ec;
      const auto used = parser.put(boost::asio::buffer(carry), ec);
      carry.erase(0, used);
      if (ec == http::error::header_limit) return {.refusal = text(431, "Cabecera demasiado grande")};
      if (ec == http::error::body_limit) return {.refusal = text(413, "Cuerpo demasiado grande")};
      if (ec && ec != http::error::need_more) return {.refusal = text(400, "Petición inválida")};
      if (parser.is_done()) break;
      if (!ec && used > 0) continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SClock::now()).count();
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return {};
    const auto n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return {};
    carry.append(chunk, static_cast<std::size_t>(n));
  }
  const auto& req = parser.get();
  PartyRequest r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  const auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (r.path.empty()) r.path = "/";
  for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = req.body();
  r.peer = peer;
  return {.request = std::move(r), .keep_alive = req.keep_alive()};
}

void write_response(int fd, const PartyResponse& response, bool keep_alive) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n", response.status,
                                reason(response.status), response.content_type, response.body.size());
  for (const auto& [k, v] : response.headers) out += fmt::format("{}: {}\r\n", k, v);
  out += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  out += response.body;
  send_all(fd, out);
}

// ---- the access check handed to routes ----

class ServerAccess final : public party::PartyAccess {
public:
  ServerAccess(std::shared_ptr<PartyServer> server, std::shared_ptr<AppState> state)
      : server_(std::move(server)), state_(std::move(state)) {}

  bool password_required() const override { return party_password_set(state_.get(), server_->password); }

  bool token_valid(const PartyRequest& r) const {
    const auto token = r.access_token();
    if (!token) return false;
    auto secret = server_->access_secret.lock();
    return secret && verify_party_token(**secret, *token);
  }

  bool authorize(const PartyRequest& r) const override {
    if (token_valid(r)) return true;
    const auto given = query_password(r);
    if (!given || !password_required()) return false;
    return check_and_count(r.peer, given);
  }

  bool check_password(std::string_view password) const override {
    return check_party_password(state_.get(), server_->password, std::string(password));
  }

  // The password check that counts failures against the peer; a waiting peer always fails.
  bool check_and_count(const std::string& peer, const std::optional<std::string>& given) const {
    if (server_->throttle.wait_secs(peer) > 0) return false;
    const bool ok = check_party_password(state_.get(), server_->password, given);
    if (ok) server_->throttle.succeeded(peer);
    else server_->throttle.failed(peer);
    return ok;
  }

private:
  std::shared_ptr<PartyServer> server_;
  std::shared_ptr<AppState> state_;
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
};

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

std::string heartbeat_json(const std::optional<PartySnapshot>& snapshot) {
  return fmt::format(R"({{"ok":true,"at":{},"state":{}}})", json::quote(rfc3339(std::chrono::system_clock::now())),
                     snapshot ? write_party_snapshot(*snapshot) : "null");
}

Served route(PartyServer& server, const ServerAccess& access, const std::shared_ptr<Application>& app, const PartyRequest& r) {
  AppState* state = app ? app->try_state().get() : nullptr;
  const auto unauthorized = [] { return Served{text(401, "No autorizado")}; };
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
      if (!access.authorize(r)) return unauthorized();
      return {json_answer(fmt::format(R"({{"pin":{},"expires_in":300}})", json::quote(server.pairing_pin.current())))};
    }
    if (r.path == "/api/token") {
      // Renews a valid token, or trades the password for one.
      if (!access.token_valid(r)) {
        const auto given = query_password(r);
        if (!given || !access.password_required() || !access.check_and_count(r.peer, given)) return unauthorized();
      }
      auto secret = server.access_secret.lock();
      if (!secret) return {text(500, "Error interno")};
      auto token = issue_party_token(**secret);
      if (!token) return {text(500, token.error().to_string())};
      return {json_answer(token_json(*token))};
    }
    if (r.path == "/api/state" || r.path == "/api/heartbeat") {
      if (!access.authorize(r)) return unauthorized();
      touch();
      const auto snapshot = party_snapshot_for_clients(server, state);
      if (r.path == "/api/state") return {json_answer(snapshot ? write_party_snapshot(*snapshot) : "null")};
      return {json_answer(heartbeat_json(snapshot))};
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
    if (const auto wait = server.throttle.wait_secs(r.peer); wait > 0) return {text(429, too_many_attempts_text(wait))};
    if (!server.pairing_pin.check(*pin)) {
      server.throttle.failed(r.peer);
      server.pairing_pin.count_failure();
      return {text(401, "PIN inválido o expirado")};
    }
    server.throttle.succeeded(r.peer);
    auto secret = server.access_secret.lock();
    if (!secret) return {text(500, "Error interno")};
    auto token = issue_party_token(**secret);
    if (!token) return {text(500, token.error().to_string())};
    return {json_answer(token_json(*token))};
  }
  if (r.method == "POST" && r.path == "/api/command") {
    auto command = parse_party_command_bytes(r.body);
    if (!command) return {text(400, "JSON inválido: " + command.error().to_string())};
    const bool allowed = access.token_valid(r) ||
                         (access.password_required() && command->password && access.check_and_count(r.peer, command->password));
    if (!allowed) return unauthorized();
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

void serve_http(const std::shared_ptr<PartyNet>& net, std::list<PartyNet::Conn>::iterator conn) {
  const int fd = conn->fd;
  std::string carry;
  for (;;) {
    auto server = net->server.lock();
    if (!server || net->closing) return;
    auto read = read_request(fd, carry, conn->peer);
    if (read.refusal) return write_response(fd, *read.refusal, false);
    if (!read.request) return;
    PartyRequest& r = *read.request;
    auto app = net->app.lock();
    // The stop gate comes before everything, CORS headers included.
    bool stopped = true;
    if (auto s = server->stop_requested.lock()) stopped = **s;
    if (stopped) return write_response(fd, text(503, "Servidor detenido"), false);
    if (!host_allowed(r.header("host").value_or("")) || !origin_allowed(r))
      return write_response(fd, text(403, "Prohibido"), false);
    ServerAccess access(server, app ? app->try_state() : nullptr);
    r.access = &access;
    Served served;
    try {
      served = route(*server, access, app, r);
    } catch (...) {
      served = {text(500, "Error interno")};
    }
    if (access.token_valid(r)) net->mark_authenticated(conn);
    auto& headers = served.response.headers;
    if (const auto origin = r.header("origin")) headers.emplace_back("Access-Control-Allow-Origin", std::string(*origin));
    headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    headers.emplace_back("Access-Control-Allow-Headers", "Content-Type, Authorization");
    headers.emplace_back("Vary", "Origin");
    if (served.file) {
      // The head names the file's size; the body follows in pieces, never whole in memory.
      std::ifstream in(*served.file, std::ios::binary);
      std::string head = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: {}\r\n",
                                     served.response.content_type, served.file_size);
      for (const auto& [k, v] : headers) head += fmt::format("{}: {}\r\n", k, v);
      head += "Connection: close\r\n\r\n";
      if (!send_all(fd, head)) return;
      std::vector<char> buf(64 * 1024);
      std::uint64_t left = served.file_size;
      while (left > 0 && in) {
        in.read(buf.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(buf.size(), left)));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0 || !send_all(fd, {buf.data(), got})) return;
        left -= got;
      }
      return;
    }
    write_response(fd, served.response, read.keep_alive);
    if (!read.keep_alive) return;
  }
}

// ---- WebSocket ----

enum class WsKind { Text, Binary, Ping, Pong, Close, Timeout, Error };
struct WsMessage {
  WsKind kind = WsKind::Error;
  std::string payload;
};

class WsConn {
public:
  explicit WsConn(int fd) : fd_(fd) {}

  bool send_frame(std::uint8_t opcode, std::string_view payload) {
    std::string head;
    head.push_back(static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
      head.push_back(static_cast<char>(payload.size()));
    } else if (payload.size() <= 0xffff) {
      head.push_back(126);
      head.push_back(static_cast<char>(payload.size() >> 8));
      head.push_back(static_cast<char>(payload.size() & 0xff));
    } else {
      head.push_back(127);
      for (int i = 7; i >= 0; --i)
        head.push_back(static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> (8 * i)) & 0xff));
    }
    return send_all(fd_, head + std::string(payload));
  }
  bool send_text(std::string_view t) { return send_frame(0x1, t); }
  void send_close(std::uint16_t code = 0) {
    if (code == 0) send_frame(0x8, "");
    else send_frame(0x8, std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)});
  }

  // One message within the wait; a message split over frames is joined (64 KiB at most). `wake` ends
  // the wait early when it turns true.
  WsMessage read(std::chrono::milliseconds wait, const std::function<bool()>& wake) {
    const auto deadline = SClock::now() + wait;
    for (;;) {
      if (auto m = take_frame()) return std::move(*m);
      if (failed_) return {WsKind::Error, {}};
      if (!buf_.empty() && partial_since_ && SClock::now() - *partial_since_ > kReadLimit) return {WsKind::Error, {}};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SClock::now()).count();
      if (left <= 0) return {WsKind::Timeout, {}};
      if (wake && wake()) return {WsKind::Timeout, {}};
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 50)));
      if (r < 0) return {WsKind::Error, {}};
      if (r == 0) continue;
      char chunk[16384];
      const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return {WsKind::Error, {}};
      if (buf_.empty()) partial_since_ = SClock::now();
      buf_.append(chunk, static_cast<std::size_t>(n));
      if (buf_.size() > kBodyLimit + 64 * 1024) return fail_with(1009);
    }
  }

  bool too_big() const { return too_big_; }

private:
  WsMessage fail_with(std::uint16_t code) {
    failed_ = true;
    too_big_ = code == 1009;
    send_close(code);
    return {WsKind::Error, {}};
  }

  std::optional<WsMessage> take_frame() {
    for (;;) {
      if (buf_.size() < 2) return std::nullopt;
      const auto b0 = static_cast<std::uint8_t>(buf_[0]);
      const auto b1 = static_cast<std::uint8_t>(buf_[1]);
      const bool fin = b0 & 0x80;
      const std::uint8_t opcode = b0 & 0x0f;
      if ((b0 & 0x70) != 0 || !(b1 & 0x80)) return fail_with(1002); // no extensions; clients must mask
      std::uint64_t len = b1 & 0x7f;
      std::size_t at = 2;
      if (len == 126) {
        if (buf_.size() < 4) return std::nullopt;
        len = (static_cast<std::uint8_t>(buf_[2]) << 8) | static_cast<std::uint8_t>(buf_[3]);
        at = 4;
      } else if (len == 127) {
        if (buf_.size() < 10) return std::nullopt;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<std::uint8_t>(buf_[2 + i]);
        at = 10;
      }
      if (len > kBodyLimit || partial_.size() + len > kBodyLimit) return fail_with(1009);
      if (buf_.size() < at + 4 + len) return std::nullopt;
      const char* mask = buf_.data() + at;
      std::string payload = buf_.substr(at + 4, len);
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
      buf_.erase(0, at + 4 + len);
      partial_since_ = buf_.empty() ? std::nullopt : std::optional(SClock::now());
      switch (opcode) {
      case 0x0:
        partial_ += payload;
        if (fin) return WsMessage{partial_kind_, std::exchange(partial_, {})};
        continue;
      case 0x1:
      case 0x2: {
        const auto kind = opcode == 0x1 ? WsKind::Text : WsKind::Binary;
        if (fin) return WsMessage{kind, std::move(payload)};
        partial_kind_ = kind;
        partial_ = std::move(payload);
        continue;
      }
      case 0x8: return WsMessage{WsKind::Close, std::move(payload)};
      case 0x9: return WsMessage{WsKind::Ping, std::move(payload)};
      case 0xA: return WsMessage{WsKind::Pong, std::move(payload)};
      default: return fail_with(1002);
      }
    }
  }

  int fd_;
  std::string buf_;
  std::string partial_;
  WsKind partial_kind_ = WsKind::Text;
  std::optional<SClock::time_point> partial_since_;
  bool failed_ = false;
  bool too_big_ = false;
};

std::string ws_accept_key(std::string_view key) {
  const std::string input = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr);
  return base64_encode(std::string_view(reinterpret_cast<const char*>(digest), len));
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
struct Session {
  WsConn& ws;
  PartyServer& server;
  bool sealed = false;

  bool send(std::string_view message) {
    if (!sealed) return ws.send_text(message);
    return ws.send_text(seal_party_frame(memory_password(server), message));
  }
};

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

void serve_ws(const std::shared_ptr<PartyNet>& net, std::list<PartyNet::Conn>::iterator conn) {
  const int fd = conn->fd;
  std::string carry;
  auto read = read_request(fd, carry, conn->peer);
  if (read.refusal) return write_response(fd, *read.refusal, false);
  if (!read.request) return;
  const PartyRequest& r = *read.request;
  const auto page_server = net->server.lock();
  if (!page_server) return;
  if (!host_allowed(r.header("host").value_or("")) || !ws_origin_allowed(r, page_server->http_port))
    return write_response(fd, text(403, "Prohibido"), false);
  const auto key = r.header("sec-websocket-key");
  const auto upgrade = r.header("upgrade");
  if (r.method != "GET" || !key || !upgrade || !icase_equal(*upgrade, "websocket"))
    return write_response(fd, text(400, "Petición inválida"), false);
  if (!send_all(fd, fmt::format("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Accept: {}\r\n\r\n",
                                ws_accept_key(trim_ascii_space(*key)))))
    return;
  auto server = net->server.lock();
  if (!server) return;
  auto app = net->app.lock();
  auto state = app ? app->try_state() : nullptr;
  app.reset();
  WsConn ws(fd);
  Session session{ws, *server};
  ServerAccess access(server, state);

  // Challenge, then at most eight turns to authenticate.
  const std::string session_id = uuid_v4();
  const std::string nonce = random_hex(32);
  if (!ws.send_text(party_auth_challenge_message(session_id, nonce))) return;
  const auto refuse = [&] {
    ws.send_text(kPartyUnauthorized);
    ws.send_close();
  };
  const auto epoch = server->credentials_epoch.load();
  bool authed = false;
  for (int turn = 0; turn < kAuthTurns && !authed; ++turn) {
    auto m = ws.read(kReceiveWait, nullptr);
    if (m.kind == WsKind::Close || m.kind == WsKind::Error) return;
    if (m.kind == WsKind::Timeout) {
      std::this_thread::sleep_for(120ms);
      continue;
    }
    if (m.kind != WsKind::Text) continue;
    bool was_frame = false;
    const std::string opened = opened_text(*server, m.payload, was_frame);
    if (!trim_white_space(m.payload).starts_with('{') && !was_frame) return refuse();
    auto v = json::parse(opened);
    if (!v || !v->is_object()) continue;
    const auto* type = v->find("type");
    if (!type || !type->is_string()) continue;
    const auto text_of = [&](std::string_view k) -> std::optional<std::string> {
      const auto* f = v->find(k);
      if (f && f->is_string()) return f->text;
      return std::nullopt;
    };
    if (type->text == "auth") {
      const auto token = text_of("token");
      bool ok = false;
      if (token) {
        auto secret = server->access_secret.lock();
        ok = secret && verify_party_token(**secret, *token);
      }
      if (!ok) {
        const auto password = text_of("password");
        ok = password && access.password_required() && access.check_and_count(conn->peer, password);
        session.sealed = ok;
      }
      if (!ok) return refuse();
      authed = true;
    } else if (type->text == "pake_auth") {
      const auto sid = text_of("session_id");
      const auto proof = text_of("client_proof");
      if (!sid || !proof) continue;
      const auto password = memory_password(*server);
      bool ok = false;
      if (password && !trim_white_space(*password).empty() && server->throttle.wait_secs(conn->peer) == 0 && *sid == session_id)
        ok = same_secret(*proof, pake_proof(*password, nonce, session_id));
      if (!ok) {
        server->throttle.failed(conn->peer);
        return refuse();
      }
      session.sealed = true;
      authed = true;
    }
  }
  if (!authed) return ws.send_close();
  net->mark_authenticated(conn);
  if (!session.send(party_auth_ok_message())) return;

  auto hub = state ? party_sync_hub(*state) : nullptr;
  auto patches = patch_source();
  std::string last_key;
  std::uint64_t last_sync_ms = 0;
  std::uint64_t last_patch = 0;
  std::uint64_t seen_pushes = net->pushes.load();
  double allowance = kBurst;
  auto last_message = SClock::now();
  const auto ended = [&] {
    bool stopped = true;
    if (auto s = server->stop_requested.lock()) stopped = **s;
    return stopped || net->closing || server->credentials_epoch.load() != epoch;
  };
  for (;;) {
    if (ended()) return ws.send_close(1001);
    PartySnapshot snapshot;
    if (auto s = server->snapshot.lock()) snapshot = **s;
    if (auto k = state_key(snapshot); k != last_key) {
      if (auto full = party_snapshot_for_clients(*server, state.get())) snapshot = std::move(*full);
      if (!session.send(party_state_message(snapshot))) return;
      last_key = std::move(k);
    }
    if (hub) {
      if (auto packet = hub->current_packet(); packet && *packet && (*packet)->sent_at_ms != last_sync_ms) {
        if (!session.send(party_sync_message(**packet))) return;
        last_sync_ms = (*packet)->sent_at_ms;
      }
    }
    if (patches) {
      auto strong = net->app.lock();
      if (strong) {
        if (auto patch = patches(*strong, last_patch)) {
          if (!session.send(party_mobile_patch_message(patch->kind, patch->revision, patch->at, patch->job_id, patch->label)))
            return;
          last_patch = patch->revision;
        }
      }
    }
    // Wait for the guest, or until there is something new to push.
    auto m = ws.read(kReceiveWait, [&] { return net->pushes.load() != seen_pushes || ended(); });
    const bool woken = net->pushes.load() != seen_pushes;
    seen_pushes = net->pushes.load();
    switch (m.kind) {
    case WsKind::Text: {
      bool was_frame = false;
      const std::string opened = opened_text(*server, m.payload, was_frame);
      auto v = json::parse(opened);
      const json::Value* type = v && v->is_object() ? v->find("type") : nullptr;
      const std::string_view t = type && type->is_string() ? std::string_view(type->text) : std::string_view{};
      if (t == "ping") {
        const auto* ts = v->find("client_ts");
        if (ts && (ts->kind == json::Value::Kind::UInt || (ts->kind == json::Value::Kind::Int && ts->integer >= 0))) {
          const std::uint64_t client_ts = ts->kind == json::Value::Kind::UInt ? ts->uinteger
                                                                              : static_cast<std::uint64_t>(ts->integer);
          const auto now = unix_millis(std::chrono::system_clock::now());
          (void)session.send(party_pong_message(client_ts, now > 0 ? static_cast<std::uint64_t>(now) : 0));
        }
      } else if (t == "stream_subscribe") {
        (void)session.send(party_stream_ready_message("pcm_s16le", 0, 0));
      } else {
        // "command" messages and bare commands alike; the session's credential covers them.
        if (auto command = parse_party_command_text(opened)) handle_ws_command(net->app.lock(), std::move(*command));
      }
      break;
    }
    case WsKind::Ping:
      if (!ws.send_frame(0xA, m.payload)) return;
      break;
    case WsKind::Close: return ws.send_close();
    case WsKind::Error: return;
    case WsKind::Timeout:
      if (!woken) (void)session.send(party_heartbeat_message(rfc3339(std::chrono::system_clock::now())));
      break;
    default: break;
    }
    // A guest's messages are read at once while its allowance lasts; a flood gets one per round.
    if (m.kind != WsKind::Timeout) {
      const auto now = SClock::now();
      allowance = std::min(kBurst, allowance + std::chrono::duration<double>(now - last_message) / kRoundPause);
      last_message = now;
      if (allowance >= 1) allowance -= 1;
      else std::this_thread::sleep_for(kRoundPause);
    }
  }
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

void accept_loop(const std::shared_ptr<PartyNet>& net) {
  while (!net->closing) {
    auto server = net->server.lock();
    if (!server) return;
    const bool paused = server->stop_flag.load();
    pollfd fds[2] = {{.fd = net->http_fd, .events = POLLIN, .revents = 0},
                     {.fd = paused ? -1 : net->ws_fd, .events = POLLIN, .revents = 0}};
    server.reset();
    if (::poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      sockaddr_storage addr{};
      socklen_t len = sizeof addr;
      const int fd = ::accept4(fds[i].fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (!peer_allowed(addr)) {
        ::close(fd);
        continue;
      }
      auto slot = net->admit(fd, peer_text(addr));
      if (!slot) {
        ::close(fd);
        continue;
      }
      const timeval send_limit{.tv_sec = 8, .tv_usec = 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      const bool is_ws = i == 1;
      try {
        std::thread([net, it = *slot, is_ws] {
          if (is_ws) serve_ws(net, it);
          else serve_http(net, it);
          net->release(it);
        }).detach();
      } catch (const std::system_error&) {
        net->release(*slot);
      }
    }
  }
}

void sweep_loop(const std::shared_ptr<PartyNet>& net) {
  auto next = SClock::now() + 15s;
  while (!net->closing) {
    std::this_thread::sleep_for(100ms);
    if (SClock::now() < next) continue;
    next = SClock::now() + 15s;
    auto server = net->server.lock();
    auto app = net->app.lock();
    if (!server || !app) continue;
    if (auto n = server->remote_clients.count_to_report()) {
      json::Value payload = json::Value::object();
      payload.set("connected_count", json::Value(static_cast<std::uint64_t>(*n)));
      (void)emit_app_event(app->events(), "party-remote-clients", payload);
    }
  }
}

} // namespace

namespace party {

void notify_mobile_patch(Application& app) {
  auto state = app.try_state();
  if (!state) return;
  if (auto server = held_party_server(*state); server && server->net) ++server->net->pushes;
}

} // namespace party

void wake_party_sessions(PartyServer& server) {
  if (server.net) ++server.net->pushes;
}

void drop_party_connections(PartyServer& server) {
  if (server.net) server.net->drop_connections();
}

void close_party_net(PartyServer& server) {
  if (server.net) server.net->close_all();
}

void end_party_net(PartyServer& server) {
  if (server.net) server.net->closing = true;
}

Status start_party_threads(const std::shared_ptr<PartyServer>& server, std::weak_ptr<Application> app) {
  auto net = std::make_shared<PartyNet>();
  net->server = server;
  net->app = std::move(app);
  const std::string host = party_loopback_mode() ? "127.0.0.1" : "0.0.0.0";
  std::string error;
  net->http_fd = bind_listener(host, server->http_port, error);
  if (net->http_fd < 0) {
    log_error("party_http_bind", fmt::format("{}:{}: {}", host, server->http_port, error));
    if (auto s = server->stop_requested.lock()) **s = true;
    return fail(fmt::format("Puerto HTTP {} no disponible (¿otra app o instancia de Vornix?): {}", server->http_port, error));
  }
  net->ws_fd = bind_listener(host, server->ws_port, error);
  if (net->ws_fd < 0) log_error("party_ws_bind", fmt::format("{}:{}: {}", host, server->ws_port, error));
  server->ws_running = net->ws_fd >= 0;
  server->net = net;
  try {
    for (auto body : {accept_loop, sweep_loop}) {
      {
        std::lock_guard lock(net->mutex);
        ++net->threads;
      }
      std::thread([net, body] {
        body(net);
        net->thread_done();
      }).detach();
    }
  } catch (const std::system_error& e) {
    net->thread_done();
    return fail(fmt::format("failed to spawn thread: {}", e.what()));
  }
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
