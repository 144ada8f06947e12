// Polling one or all watched playlists.

#include <algorithm>
#include <unordered_set>

#include "vornix/base/ids.hpp"
#include "vornix/base/text.hpp"
#include "vornix/config/watched_playlists.hpp"
#include "vornix/db/ingest_jobs.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/ingest_queue/dispatch.hpp"
#include "vornix/pipeline/links.hpp"
#include "vornix/playlist_watch/playlist_watch.hpp"
#include "vornix/shell/app_state.hpp"

namespace vornix {
namespace {

constexpr std::string_view kPlaylistNotFound = "Playlist vigilada no encontrada";

// A lookup error counts as "not found": the worst outcome is one job the worker then skips.
template <class T>
bool found(const Result<std::optional<T>>& r) {
  return r && r->has_value();
}

// The library's source links, read once per poll: a lookup per link and variant scans the whole
// tracks table (the comparison is LOWER(TRIM(...)), which no index serves), and a 500-link poll
// would hold the lock for a minute on a large library.
class LibrarySources {
public:
  explicit LibrarySources(Database& db) {
    // A failed read counts as "not found", like a failed lookup.
    if (auto keys = list_track_source_url_keys(db)) {
      keys_ = std::move(*keys);
      set_.insert(keys_.begin(), keys_.end());
    }
  }
  // find_track_id_by_source_url's comparison: SQLite's lower() changes ASCII letters only, its
  // trim() removes spaces only.
  [[nodiscard]] bool has(std::string_view url) const { return set_.contains(ascii_lower(trim_chars(url, " "))); }
  // find_track_id_by_source_url_like's: the text inside the link, ASCII letters in any case.
  [[nodiscard]] bool has_inside(std::string_view text) const {
    const std::string needle = ascii_lower(text);
    return std::any_of(keys_.begin(), keys_.end(), [&](const std::string& key) { return key.find(needle) != std::string::npos; });
  }

private:
  std::vector<std::string> keys_;
  std::unordered_set<std::string> set_;
};

bool already_queued_or_imported(Database& db, const LibrarySources& library, std::string_view link) {
  const auto variants = ingest_url_variants(link);
  for (const auto& v : variants)
    if (found(find_active_ingest_job_by_url(db, v))) return true;
  const auto video = extract_tiktok_video_id(link);
  if (video && found(find_active_ingest_job_by_url_like(db, "/video/" + *video))) return true;
  if (std::any_of(variants.begin(), variants.end(), [&](const std::string& v) { return library.has(v); })) return true;
  return video && library.has_inside("/video/" + *video);
}

} // namespace

Result<std::uint32_t> queue_playlist_urls(Database& db, std::span<const std::string> links) {
  std::uint32_t created = 0;
  if (links.empty()) return created;
  const LibrarySources library(db);
  for (const auto& raw : links) {
    const std::string_view link = trim_white_space(raw);
    if (already_queued_or_imported(db, library, link)) continue;
    IngestJob job{.id = uuid_v4(), .url = normalize_ingest_url(link)};
    TRY(insert_ingest_job(db, job));
    ++created;
  }
  return created;
}

PlaylistPollEnv playlist_poll_env(std::shared_ptr<Application> app) {
  return PlaylistPollEnv{.lookup = SidecarLookup::for_this_process(), .dispatch = [app = std::move(app)] {
                           if (app) ingest_dispatch(*app);
                         }};
}

Result<PlaylistPollResult> poll_watched_playlist(AppState& state, std::string_view id, const PlaylistPollEnv& env) {
  const Clock& clock = env.clock != nullptr ? *env.clock : system_clock();
  const auto& dir = state.data_dir;
  const auto playlists = load_watched_playlists(dir);
  const auto it = std::find_if(playlists.begin(), playlists.end(), [&](const WatchedPlaylist& p) { return p.id == id; });
  if (it == playlists.end()) return fail(std::string(kPlaylistNotFound));
  const std::string url = it->url;
  const std::unordered_set<std::string> known(it->known_urls.begin(), it->known_urls.end());

  auto listed = fetch_playlist_entries(env.lookup, url, kWatchedPlaylistEntryLimit, env.listing_limit);
  if (!listed) {
    std::string text = listed.error().to_string();
    (void)record_playlist_poll(dir, id, 0, text, clock);
    return fail(std::move(text));
  }
  std::vector<std::string> fresh;
  for (auto& link : *listed)
    if (!known.contains(link)) fresh.push_back(std::move(link));

  std::uint32_t queued = 0;
  {
    auto db = TRY(state.db->lock());
    queued = TRY(queue_playlist_urls(*db, fresh));
  }
  if (queued > 0 && env.dispatch) env.dispatch();
  if (!fresh.empty()) (void)remember_known_urls(dir, id, fresh);
  (void)record_playlist_poll(dir, id, queued, std::nullopt, clock);
  return PlaylistPollResult{.playlist_id = std::string(id), .new_urls = std::move(fresh), .queued = queued, .error = {}};
}

PlaylistPollSummary poll_watched_playlists(AppState& state, const PlaylistPollEnv& env) {
  const PlaylistWatchRound round = begin_playlist_watch_round();
  PlaylistPollSummary summary;
  for (const auto& playlist : load_watched_playlists(state.data_dir)) {
    auto polled = poll_watched_playlist(state, playlist.id, env);
    if (polled) {
      summary.total_queued += polled->queued;
      summary.playlists.push_back(std::move(*polled));
    } else {
      summary.playlists.push_back({.playlist_id = playlist.id, .new_urls = {}, .queued = 0, .error = polled.error().to_string()});
    }
  }
  (void)mark_playlist_watch_run(state.data_dir, env.clock != nullptr ? *env.clock : system_clock());
  return summary;
}

} // namespace vornix
