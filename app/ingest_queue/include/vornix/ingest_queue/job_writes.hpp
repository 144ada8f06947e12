#pragma once

// Job and track writes of the ingest pipeline. The queue, other workers and the user's commands share
// the library file, so a write that meets "database is locked" is repeated a few times before the
// failure goes up. Blocking: the pauses run on the calling thread while it holds the database lock,
// so every other user of the shared handle waits through them too.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "vornix/base/error.hpp"
#include "vornix/base/guarded.hpp"

namespace vornix {

class Application;
struct Database;
struct IngestJob;
struct Track;

inline constexpr std::string_view kDatabaseLockedMarker = "database is locked";
// Repetitions after the first attempt; the pause before repetition n is n × 40 ms.
inline constexpr std::uint32_t kLockedWriteRetries = 5;
inline constexpr std::chrono::milliseconds kLockedWritePauseStep{40};

using LockedWritePause = std::function<void(std::chrono::milliseconds)>;

// Runs `write` under the lock of `db` until it succeeds, fails with a message (top level only) that
// does not contain the case-sensitive marker, or has been repeated five times. A poisoned lock fails
// with kPoisonedLock before any write. A failure comes back as a new error with that message only.
[[nodiscard]] Status write_with_locked_retry(Guarded<Database>& db, const std::function<Status(Database&)>& write,
                                             const LockedWritePause& pause = {});

// The job's status, stage, progress, title, artist, error and track id, by its id.
[[nodiscard]] Status update_ingest_job_with_retry(Application& app, const IngestJob& job);
// upsert_track: a track already stored under the same file path is updated.
[[nodiscard]] Status insert_track_with_retry(Application& app, const Track& track);

} // namespace vornix
