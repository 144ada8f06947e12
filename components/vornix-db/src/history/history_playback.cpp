#include "history_rows.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/history_store.hpp"
#include "vornix/db/track.hpp"

namespace vornix {

Result<PlaybackState> read_playback_state_row(Database& db) {
  auto st = TRY(db.writer.prepare(
      "SELECT track_id, position_secs, queue_json, shuffle, repeat_mode, is_playing FROM playback_state WHERE id = 1"));
  auto row = TRY(st.step());
  PlaybackState s;
  if (!row) return s;
  auto queue_json = TRY(st.text(2));
  auto track = TRY(st.opt_text(0));
  auto position = TRY(st.real(1));
  auto shuffle = TRY(st.int32(3));
  auto repeat = TRY(st.text(4));
  auto playing = TRY(st.int32(5));
  s.track_id = std::move(track);
  s.position_secs = position;
  s.queue = parse_json_string_array(queue_json).value_or(std::vector<std::string>{});
  s.shuffle = shuffle != 0;
  s.repeat = std::move(repeat);
  s.is_playing = playing != 0;
  return s;
}

Status save_playback_state_row(Database& db, const PlaybackState& s) {
  const std::string queue = json::to_text(s.queue);
  TRY(db.writer.execute("UPDATE playback_state SET track_id=?1, position_secs=?2, queue_json=?3, shuffle=?4, repeat_mode=?5, "
                        "is_playing=?6 WHERE id=1",
                        s.track_id, s.position_secs, queue, s.shuffle, s.repeat, s.is_playing));
  return {};
}

} // namespace vornix
