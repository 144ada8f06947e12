#pragma once

// Polling watched remote playlists: yt-dlp lists a playlist flat, the links that earlier polls have
// not seen become ingest jobs unless the library or the queue already holds them, and the ingest
// dispatcher is woken. The records themselves live in the configuration (vornix/config/watched_playlists.hpp);
// every write to them is one atomic update of that file, so overlapping polls, the commands and the
// scheduler never undo each other (two polls of one playlist may still run at once: the queue
// lookups keep them from creating the same job twice).
//
// Polls block their thread while yt-dlp runs (the runtime's pool is the blocking worker). The
// library database lock is held only while the jobs are created, once per poll.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vornix/base/clock.hpp"
#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"
#include "vornix/sidecar/sidecar.hpp"

namespace vornix {

struct AppState;
struct Database;
class Application;

inline constexpr std::uint32_t kWatchedPlaylistEntryLimit = 500;
inline constexpr std::chrono::milliseconds kPlaylistListingLimit{180'000};

// Lists a playlist with `yt-dlp --flat-playlist … --print url [--playlist-end N] -- <link>`: the
// printed lines that begin with "http", trimmed, in order, duplicates kept. An entry limit of 0 or
// none lists everything. Errors: "URL inválida" for a link that is not http(s); the runner's text
// (not found, limit passed, cancelled); yt-dlp's trimmed standard error when it failed and printed
// nothing on standard output. A failed run that printed links still gives them.
[[nodiscard]] Result<std::vector<std::string>> fetch_playlist_entries(
    const SidecarLookup& lookup, std::string_view link, std::optional<std::uint32_t> entry_limit,
    std::chrono::milliseconds time_limit = kPlaylistListingLimit, std::stop_token stop = {});
// The yt-dlp arguments of one listing, in order.
[[nodiscard]] std::vector<std::string> playlist_listing_args(std::string_view link, std::optional<std::uint32_t> entry_limit);
// The links of a listing's standard output (lines split at "\n", a final "\r" dropped, trimmed, those
// beginning with "http" kept).
[[nodiscard]] std::vector<std::string> playlist_entries_from_output(std::string_view stdout_bytes);

// Creates a pending ingest job for each link that is neither queued (pending or running, in any of
// its equivalent forms or by its TikTok id) nor in the library. The caller holds the database lock.
// The number of jobs created, or the first insert's error (earlier jobs stay).
[[nodiscard]] Result<std::uint32_t> queue_playlist_urls(Database& db, std::span<const std::string> links);

struct PlaylistPollResult {
  std::string playlist_id;
  std::vector<std::string> new_urls;
  std::uint32_t queued = 0;
  std::optional<std::string> error; // only inside a summary

  friend bool operator==(const PlaylistPollResult&, const PlaylistPollResult&) = default;
};

struct PlaylistPollSummary {
  std::vector<PlaylistPollResult> playlists;
  std::uint64_t total_queued = 0;
};

// What a poll takes from the application besides its state.
struct PlaylistPollEnv {
  SidecarLookup lookup;
  std::chrono::milliseconds listing_limit = kPlaylistListingLimit;
  const Clock* clock = nullptr;   // the system clock when null
  std::function<void()> dispatch; // called after jobs were created, outside the database lock
};
// The process's own: programs beside the executable and on PATH, ingest_dispatch on `app`.
[[nodiscard]] PlaylistPollEnv playlist_poll_env(std::shared_ptr<Application> app);

// Polls the first record with `id` (state.data_dir's configuration). Errors: "Playlist vigilada no
// encontrada" (nothing stored), the listing's error (recorded on the playlist), the poisoned lock and
// a job insert's error (nothing stored).
[[nodiscard]] Result<PlaylistPollResult> poll_watched_playlist(AppState& state, std::string_view id, const PlaylistPollEnv& env);
// Polls every record in stored order, then stamps lastRunAt. Never fails: a failure is its entry's "error".
// A round of all polls, from whoever it was started, counts as running until it returns.
[[nodiscard]] PlaylistPollSummary poll_watched_playlists(AppState& state, const PlaylistPollEnv& env);

// A round of all polls counted as running for as long as a copy of it is held: taken by whoever
// starts the round, before the round itself begins, so that no check falls between.
using PlaylistWatchRound = std::shared_ptr<const void>;
[[nodiscard]] PlaylistWatchRound begin_playlist_watch_round();
// Any thread. Whether a round of all polls is running in this process.
[[nodiscard]] bool playlist_watch_round_running();

// ---- the schedule -------------------------------------------------------------------------------

inline constexpr std::string_view kPlaylistWatchThreadName = "vornix-playlist-watch";
inline constexpr std::chrono::milliseconds kPlaylistWatchFirstPause{8'000};
inline constexpr std::chrono::milliseconds kPlaylistWatchCheckPause{60'000};

struct PlaylistWatchLoopOptions {
  // Where the settings are read (the data directory of the application state).
  std::function<std::optional<std::filesystem::path>()> data_dir;
  // Waits the given time; false when the stop token fired meanwhile. The real one waits on the
  // steady clock and wakes at once on a stop.
  std::function<bool(std::chrono::milliseconds, std::stop_token)> pause;
  const Clock* clock = nullptr;        // "now" for the due test; the system clock when null
  std::function<bool()> shutting_down; // the process-wide flag
  std::function<void()> spawn_run;     // starts a run of all polls elsewhere, without waiting
  // Whether a round is still running (the process-wide count when empty): no second one is started.
  std::function<bool()> round_running;
};

// The body of "vornix-playlist-watch": 8 s, then every 60 s until shutdown or a stop, reads the
// settings afresh and, when a run is due and none is running, spawns one and goes straight back to
// waiting.
void playlist_watch_loop(const PlaylistWatchLoopOptions& options, std::stop_token stop);

// The task a due check spawns: takes the registered state (its absence ends the process, as the
// insisting accessor does), polls every playlist and drops the summary.
void poll_watched_playlists_task(std::shared_ptr<Application> app);

// Runs `task` on the async runtime without waiting for it.
using AsyncSpawner = std::function<void(std::function<void()> task)>;
// Starts "vornix-playlist-watch" and keeps it on `app` until the application stops its threads. The
// thread holds the application weakly, so it never keeps it alive.
[[nodiscard]] Status start_playlist_watch_thread(const std::shared_ptr<Application>& app, AsyncSpawner spawn);

} // namespace vornix

namespace vornix::json {

template <>
struct Record<PlaylistPollResult> {
  static constexpr std::string_view name = "PlaylistPollResult";
  static constexpr auto fields = std::tuple{required("playlistId", &PlaylistPollResult::playlist_id),
                                            required("newUrls", &PlaylistPollResult::new_urls),
                                            required("queued", &PlaylistPollResult::queued),
                                            member("error", &PlaylistPollResult::error, kOmitEmpty)};
};

template <>
struct Record<PlaylistPollSummary> {
  static constexpr std::string_view name = "PlaylistPollSummary";
  static constexpr auto fields = std::tuple{required("playlists", &PlaylistPollSummary::playlists),
                                            required("totalQueued", &PlaylistPollSummary::total_queued)};
};

} // namespace vornix::json
