/*
 * Decides when the watched playlists are due for a polling run and keeps their list, schedule and
 * poll results in the configuration of a data folder. Reads load the configuration and return one
 * part of it, while writes pass a callback to update_config that changes just the fields
 * concerned. Polling leaves its traces through separate calls for the run time, the known URLs and
 * the outcome of a playlist, and the run time is what the next due check measures from.
 */
#include <algorithm>
#include <chrono>
#include <unordered_set>
#include <utility>

#include "vornix/config/config.hpp"
#include "vornix/config/watched_playlists.hpp"

namespace vornix {

std::uint32_t clamp_watch_interval(std::uint32_t interval_min) {
  return std::clamp(interval_min, kMinWatchIntervalMin, kMaxWatchIntervalMin);
}

// A missing or unparsable last run counts as due, so a damaged stamp cannot stop the runs. Only
// whole minutes count: with an interval of 15, 899 seconds give 14 and are not due, while 900 give
// 15 and are.
bool playlist_watch_run_due(const PlaylistWatchSchedulerConfig& scheduler, SysTime now) {
  if (!scheduler.enabled) return false;
  if (!scheduler.last_run_at) return true;
  const auto last = parse_rfc3339(*scheduler.last_run_at);
  if (!last) return true;
  // Truncation toward zero at both steps: a stamp in the future gives a negative count.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - *last).count();
  const std::int64_t minutes = secs / 60;
  return minutes >= static_cast<std::int64_t>(clamp_watch_interval(scheduler.interval_min));
}

namespace {

constexpr std::string_view kPlaylistNotFound = "Playlist vigilada no encontrada";

// The pointer refers into the config's own vector, so it holds only while that vector is not
// resized or replaced. With duplicate ids the first entry wins.
WatchedPlaylist* find_playlist(VornixConfig& config, std::string_view id) {
  auto it = std::find_if(config.watched_playlists.begin(), config.watched_playlists.end(),
                         [&](const WatchedPlaylist& p) { return p.id == id; });
  return it == config.watched_playlists.end() ? nullptr : &*it;
}

} // namespace

std::vector<WatchedPlaylist> load_watched_playlists(const std::filesystem::path& data_dir) {
  return load_config(data_dir).watched_playlists;
}

Status save_watched_playlists(const std::filesystem::path& data_dir, std::vector<WatchedPlaylist> items) {
  return update_config(data_dir, [&](VornixConfig& config) -> Status {
    // The move empties items, so this callback can deliver the list only once.
    config.watched_playlists = std::move(items);
    return {};
  });
}

PlaylistWatchSchedulerConfig load_playlist_watch_scheduler(const std::filesystem::path& data_dir) {
  return load_config(data_dir).playlist_watch_scheduler;
}

Status save_playlist_watch_scheduler(const std::filesystem::path& data_dir, const PlaylistWatchSchedulerConfig& scheduler) {
  return update_config(data_dir, [&](VornixConfig& config) -> Status {
    // Replaces the whole record, last_run_at included, and stores the interval unclamped; the due
    // check clamps it again when it reads it.
    config.playlist_watch_scheduler = scheduler;
    return {};
  });
}

Status mark_playlist_watch_run(const std::filesystem::path& data_dir, const Clock& clock) {
  return update_config(data_dir, [&](VornixConfig& config) -> Status {
    config.playlist_watch_scheduler.last_run_at = rfc3339(clock.now());
    return {};
  });
}

Status remember_known_urls(const std::filesystem::path& data_dir, std::string_view id, const std::vector<std::string>& urls) {
  return update_config(data_dir, [&](VornixConfig& config) -> Status {
    WatchedPlaylist* playlist = find_playlist(config, id);
    if (playlist == nullptr) return fail(std::string(kPlaylistNotFound));
    // A set: earlier duplicates collapse too, and the existing order is kept for readability.
    std::vector<std::string> merged;
    std::unordered_set<std::string> seen;
    // as_const gives both pointers the same type, which the braced list needs. Known [a, b] with
    // new [b, c] becomes [a, b, c].
    for (const std::vector<std::string>* list : {&std::as_const(playlist->known_urls), &urls})
      for (const auto& url : *list)
        if (seen.insert(url).second) merged.push_back(url);
    playlist->known_urls = std::move(merged);
    return {};
  });
}

Status record_playlist_poll(const std::filesystem::path& data_dir, std::string_view id, std::uint32_t queued,
                            std::optional<std::string> error, const Clock& clock) {
  return update_config(data_dir, [&](VornixConfig& config) -> Status {
    WatchedPlaylist* playlist = find_playlist(config, id);
    if (playlist == nullptr) return fail(std::string(kPlaylistNotFound));
    playlist->last_polled_at = rfc3339(clock.now());
    playlist->last_queued = queued;
    // A poll without an error overwrites the earlier message with nothing, so last_error describes
    // the latest poll only.
    playlist->last_error = std::move(error);
    return {};
  });
}

std::vector<WatchedPlaylist> get_watched_playlists_cmd(const std::filesystem::path& data_dir) {
  return load_watched_playlists(data_dir);
}

Status set_watched_playlists_cmd(const std::filesystem::path& data_dir, std::vector<WatchedPlaylist> items) {
  return save_watched_playlists(data_dir, std::move(items));
}

PlaylistWatchSchedulerConfig get_playlist_watch_scheduler_cmd(const std::filesystem::path& data_dir) {
  return load_playlist_watch_scheduler(data_dir);
}

Status set_playlist_watch_scheduler_cmd(const std::filesystem::path& data_dir, bool enabled, std::uint32_t interval_min) {
  // Sets two fields in place so that last_run_at survives a change of settings.
  return update_config(data_dir, [&](VornixConfig& config) -> Status {
    config.playlist_watch_scheduler.enabled = enabled;
    config.playlist_watch_scheduler.interval_min = clamp_watch_interval(interval_min);
    return {};
  });
}

} // namespace vornix
