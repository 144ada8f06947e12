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

bool ServerAccess::token_valid(const PartyRequest& r) const {
  if (checked_ == &r) return token_ok_;
  checked_ = &r;
  token_ok_ = false;
  if (const auto token = r.access_token()) {
    auto secret = server_->access_secret.lock();
    token_ok_ = secret && server_->tokens.verify(**secret, *token);
  }
  return token_ok_;
}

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

} // namespace

bool may_answer_at_once(const PartyRequest& r) {
  if (r.method == "OPTIONS") return true;
  return r.method == "GET" && (r.path == "/api/state" || r.path == "/api/heartbeat") && !r.query("password");
}

Served route(PartyServer& server, const ServerAccess& access, const std::shared_ptr<Application>& app, const PartyRequest& r,
             bool at_once) {
  AppState* state = app ? app->try_state().get() : nullptr;
  const auto unauthorized = [] { return Served{text(401, std::string(http_server::kUnauthorizedText))}; };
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
    if (!mobile) return {text(404, std::string(http_server::kNotFoundText))};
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
    return {text(404, std::string(http_server::kNotFoundText))};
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
  return {text(404, std::string(http_server::kNotFoundText))};
}

} // namespace party_detail

} // namespace vornix
