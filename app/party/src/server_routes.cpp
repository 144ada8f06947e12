// The party's HTTP routes and the access check they are handed.

#include <cctype>
#include <cmath>

#include <fmt/format.h>

#include "server_net.hpp"
#include "vornix/backup/share_requests.hpp"
#include "vornix/base/json.hpp"
#include "vornix/base/text.hpp"
#include "vornix/base/time.hpp"
#include "vornix/emit/emitters.hpp"
#include "vornix/library/records.hpp"
#include "vornix/party/party.hpp"
#include "vornix/shell/app_state.hpp"

namespace vornix {

namespace party_detail {

bool ServerAccess::password_required() const { return party_password_set(state_.get(), server_->password); }

// The result is remembered by the request's address, not its contents, so the request must stay
// unchanged and alive while this object is used. The cache has no lock: one thread at a time.
bool ServerAccess::token_valid(const PartyRequest& r) const {
  if (checked_ == &r) return token_ok_;
  checked_ = &r;
  // Set to false first, so a missing token or an unavailable secret is remembered as a refusal
  // too.
  token_ok_ = false;
  if (const auto token = r.access_token()) {
    auto secret = server_->access_secret.lock();
    token_ok_ = secret && server_->tokens.verify(**secret, *token);
  }
  return token_ok_;
}

// A valid token is accepted before the throttle is involved, so its holder gets in even while the
// peer is made to wait. Without a given password, or with none set, nothing is counted as an
// attempt.
party::AccessDecision ServerAccess::authorize(const PartyRequest& r) const {
  if (token_valid(r)) return {.allowed = true};
  const auto given = query_password(r);
  if (!given || !password_required()) return {};
  return check_and_count(r.peer, given);
}

party::AccessDecision ServerAccess::check_and_count(const std::string& peer, const std::optional<std::string>& given) const {
  const auto outcome = server_->throttle.attempt(peer,
                                                 [&] { return check_party_password(state_.get(), server_->password, given); });
  return {.allowed = outcome.ok, .wait_secs = outcome.wait_secs};
}

namespace {

std::string token_json(std::string_view token) {
  json::Writer w;
  w.begin_object();
  w.key("token");
  w.string(token);
  w.end_object();
  return w.take();
}

// Makes the plain ASCII name for a quoted header value. Each byte of a non-ASCII character becomes
// its own underscore: "Año/1.mp3" gives "A__o_1.mp3", as "ñ" is two bytes in UTF-8.
std::string safe_file_name(std::string_view name) {
  std::string out;
  for (unsigned char c : name)
    out += (c < 0x20 || c == 0x7f || c == '"' || c == '\\' || c == '/' || c >= 0x80) ? '_' : static_cast<char>(c);
  return out.empty() ? "track.bin" : out;
}
// Works byte by byte, so "ñ 1" becomes "%C3%B1%201". The loop variable is unsigned because
// `std::isalnum` is undefined for negative values.
std::string percent_encode(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '~') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

Served share_download(AppState& state, std::string_view raw_token) {
  const std::string token(trim_white_space(raw_token));
  // A slash means the path goes deeper than one token, so it is refused before the lookup.
  if (token.empty() || token.find('/') != std::string::npos) return {text(400, "Token inválido")};
  auto entry = share_state(state).take_share_download_token(token);
  if (!entry) return {text(410, "Enlace expirado")};
  // The library's one rule for handing out audio: vault folders and private playlists refused while
  // locked, a sealed file opened in memory, nothing outside the music root.
  auto audio = open_track_audio(state, entry->track_id);
  if (!audio) {
    // The locked vault is recognised by how the error text begins. Rewording that error without
    // `kVaultLockedText` would turn this 403 into a 404.
    if (audio.error().to_string().starts_with(kVaultLockedText)) return {text(403, "Vault bloqueado")};
    return {text(404, "Pista no disponible")};
  }
  const std::filesystem::path path = audio->file;
  const std::string name = path.filename().string();
  // A name that is not valid UTF-8 cannot honestly be labelled `UTF-8''` below, so a fixed name
  // replaces it.
  const std::string plain = is_valid_utf8(name) && !name.empty() ? name : "track.bin";
  Served out;
  out.response.content_type = "application/octet-stream";
  // Two forms of the name are sent: the ASCII one for simple clients and `filename*` with the full
  // name for those that understand it.
  out.response.headers.emplace_back("Content-Disposition", fmt::format("attachment; filename=\"{}\"; filename*=UTF-8''{}",
                                                                       safe_file_name(plain), percent_encode(plain)));
  // A file opened in memory travels as the body, and `out.file` stays empty so that the sealed
  // bytes on disk are not streamed instead.
  if (audio->opened) {
    out.response.body.assign(audio->opened->begin(), audio->opened->end());
    return out;
  }
  std::error_code ec;
  // The `error_code` form does not throw, so a file removed since it was opened gives a 404.
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return {text(404, "Pista no disponible")};
  out.file = path;
  out.file_size = size;
  return out;
}

// `snapshot` is inserted as it stands, without quoting, so it must already be valid JSON. The
// doubled braces are fmt's way of writing single ones.
std::string heartbeat_json(std::string_view snapshot) {
  return fmt::format(R"({{"ok":true,"at":{},"state":{}}})", json::quote(rfc3339(std::chrono::system_clock::now())), snapshot);
}

// One request on its way through the routes, with what they answer it from.
struct Routing {
  // These members refer to the arguments of `route`, so a Routing must not be kept beyond that
  // call.
  PartyServer& server;
  const ServerAccess& access;
  const std::shared_ptr<Application>& app;
  // Null when there is no app or it has no state yet; handlers test it before dereferencing it.
  AppState* state;
  const PartyRequest& r;
  bool at_once;
};

Served not_found() { return {text(404, std::string(http_server::kNotFoundText))}; }
Served unauthorized() { return {text(401, std::string(http_server::kUnauthorizedText))}; }

// A check refused because of a wait says how long; any other refusal is the plain 401.
Served refused(const party::AccessDecision& d) {
  // For example, `wait_secs` of 30 gives a 429 naming the wait, and 0 gives the 401.
  return d.wait_secs > 0 ? Served{text(429, too_many_attempts_text(d.wait_secs))} : unauthorized();
}

// The client is counted as connected; the page hears when the count it shows changes.
void touch(const Routing& c) {
  // A client is its address plus its user agent, so two different browsers on one device count as
  // two, while two tabs of the same browser count as one.
  c.server.remote_clients.touch(fmt::format("{}|{}", c.r.peer, c.r.header("user-agent").value_or("unknown")));
  if (!c.app) return;
  if (auto n = c.server.remote_clients.count_to_report()) {
    json::Value payload = json::Value::object();
    payload.set("connected_count", json::Value(static_cast<std::uint64_t>(*n)));
    (void)emit_app_event(c.app->events(), "party-remote-clients", payload);
  }
}

// The secret's guard can come back empty, which is answered with a 500; otherwise it is held while
// the token is issued.
Served fresh_token(PartyServer& server) {
  auto secret = server.access_secret.lock();
  if (!secret) return {text(500, "Error interno")};
  auto token = issue_party_token(**secret);
  if (!token) return {text(500, token.error().to_string())};
  return {json_answer(token_json(*token))};
}

// Renews a valid token, or trades the password for one.
Served get_token(const Routing& c) {
  // Renewal skips the throttle entirely. Only a request without a valid token reaches the password
  // check, and only a password actually given is counted.
  if (!c.access.token_valid(c.r)) {
    const auto given = query_password(c.r);
    if (!given || !c.access.password_required()) return unauthorized();
    if (const auto d = c.access.check_and_count(c.r.peer, given); !d.allowed) return refused(d);
  }
  return fresh_token(c.server);
}

Served get_state(const Routing& c) {
  if (const auto d = c.access.authorize(c.r); !d.allowed) return refused(d);
  // On the io thread the last argument is false and the snapshot may come back empty; `needs_pool`
  // then asks for the request to be routed again on the pool.
  auto snapshot = party_state_text(c.server, c.state, !c.at_once);
  if (!snapshot) return {.needs_pool = true};
  // Placed after the `needs_pool` return, so a request routed twice is counted on the pass that
  // answers it.
  touch(c);
  if (c.r.path == "/api/state") return {json_answer(std::move(*snapshot))};
  return {json_answer(heartbeat_json(*snapshot))};
}

Served get_share_status(const Routing& c) {
  const auto id = c.r.query("request_id");
  if (!id || id->empty()) return {json_answer(R"({"ready":false,"error":"request_id requerido"})", 400)};
  if (!c.state) return {text(500, "Error interno")};
  auto token = share_state(*c.state).take_ready_share_link(*id);
  // Not ready yet is a normal 200 answer, so a client can keep asking; a missing id is the 400
  // above.
  if (!token) return {json_answer(R"({"ready":false})")};
  // The link leads back to this server: `route_get` recognises the "/api/share/" prefix and hands
  // the rest to `share_download`.
  return {json_answer(
      fmt::format(R"({{"ready":true,"download_url":{}}})", json::quote(party_url(c.server.http_port) + "/api/share/" + *token)))};
}

Served route_get(const Routing& c) {
  const PartyRequest& r = c.r;
  PartyServer& server = c.server;
  // Answered without a credential, as this is where a client learns whether it needs a password.
  if (r.path == "/api/auth") {
    return {json_answer(fmt::format(R"({{"required":{},"ws":true,"wsPort":{},"jwt":true,"pin":true}})",
                                    c.access.password_required() ? "true" : "false", server.ws_port))};
  }
  if (r.path == "/api/ws-info") {
    return {json_answer(fmt::format(R"({{"ws_url":{},"ws_port":{}}})", json::quote("ws://" + party_url(server.ws_port).substr(7)),
                                    server.ws_port))};
  }
  if (r.path == "/api/network-info")
    return {json_answer(write_party_network_info(party_network_info(server.http_port, server.ws_port)))};
  if (r.path == "/api/pin") {
    // The PIN can be traded for a token in `post_pair`, so reading it takes the same access as the
    // state does.
    if (const auto d = c.access.authorize(r); !d.allowed) return refused(d);
    return {json_answer(fmt::format(R"({{"pin":{},"expires_in":300}})", json::quote(server.pairing_pin.current())))};
  }
  if (r.path == "/api/token") return get_token(c);
  if (r.path == "/api/state" || r.path == "/api/heartbeat") return get_state(c);
  if (r.path == "/api/share/status") return get_share_status(c);
  // This prefix test must follow the exact "/api/share/status" one, or "status" would be taken for
  // a token. The 11 below is the prefix's length: "/api/share/abc" leaves "abc".
  if (r.path.starts_with("/api/share/")) {
    if (!c.state) return {text(500, "Error interno")};
    return share_download(*c.state, std::string_view(r.path).substr(11));
  }
  // The page hook comes last, so it cannot take over an API path matched above; when it returns
  // nothing, the answer is the 404.
  if (auto pages = page_route())
    if (auto page = pages(r)) return {std::move(*page)};
  return not_found();
}

Served post_pair(const Routing& c) {
  // The body is parsed before the throttle is asked, so malformed JSON does not use up an attempt.
  auto pin = parse_pair_body(c.r.body);
  if (!pin) return {text(400, "JSON inválido: " + pin.error().to_string())};
  // This is the throttle `check_and_count` uses, so PIN and password attempts are limited
  // together.
  const auto outcome = c.server.throttle.attempt(c.r.peer, [&] { return c.server.pairing_pin.check(*pin); });
  if (outcome.wait_secs > 0) return {text(429, too_many_attempts_text(outcome.wait_secs))};
  if (!outcome.ok) {
    // Only a refusal without a wait gets here, so requests turned away by the throttle are not
    // counted against the PIN.
    c.server.pairing_pin.count_failure();
    return {text(401, "PIN inválido o expirado")};
  }
  return fresh_token(c.server);
}

void audit_command(const Routing& c, const PartyCommand& command, const PartySnapshot& current) {
  const auto agent = c.r.header("user-agent");
  // The caller must have checked `c.app`. The title and artist are those of the snapshot taken
  // before the command is passed on.
  audit(*c.app, {.remote_addr = c.r.peer,
                 .action = std::string(party_action_audit_name(command.action)),
                 .track_title = current.track_title,
                 .track_artist = current.track_artist,
                 .device_hint = agent ? std::optional<std::string>(*agent) : std::nullopt});
}

// A share of the playing track asked for by the requester; refused (403) with the reason when it cannot be.
Served request_track_share(const Routing& c, const PartyCommand& command, const PartySnapshot& current) {
  // An absent name and an empty one are treated alike.
  const std::string requester = command.requester_name && !command.requester_name->empty() ? *command.requester_name
                                                                                           : "Amigo de Discord";
  auto reply = create_share_request(
      c.app->events(), *c.state,
      {.track_id = current.track_id, .track_title = current.track_title, .track_artist = current.track_artist}, requester);
  if (!reply) return {json_answer(fmt::format(R"({{"ok":false,"error":{}}})", json::quote(reply.error().to_string())), 403)};
  return {json_answer(json::to_text(*reply))};
}

Served post_command(const Routing& c) {
  auto command = parse_party_command_bytes(c.r.body);
  if (!command) return {text(400, "JSON inválido: " + command.error().to_string())};
  party::AccessDecision d{.allowed = c.access.token_valid(c.r)};
  // The password is read from the JSON body here, not from the query, and only when the token did
  // not already suffice.
  if (!d.allowed && c.access.password_required() && command->password) d = c.access.check_and_count(c.r.peer, command->password);
  if (!d.allowed) return refused(d);
  touch(c);
  PartySnapshot current;
  // The snapshot is copied so that its lock is released before auditing and sharing begin. If the
  // guard is empty, `current` keeps its defaults.
  if (auto s = c.server.snapshot.lock()) current = **s;
  if (c.app && c.state) audit_command(c, *command, current);
  command->password.reset(); // never forwarded
  // A share request is answered here with its own reply and is not also emitted as a party
  // command.
  if (command->action == "request_track_share" && c.app && c.state) return request_track_share(c, *command, current);
  if (c.app) (void)emit_party_command(c.app->events(), *command);
  return {json_answer(R"({"ok":true})")};
}

} // namespace

bool may_answer_at_once(const PartyRequest& r) {
  if (r.method == "OPTIONS") return true;
  // A password in the query may lead to a hash check, so "/api/state?password=x" goes to the pool
  // while plain "/api/state" may be tried at once.
  return r.method == "GET" && (r.path == "/api/state" || r.path == "/api/heartbeat") && !r.query("password");
}

Served route(PartyServer& server, const ServerAccess& access, const std::shared_ptr<Application>& app, const PartyRequest& r,
             bool at_once) {
  const Routing c{.server = server,
                  .access = access,
                  .app = app,
                  .state = app ? app->try_state().get() : nullptr,
                  .r = r,
                  .at_once = at_once};
  if (r.method == "OPTIONS") return {text(200, "")};
  // Mobile paths go to their hook whatever the method, OPTIONS excepted, and the hook may be
  // handed a null app.
  if (r.path.starts_with("/api/mobile/")) {
    auto mobile = mobile_route();
    if (!mobile) return not_found();
    return {mobile(app.get(), r)};
  }
  // GET requests have their whole table in `route_get`. Another method, or a POST to an unlisted
  // path, ends in the 404 rather than a 405.
  if (r.method == "GET") return route_get(c);
  if (r.method == "POST" && r.path == "/api/pair") return post_pair(c);
  if (r.method == "POST" && r.path == "/api/command") return post_command(c);
  return not_found();
}

} // namespace party_detail

} // namespace vornix
