// Plays, listen sessions and the saved player state.

#include <cmath>

#include <fmt/format.h>

#include "records_common.hpp"
#include "vornix/core/ipc_checks.hpp"
#include "vornix/library/records.hpp"

namespace vornix {

// The id is checked before the incognito question, so a malformed id is an error in either mode.
Status record_play(AppState& state, std::string_view track_id) {
  const auto id = TRY(validate_ipc_id("track_id", track_id));
  if (records::incognito_active(state)) return {};
  auto db = TRY(records::lock_library(state));
  return insert_play_history(*db, id);
}

// In incognito the result is 0 instead of a row id; update_listen_session accepts that value and
// does nothing with it.
Result<std::int64_t> start_listen_session(AppState& state, std::string_view track_id) {
  const auto id = TRY(validate_ipc_id("track_id", track_id));
  if (records::incognito_active(state)) return 0;
  auto db = TRY(records::lock_library(state));
  return insert_listen_session(*db, id);
}

Status update_listen_session(AppState& state, std::int64_t session_id, double duration_secs, bool completed) {
  // Ids below 1 succeed silently, so a caller can pass back the 0 from start_listen_session
  // without a special case.
  if (session_id < 1) return {};
  if (records::incognito_active(state)) return {};
  auto db = TRY(records::lock_library(state));
  return update_listen_session_progress(*db, session_id, duration_secs, completed);
}

Status save_playback_state(AppState& state, const PlaybackState& payload) {
  if (payload.track_id) TRY(validate_ipc_id("track_id", *payload.track_id));
  // The queue's length is tested before its entries, which bounds the validation loop. All checks
  // come before the lock, so a refused payload never waits for the library.
  if (payload.queue.size() > kMaxListedIds) return fail(std::string(kTooManyQueuedText));
  for (const auto& entry : payload.queue) TRY(validate_ipc_id("queue", entry));
  const double pos = payload.position_secs;
  // This has to be tested by itself: NaN compares false with everything and would pass both range
  // checks below.
  if (!std::isfinite(pos)) return fail("IPC: position_secs no es un número finito");
  if (pos < 0) return fail("IPC: position_secs no puede ser negativo");
  if (pos > kMaxPositionSecs) return fail("IPC: position_secs fuera de rango");
  auto db = TRY(records::lock_library(state));
  return save_playback_state_row(*db, payload);
}

} // namespace vornix
