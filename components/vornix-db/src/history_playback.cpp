/*
 * Reads and writes the playback state kept in row 1 of playback_state. The queue travels as a JSON
 * array of strings in one column, parsed on reading and built again on saving.
 */
#include "history_rows.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/history_store.hpp"
#include "vornix/db/track.hpp"

namespace vornix {

Result<PlaybackState> read_playback_state_row(Database& db) {
  auto st = db.writer.prepare(
      "SELECT track_id, position_secs, queue_json, shuffle, repeat_mode, is_playing FROM playback_state WHERE id = 1");
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  PlaybackState s;
  if (!*row) return s;
  // Indexes follow the select list, where queue_json is third, hence 2. It is read first, so its
  // error is the one reported when several columns fail.
  auto queue_json = st->text(2);
  if (!queue_json) return std::unexpected(std::move(queue_json.error()));
  auto track = st->opt_text(0);
  if (!track) return std::unexpected(std::move(track.error()));
  auto position = st->real(1);
  if (!position) return std::unexpected(std::move(position.error()));
  auto shuffle = st->int32(3);
  if (!shuffle) return std::unexpected(std::move(shuffle.error()));
  auto repeat = st->text(4);
  if (!repeat) return std::unexpected(std::move(repeat.error()));
  auto playing = st->int32(5);
  if (!playing) return std::unexpected(std::move(playing.error()));
  s.track_id = std::move(*track);
  s.position_secs = *position;
  // Text that does not parse as a string array becomes an empty queue, and the other fields are
  // kept.
  s.queue = parse_json_string_array(*queue_json).value_or(std::vector<std::string>{});
  // Stored as an integer: 0 is false, any other value is true.
  s.shuffle = *shuffle != 0;
  s.repeat = std::move(*repeat);
  s.is_playing = *playing != 0;
  return s;
}

Status save_playback_state_row(Database& db, const PlaybackState& s) {
  const std::string queue = json::to_text(s.queue);
  // This only updates: without a row of id 1 it changes nothing and still reports success.
  auto r = db.writer.execute(
      "UPDATE playback_state SET track_id=?1, position_secs=?2, queue_json=?3, shuffle=?4, repeat_mode=?5, "
      "is_playing=?6 WHERE id=1",
      s.track_id, s.position_secs, queue, s.shuffle, s.repeat, s.is_playing);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

} // namespace vornix
