/*
 * Writes to the database through the application's one shared handle and repeats a write that
 * fails because the database is locked. The job and track writers fetch that handle, then hand
 * their write as a callback to the retry loop, which takes the handle's lock afresh for each
 * attempt.
 */
#include "vornix/ingest_queue/job_writes.hpp"

#include <thread>

#include "vornix/db/database.hpp"
#include "vornix/db/ingest_jobs.hpp"
#include "vornix/db/track.hpp"
#include "vornix/db/track_import.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/shell/app_state.hpp"

namespace vornix {
namespace {

Result<Guarded<Database>*> shared_db(Application& app) {
  auto state = app.try_state();
  if (!state || !state->db) return fail("estado de la aplicación no disponible");
  return state->db.get();
}

} // namespace

// The callback can run several times, so it must be repeatable from its start.
Status write_with_locked_retry(Guarded<Database>& db, const std::function<Status(Database&)>& write,
                               const LockedWritePause& pause) {
  for (std::uint32_t attempt = 0;; ++attempt) {
    auto locked = db.lock();
    if (!locked) return fail(std::string(kPoisonedLock));
    auto done = write(**locked);
    if (done) return {};
    std::string message = done.error().message();
    // attempt counts the retries already made, so the write runs at most kLockedWriteRetries + 1
    // times; any other error ends the loop at once.
    if (attempt >= kLockedWriteRetries || message.find(kDatabaseLockedMarker) == std::string::npos) {
      return fail(std::move(message));
    }
    // The pause holds the lock on purpose: other users of the handle wait instead of piling on.
    auto wait = kLockedWritePauseStep * (attempt + 1);
    if (pause) {
      pause(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
  }
}

Status update_ingest_job_with_retry(Application& app, const IngestJob& job) {
  auto db = TRY(shared_db(app));
  return write_with_locked_retry(*db, [&](Database& d) { return update_ingest_job(d, job); });
}

Status insert_track_with_retry(Application& app, const Track& track) {
  auto db = TRY(shared_db(app));
  // A lock error while stamping repeats the upsert as well.
  return write_with_locked_retry(*db, [&](Database& d) -> Status {
    TRY(upsert_track(d, track));
    return stamp_track_file(d, track.file_path);
  });
}

} // namespace vornix
