#pragma once

// Watched remote playlists and the schedule of their polling: the "watched_playlists" and
// "playlist_watch_scheduler" members of vornix_config.json (camelCase keys).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vornix/base/clock.hpp"
#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"
#include "vornix/base/time.hpp"

namespace vornix {

struct WatchedPlaylist {
  std::string id;
  std::string label;
  std::string url;
  // Links already queued from this playlist; a set, order carries no meaning.
  std::vector<std::string> known_urls;
  std::optional<std::string> last_polled_at; // RFC 3339, UTC
  std::uint32_t last_queued = 0;
  // The last poll's failure text (possibly empty); no value after a successful poll.
  std::optional<std::string> last_error;

  friend bool operator==(const WatchedPlaylist&, const WatchedPlaylist&) = default;
};

// Each watched playlist is polled over the network every interval.
inline constexpr std::size_t kMaxWatchedPlaylists = 100;
// A remote playlist holds at most a few thousand links; the known ones only grow by what polls found.
inline constexpr std::size_t kMaxKnownUrls = 20'000;

inline constexpr std::uint32_t kDefaultWatchIntervalMin = 15;
inline constexpr std::uint32_t kMinWatchIntervalMin = 5;
inline constexpr std::uint32_t kMaxWatchIntervalMin = 1440;

struct PlaylistWatchSchedulerConfig {
  bool enabled = true;
  // Stored as given; the schedule uses it clamped (clamp_watch_interval).
  std::uint32_t interval_min = kDefaultWatchIntervalMin;
  // End of the last run of all polls, RFC 3339; any text is kept, an unreadable one means "never".
  std::optional<std::string> last_run_at;

  friend bool operator==(const PlaylistWatchSchedulerConfig&, const PlaylistWatchSchedulerConfig&) = default;
};

// The interval bounded to 5..1440 minutes.
[[nodiscard]] std::uint32_t clamp_watch_interval(std::uint32_t interval_min);

// Whether a run of all polls is due at `now`: never while disabled; always when lastRunAt is absent
// or not RFC 3339; otherwise when the whole minutes since lastRunAt (negative while it lies in the
// future) reach the clamped interval.
[[nodiscard]] bool playlist_watch_run_due(const PlaylistWatchSchedulerConfig& scheduler, SysTime now);

// Storage. Each call loads vornix_config.json of `data_dir` afresh and, when it changes something,
// saves it whole; a save error is returned as it is.
[[nodiscard]] std::vector<WatchedPlaylist> load_watched_playlists(const std::filesystem::path& data_dir);
[[nodiscard]] Status save_watched_playlists(const std::filesystem::path& data_dir, std::vector<WatchedPlaylist> items);
[[nodiscard]] PlaylistWatchSchedulerConfig load_playlist_watch_scheduler(const std::filesystem::path& data_dir);
[[nodiscard]] Status save_playlist_watch_scheduler(const std::filesystem::path& data_dir,
                                                   const PlaylistWatchSchedulerConfig& scheduler);
// Sets lastRunAt to now.
[[nodiscard]] Status mark_playlist_watch_run(const std::filesystem::path& data_dir, const Clock& clock = system_clock());
// knownUrls of the first record with `id` becomes the union with `urls`.
// Fails with "Playlist vigilada no encontrada" when no record has the id.
[[nodiscard]] Status remember_known_urls(const std::filesystem::path& data_dir, std::string_view id,
                                         const std::vector<std::string>& urls);
// Records a poll's end on the first record with `id`: lastPolledAt now, lastQueued, lastError
// (no error clears it). Fails with "Playlist vigilada no encontrada" when no record has the id.
[[nodiscard]] Status record_playlist_poll(const std::filesystem::path& data_dir, std::string_view id,
                                          std::uint32_t queued, std::optional<std::string> error,
                                          const Clock& clock = system_clock());

// Commands (the polling ones live with the poller).
[[nodiscard]] std::vector<WatchedPlaylist> get_watched_playlists_cmd(const std::filesystem::path& data_dir);
// Replaces the whole list with `items` exactly as received.
[[nodiscard]] Status set_watched_playlists_cmd(const std::filesystem::path& data_dir, std::vector<WatchedPlaylist> items);
// The stored settings, not clamped.
[[nodiscard]] PlaylistWatchSchedulerConfig get_playlist_watch_scheduler_cmd(const std::filesystem::path& data_dir);
// Stores `enabled` and the clamped interval; lastRunAt stays as stored.
[[nodiscard]] Status set_playlist_watch_scheduler_cmd(const std::filesystem::path& data_dir, bool enabled,
                                                      std::uint32_t interval_min);

} // namespace vornix

namespace vornix::json {

template <>
struct Record<WatchedPlaylist> {
  static constexpr std::string_view name = "WatchedPlaylist";
  // The texts' caps bound what a command may store (an id, a label, links); a stored file is read as it is.
  static constexpr auto fields = std::tuple{required("id", &WatchedPlaylist::id, text_at_most(256)),
                                            required("label", &WatchedPlaylist::label, text_at_most(1024)),
                                            required("url", &WatchedPlaylist::url, text_at_most(8192)),
                                            member("knownUrls", &WatchedPlaylist::known_urls,
                                                   at_most(kMaxKnownUrls).each_text(8192)),
                                            member("lastPolledAt", &WatchedPlaylist::last_polled_at, kOmitEmpty),
                                            member("lastQueued", &WatchedPlaylist::last_queued),
                                            member("lastError", &WatchedPlaylist::last_error, kOmitEmpty)};
};

template <>
struct Record<PlaylistWatchSchedulerConfig> {
  static constexpr std::string_view name = "PlaylistWatchSchedulerConfig";
  static constexpr auto fields = std::tuple{
      member("enabled", &PlaylistWatchSchedulerConfig::enabled),
      member("intervalMin", &PlaylistWatchSchedulerConfig::interval_min),
      member("lastRunAt", &PlaylistWatchSchedulerConfig::last_run_at, kOmitEmpty)};
};

} // namespace vornix::json
