/*
 * Loads and stores the single playback state row, the one with id 1, and clears it of tracks that
 * can no longer be played. The clean-up reads the whole state, filters the queue and the current
 * track in memory, and writes the state back only if something changed.
 */
#include <string>
#include <unordered_map>

#include "history_rows.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/history_store.hpp"
#include "vornix/db/track.hpp"

namespace vornix {
namespace {

using sql::col;

const sql::Row<PlaybackState> kPlaybackStateRow{
    col("track_id", &PlaybackState::track_id),
    col("position_secs", &PlaybackState::position_secs),
    col("queue_json", &PlaybackState::queue,
        [](const sql::Statement& st, int i) -> Result<std::vector<std::string>> {
          // A column that fails to read makes the row fail, but text that does not parse as a
          // string array gives an empty queue, so a damaged queue does not block the rest of the
          // state.
          auto text = TRY(st.text(i));
          return parse_json_string_array(text).value_or(std::vector<std::string>{});
        }),
    col("shuffle", &PlaybackState::shuffle),
    col("repeat_mode", &PlaybackState::repeat),
    col("is_playing", &PlaybackState::is_playing),
};

} // namespace

Result<PlaybackState> read_playback_state_row(Database& db) {
  auto st = TRY(db.writer.prepare("SELECT " + kPlaybackStateRow.select_list() + " FROM playback_state WHERE id = 1"));
  auto row = TRY(st.step());
  // With no row the caller gets a default state, not an error.
  if (!row) return PlaybackState{};
  return kPlaybackStateRow.read(st);
}

Status save_playback_state_row(Database& db, const PlaybackState& s) {
  const std::string queue = json::to_text(s.queue);
  TRY(db.writer.execute("UPDATE playback_state SET track_id=?1, position_secs=?2, queue_json=?3, shuffle=?4, repeat_mode=?5, "
                        "is_playing=?6 WHERE id=1",
                        s.track_id, s.position_secs, queue, s.shuffle, s.repeat, s.is_playing));
  return {};
}

Result<std::uint32_t> remove_track_from_playback_state(Database& db) {
  auto state = TRY(read_playback_state_row(db));
  // One look-up per distinct id; a row that cannot be read counts as gone.
  std::unordered_map<std::string, bool> playable;
  auto is_playable = [&](const std::string& id) {
    auto [it, fresh] = playable.try_emplace(id, false);
    if (fresh) {
      auto missing = db.writer.query_int64("SELECT COALESCE(file_missing, 0) FROM tracks WHERE id = ?1", id);
      it->second = missing.has_value() && *missing == 0;
    }
    return it->second;
  };
  const auto before = state.queue.size();
  std::erase_if(state.queue, [&](const std::string& id) { return !is_playable(id); });
  // Counts queue entries, not distinct tracks: if [a, b, a] loses a, the result is 2. Clearing the
  // current track below does not add to it.
  const auto removed = static_cast<std::uint32_t>(before - state.queue.size());
  bool changed = removed > 0;
  if (state.track_id && !is_playable(*state.track_id)) {
    state.track_id.reset();
    state.is_playing = false;
    changed = true;
  }
  if (changed) TRY(save_playback_state_row(db, state));
  return removed;
}

} // namespace vornix
