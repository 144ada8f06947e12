// The "/api/mobile/" routes of the party's HTTP server. Every request needs the party's credentials (a
// token from pairing or the QR, or the password when one is set): without a password the API is not
// open to whoever shares the network.

#include <charconv>

#include "vornix/ingest_queue/job_progress.hpp"
#include "vornix/mobile/mobile.hpp"
#include "vornix/party/party.hpp"
#include "vornix/shell/app_state.hpp"

namespace vornix {
namespace {

using party::PartyRequest;
using party::PartyResponse;

constexpr std::string_view kPrefix = "/api/mobile/";

// Builds the one shape that the JSON refusals here share, for example {"error":"No
// autorizado","ok":false}. The text goes through the writer because a parse message can contain
// quotes.
PartyResponse error_response(unsigned status, std::string_view text) {
  json::Writer w;
  w.begin_object();
  w.key("error");
  w.string(text);
  w.key("ok");
  w.boolean(false);
  w.end_object();
  return PartyResponse{.status = status, .body = w.take()};
}

// The caller picks one status for whatever made the view fail, and the view's own message becomes
// the error text sent to the phone.
template <class T>
PartyResponse answer(Result<T> result, unsigned error_status) {
  if (!result) return error_response(error_status, result.error().message());
  return PartyResponse{.status = 200, .body = json::to_text(*result)};
}

// The one segment between `prefix` and `suffix`: non-empty, without "/".
std::optional<std::string_view> segment(std::string_view path, std::string_view prefix, std::string_view suffix) {
  // The size test matters when prefix and suffix overlap. "/api/mobile/playlists/tracks" has 28
  // characters and passes both the 22-character prefix and the 7-character suffix by sharing a
  // slash; without the test the length below would wrap round and "tracks" would come back as an
  // id.
  if (!path.starts_with(prefix) || !path.ends_with(suffix) || path.size() < prefix.size() + suffix.size()) return std::nullopt;
  std::string_view mid = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  if (mid.empty() || mid.find('/') != std::string_view::npos) return std::nullopt;
  return mid;
}

// A header holding nothing but spaces or tabs counts as absent, so run_mobile_action gets either
// no profile or a non-blank one.
std::optional<std::string> profile_header(const PartyRequest& request) {
  auto value = request.header("x-vornix-profile-id");
  if (!value) return std::nullopt;
  std::string_view v = *value;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

// An unknown GET path ends in 404, while any other method or POST path ends in 405, so a GET of
// the actions path is a 404.
PartyResponse route(AppState& state, Application& app, const PartyRequest& request) {
  const std::string_view path = request.path;
  if (request.method == "GET") {
    if (path == "/api/mobile/bootstrap") return answer(mobile_bootstrap(state), 500);
    if (path == "/api/mobile/artists") return answer(mobile_artists(state, mobile_limit(request, 48, 128)), 500);
    if (path == "/api/mobile/playlists") return answer(mobile_playlists(state), 500);
    if (auto id = segment(path, "/api/mobile/playlists/", "/tracks")) return answer(mobile_playlist_tracks(state, *id), 403);
    if (path == "/api/mobile/recent-albums") return answer(mobile_recent_albums(state, mobile_limit(request, 12, 32)), 500);
    if (path == "/api/mobile/recent-tracks") return answer(mobile_recent_tracks(state, mobile_limit(request, 16, 48)), 500);
    if (path == "/api/mobile/library/health") return answer(mobile_library_health(state), 500);
    if (path == "/api/mobile/legal/eula") return answer(Result<MobileEula>(mobile_eula()), 500);
    // With an empty suffix the id is the whole rest of the path; "ingest/a/b" still fails on the
    // slash and falls through to the 404.
    if (auto id = segment(path, "/api/mobile/ingest/", "")) return answer(mobile_ingest_job_status(state, *id), 404);
    return error_response(404, "Ruta mobile desconocida");
  }
  if (request.method != "POST" || path != "/api/mobile/actions") return error_response(405, "Método no permitido");
  auto action = parse_mobile_action_request(request.body);
  if (!action) return error_response(400, "JSON inválido: " + action.error().message());
  auto result = run_mobile_action(app, *action, profile_header(request), request.peer);
  // 400 above means the body did not parse and nothing ran. 422 means the action ran into a
  // refusal or failure, and the body is still the full result.
  return PartyResponse{.status = result.ok ? 200u : 422u, .body = json::to_text(result)};
}

} // namespace

// With a fallback of 48 and a cap of 128, "500" gives 128, "+5" gives 5, and "-1" or "abc" gives
// 48. Zero is passed on as zero, so the views must cope with it.
std::uint64_t mobile_limit(const PartyRequest& request, std::uint64_t fallback, std::uint64_t cap) {
  auto text = request.query("limit");
  if (!text) return fallback;
  std::string_view digits = *text;
  // from_chars takes no leading plus, so one is removed here; a lone "+" then counts as empty.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return fallback;
  for (char c : digits) {
    if (c < '0' || c > '9') return fallback;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A number too large for 64 bits gives the fallback, not the cap.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return fallback;
  return std::min(value, cap);
}

// Access is decided before the app or the path is looked at, so a refused caller gets the same 401
// for an unknown route as for a real one.
PartyResponse handle_mobile_request(Application* app, const PartyRequest& request) {
  const auto decision = request.access != nullptr ? request.access->authorize(request) : party::AccessDecision{};
  if (!decision.allowed) {
    // A pending wait is answered first, as 429 with the time left, so the phone can tell it from a
    // plain 401.
    if (decision.wait_secs > 0) return error_response(429, too_many_attempts_text(decision.wait_secs));
    const bool action = request.method == "POST" && request.path == "/api/mobile/actions";
    return error_response(401, action ? "No autorizado — empareja de nuevo" : "No autorizado");
  }
  auto state = app ? app->try_state() : nullptr;
  // route takes references, so a null app or a missing state has to stop here. This reply is plain
  // text, unlike the JSON errors.
  if (!state) return PartyResponse{.status = 404, .content_type = std::string(party::kPartyText), .body = "404"};
  return route(*state, *app, request);
}

// Connects the party server to this module in both directions: requests and patch queries come in,
// change notices go out. The listener passes on only the app, so a patch's contents come from the
// source, which yields nothing when there is no state or no patch after the given revision.
void install_mobile_routes() {
  party::set_mobile_routes(handle_mobile_request);
  party::set_mobile_patch_source([](Application& app, std::uint64_t after) -> std::optional<party::MobilePatchMessage> {
    auto state = app.try_state();
    if (!state) return std::nullopt;
    auto patch = latest_mobile_patch_since(*state, after);
    if (!patch) return std::nullopt;
    return party::MobilePatchMessage{
        .kind = patch->kind, .revision = patch->revision, .at = patch->at, .job_id = patch->job_id, .label = patch->label};
  });
  set_mobile_patch_listener([](Application& app) { party::notify_mobile_patch(app); });
}

} // namespace vornix
