#pragma once

// What the user does with the library rather than the library itself: pinned tracks and
// albums, the play history, the saved player state and the listen sessions. Every operation
// takes the handle already locked by its caller and runs on the writer connection; each
// statement commits by itself.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"
#include "vornix/db/albums_store.hpp"

namespace vornix {

struct Database;

// ---- pins ---------------------------------------------------------------------------------------

// A new pin takes the number of pins as its position; removing one renumbers nothing.
// Returns true when the track is pinned afterwards.
[[nodiscard]] Result<bool> toggle_pinned_track(Database& db, std::string_view track_id);
[[nodiscard]] Result<bool> pinned_album_exists(Database& db, std::string_view artist, std::string_view album);
[[nodiscard]] Result<bool> toggle_pinned_album(Database& db, std::string_view artist, std::string_view album,
                                               const std::optional<std::string>& cover_path);
// In pin order; cover_path is the pin's own. Error context "leer álbumes fijados".
[[nodiscard]] Result<std::vector<AlbumSummary>> list_pinned_albums(Database& db);
// In pin order. Error context "leer pins".
[[nodiscard]] Result<std::vector<std::string>> list_pinned_track_ids(Database& db);
[[nodiscard]] Result<bool> is_track_pinned(Database& db, std::string_view track_id);
// Pins at the end; an already pinned track is left as it is.
[[nodiscard]] Status pin_track(Database& db, std::string_view track_id);

// ---- play history -------------------------------------------------------------------------------

[[nodiscard]] Status insert_play_history(Database& db, std::string_view track_id);

// ---- saved player state -------------------------------------------------------------------------

struct PlaybackState {
  std::optional<std::string> track_id;
  double position_secs = 0;
  std::vector<std::string> queue;
  bool shuffle = false;
  std::string repeat = "off";
  bool is_playing = false;
};

// Row 1 of playback_state; no row gives the defaults, an unreadable queue an empty one.
[[nodiscard]] Result<PlaybackState> read_playback_state_row(Database& db);
[[nodiscard]] Status save_playback_state_row(Database& db, const PlaybackState& state);
// Drops from the saved queue every entry whose track is gone or marked missing, and the current
// track (with the playing flag) when it is; saves only on a change. Returns the queue entries removed.
[[nodiscard]] Result<std::uint32_t> remove_track_from_playback_state(Database& db);

// ---- listen sessions ----------------------------------------------------------------------------

// Prunes abandoned sessions first (ignoring a failure), then opens one; returns its id.
[[nodiscard]] Result<std::int64_t> insert_listen_session(Database& db, std::string_view track_id);
// A report with `completed` moves the end time to now; one without keeps the stored end time.
[[nodiscard]] Status update_listen_session_progress(Database& db, std::int64_t session_id, double duration_secs,
                                                    bool completed);
// Copies a track's sessions from another profile's database under the target track id; stops at
// the first failing insert, the rows before it staying. Unreadable source rows are skipped.
[[nodiscard]] Result<std::uint32_t> copy_listen_sessions(Database& target, Database& source,
                                                         std::string_view source_track_id,
                                                         std::string_view target_track_id);
// Deletes sessions that never got going (duration <= 0, not completed) started over 6 hours ago;
// returns the number deleted.
[[nodiscard]] Result<std::int64_t> prune_empty_listen_sessions(Database& db);

struct ListenSessionRow {
  std::int64_t id = 0;
  std::string track_id;
  std::string started_at;
  std::optional<std::string> ended_at;
  double duration_secs = 0;
  bool completed = false;
};

// A saved queue's length, and its refusal before any entry is looked at.
inline constexpr std::size_t kMaxSavedQueue = 2000;
inline constexpr std::string_view kTooManyQueuedText = "IPC: demasiados queue";

} // namespace vornix

template <>
struct vornix::json::Record<vornix::PlaybackState> {
  static constexpr std::string_view name = "PlaybackState";
  static constexpr auto fields = std::tuple{json::member("track_id", &PlaybackState::track_id, json::text_at_most(256)),
                                            json::required("position_secs", &PlaybackState::position_secs),
                                            json::required("queue", &PlaybackState::queue,
                                                           json::at_most(kMaxSavedQueue, kTooManyQueuedText).each_text(256)),
                                            json::required("shuffle", &PlaybackState::shuffle),
                                            json::required("repeat", &PlaybackState::repeat),
                                            json::member("is_playing", &PlaybackState::is_playing)};
};

template <>
struct vornix::json::Record<vornix::ListenSessionRow> {
  static constexpr std::string_view name = "ListenSessionRow";
  static constexpr auto fields = std::tuple{
      json::required("id", &ListenSessionRow::id),
      json::required("track_id", &ListenSessionRow::track_id),
      json::required("started_at", &ListenSessionRow::started_at),
      json::member("ended_at", &ListenSessionRow::ended_at),
      json::required("duration_secs", &ListenSessionRow::duration_secs),
      json::required("completed", &ListenSessionRow::completed)};
};
