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

} // namespace vornix
