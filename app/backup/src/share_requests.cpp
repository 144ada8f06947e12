/*
 * Carries a listener's request for the playing track through to a download link. A request waits
 * in the pending map until the host approves or declines it; approval issues a token and files it
 * in the ready map under the request id. Pending requests, tokens and ready links each have their
 * own mutex, and taking an entry removes it. The vault checks and the server address come from
 * process-wide hooks, which are copied under a lock before they run.
 */
#include "vornix/backup/share_requests.hpp"

#include "vornix/base/clock.hpp"
#include "vornix/base/guarded.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/emit/emitters.hpp"
#include "vornix/shell/app_state.hpp"

namespace vornix {

constexpr std::string_view kShareReadyEvent = "vornix-share-ready";

// Null selects the system clock. A clock passed in is borrowed, so it must outlive this object.
ShareState::ShareState(const Clock* clock) : clock_(clock != nullptr ? clock : &system_clock()) {}

std::chrono::steady_clock::time_point ShareState::now() const { return clock_->steady(); }

// Takes no lock itself: the caller must hold pending_mutex_. A request whose age equals the
// lifetime is already dropped.
void ShareState::prune_expired_share_requests() {
  const auto t = now();
  std::erase_if(pending_, [&](const auto& kv) { return kv.second.created_at + kShareRequestLifetime <= t; });
}

// The caller must hold tokens_mutex_. Tokens store their end time, while requests store their
// start, hence the different comparison.
void ShareState::prune_expired_share_download_tokens() {
  const auto t = now();
  std::erase_if(tokens_, [&](const auto& kv) { return kv.second.expires_at <= t; });
}

Result<std::string> ShareState::store_pending_share_request(std::string track_id, std::string title, std::string artist,
                                                            std::string requester) {
  std::string id = uuid_v4();
  std::lock_guard lock(pending_mutex_);
  // Expired requests go first, so they do not use up places under the limit checked next.
  prune_expired_share_requests();
  // A listener cannot fill the host's memory (or screen) with requests.
  if (pending_.size() >= kMaxPendingShareRequests) return fail("Demasiadas solicitudes pendientes");
  pending_.insert_or_assign(id, PendingShareRequest{.request_id = id,
                                                    .track_id = std::move(track_id),
                                                    .track_title = std::move(title),
                                                    .track_artist = std::move(artist),
                                                    .requester = std::move(requester),
                                                    .created_at = now()});
  return id;
}

// Lookup and removal share one lock, so of two callers with the same id at most one gets the
// request. Approving and declining both come through here, which keeps a request from being
// answered twice.
std::optional<PendingShareRequest> ShareState::take_pending_share_request(std::string_view request_id) {
  std::lock_guard lock(pending_mutex_);
  prune_expired_share_requests();
  auto it = pending_.find(request_id);
  if (it == pending_.end()) return std::nullopt;
  // Moved out first, because erase destroys the stored value.
  auto out = std::move(it->second);
  pending_.erase(it);
  return out;
}

// Binds a fresh token to one track and one requester. The end time is fixed at issue; later
// lookups do not extend it.
std::string ShareState::issue_share_download_token(std::string track_id, std::string requester) {
  std::string token = uuid_v4();
  std::lock_guard lock(tokens_mutex_);
  prune_expired_share_download_tokens();
  tokens_.insert_or_assign(token, ShareDownloadToken{.track_id = std::move(track_id),
                                                     .requester = std::move(requester),
                                                     .expires_at = now() + kShareTokenLifetime});
  return token;
}

void ShareState::store_ready_share_link(std::string request_id, std::string token) {
  std::lock_guard lock(ready_mutex_);
  // A second token for the same request id replaces the first.
  ready_.insert_or_assign(std::move(request_id), std::move(token));
}

// Hands the token over once. Later calls with the same id get nullopt, the same answer as for a
// link that is not ready yet.
std::optional<std::string> ShareState::take_ready_share_link(std::string_view request_id) {
  std::lock_guard lock(ready_mutex_);
  auto it = ready_.find(request_id);
  if (it == ready_.end()) return std::nullopt;
  auto out = std::move(it->second);
  ready_.erase(it);
  return out;
}

// The lookup itself spends the token, whatever becomes of the download after it. An expired token
// is pruned first and so looks the same as an unknown one.
std::optional<ShareDownloadToken> ShareState::take_share_download_token(std::string_view token) {
  std::lock_guard lock(tokens_mutex_);
  prune_expired_share_download_tokens();
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return std::nullopt;
  auto out = std::move(it->second);
  tokens_.erase(it);
  return out;
}

ShareState& share_state(AppState& state) {
  // Set-up leaves the handle empty; the first user fills it once, under this lock, and it stays.
  static std::mutex fill;
  std::lock_guard lock(fill);
  if (!state.share_requests) state.share_requests = std::make_shared<ShareState>();
  // The reference holds as long as state keeps its shared_ptr.
  return *state.share_requests;
}

namespace {

// The mutex and the slot are built on first use, so they do not depend on the order of static
// initialisation between source files.
std::mutex& hooks_mutex() {
  static std::mutex m;
  return m;
}
ShareHooks& hooks_slot() {
  static ShareHooks h;
  return h;
}
// Returns a copy so that hooks run without hooks_mutex held; a hook may then call set_share_hooks
// without a deadlock.
ShareHooks current_hooks() {
  std::lock_guard lock(hooks_mutex());
  return hooks_slot();
}

Result<DbGuard> lock_library(AppState& state) {
  auto db = lock_db(state.db);
  if (!db) return fail(std::string(kPoisonedLock));
  return db;
}

// Both hooks may be empty. Without a port hook, or when it gives no port, kDefaultSharePort is
// used; without a base hook the link points at this machine alone.
std::string download_url(AppState& state, const ShareHooks& hooks, std::string_view token) {
  const std::uint16_t port = hooks.party_server_port ? hooks.party_server_port(state).value_or(kDefaultSharePort)
                                                     : kDefaultSharePort;
  const std::string base = hooks.lan_base_url ? hooks.lan_base_url(port) : "http://127.0.0.1:" + std::to_string(port);
  return base + "/api/share/" + std::string(token);
}

} // namespace

// Replaces the whole set, so a hook left empty in the new one is switched off. Requests already
// under way finish with the copy they took.
void set_share_hooks(ShareHooks hooks) {
  std::lock_guard lock(hooks_mutex());
  hooks_slot() = std::move(hooks);
}

Result<ShareRequestReply> create_share_request(EventSink& app, AppState& state, const ShareSnapshot& snapshot,
                                               const std::string& requester) {
  if (!snapshot.track_id) return fail("No hay nada reproduciéndose");
  const ShareHooks hooks = current_hooks();
  // The guard lives to the end of the function, so the track is found, checked and queued under
  // one hold of the library lock.
  auto db = TRY(lock_library(state));
  auto track = TRY(get_track_by_id(*db, *snapshot.track_id));
  if (!track) return fail("Pista no encontrada");
  if (hooks.track_file_locked && TRY(hooks.track_file_locked(state, *db, *track)))
    return fail("Esta pista está protegida por Vornix Vault");
  // The snapshot's title and artist win over the library's when present, so the host sees what was
  // playing.
  const std::string title = snapshot.track_title.value_or(track->title);
  const std::string artist = snapshot.track_artist.value_or(track->artist.str());
  const std::string id = TRY(share_state(state).store_pending_share_request(*snapshot.track_id, title, artist, requester));
  (void)emit_share_request(app, ShareRequest{.request_id = id,
                                             .track_id = *snapshot.track_id,
                                             .track_title = title,
                                             .track_artist = artist,
                                             .requester = requester});
  return ShareRequestReply{.ok = true, .request_id = id, .pending = true};
}

Result<ShareReady> approve_share_request(EventSink& app, AppState& state, std::string_view request_id) {
  ShareState& shares = share_state(state);
  // Taken before the checks below: if one of them fails, the request is already used up and the
  // listener has to ask again.
  auto request = shares.take_pending_share_request(request_id);
  if (!request) return fail("Solicitud expirada o inexistente");
  const ShareHooks hooks = current_hooks();
  auto db = TRY(lock_library(state));
  auto track = TRY(get_track_by_id(*db, request->track_id));
  if (!track) return fail("Pista no encontrada");
  if (hooks.vault_refuses_track) {
    auto refused = hooks.vault_refuses_track(state, *db, *track);
    // An error from the hook counts as a refusal; the track goes through on a plain false.
    if (!refused || *refused) return fail("Vault bloqueado — no se puede compartir esta pista");
  }
  const std::string token = shares.issue_share_download_token(request->track_id, request->requester);
  // Stored before the event goes out, so whoever reacts to the event finds the link in place.
  shares.store_ready_share_link(std::string(request_id), token);
  ShareReady ready{.request_id = std::string(request_id),
                   .download_url = download_url(state, hooks, token),
                   .track_title = request->track_title};
  (void)emit_json(app, kShareReadyEvent, ready);
  return ready;
}

// An unknown or expired id is ignored, and the caller is not told.
void decline_share_request(AppState& state, std::string_view request_id) {
  (void)share_state(state).take_pending_share_request(request_id);
}

} // namespace vornix
