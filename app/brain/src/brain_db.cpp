/*
 * Opens a folder's brain database ready for use. The folder is made first, then a damaged file is
 * moved aside so that the connection can create an empty one in its place, and after that the
 * settings and the tables are applied. A failure in making the folder, connecting, or applying
 * settings or schema goes back to the caller, while a failed move or checkpoint does not stop the
 * opening.
 */
#include "vornix/brain/brain_db.hpp"
#include "vornix/base/file_kind.hpp"

#include <cstdio>
#include <system_error>

#include "vornix/base/clock.hpp"
#include "vornix/base/private_folders.hpp"
#include "vornix/db/health.hpp"
#include "vornix/logging/log.hpp"

namespace vornix {
namespace fs = std::filesystem;
namespace {

// Except for WAL mode, which the file itself remembers, these settings belong to the connection
// and are lost when it closes, so they run on every open. A negative cache_size counts KiB rather
// than pages: -16000 is about 16 MB.
constexpr std::string_view kConnectionPragmas =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=15000; PRAGMA foreign_keys=ON; "
    "PRAGMA temp_store=MEMORY; PRAGMA cache_size=-16000;";

// Runs on every open, so each CREATE carries IF NOT EXISTS and leaves existing data alone. For the
// same reason a column added here does not reach a table that already exists. SQLite treats NULLs
// as distinct in UNIQUE, so that constraint does not merge listening_patterns rows whose genre is
// NULL.
constexpr std::string_view kSchema = R"sql(
PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=15000; PRAGMA foreign_keys=ON;
PRAGMA temp_store=MEMORY;
CREATE TABLE IF NOT EXISTS brain_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS listening_patterns (
  pattern_id INTEGER PRIMARY KEY AUTOINCREMENT,
  day_of_week INTEGER NOT NULL,
  hour_of_day INTEGER NOT NULL,
  genre TEXT,
  artist TEXT,
  weight REAL NOT NULL DEFAULT 1.0,
  last_seen TEXT NOT NULL,
  UNIQUE(day_of_week, hour_of_day, genre, artist));
CREATE INDEX IF NOT EXISTS idx_listening_patterns_slot ON listening_patterns(day_of_week, hour_of_day, weight DESC);
CREATE TABLE IF NOT EXISTS skip_events (
  track_id TEXT PRIMARY KEY,
  album_key TEXT NOT NULL,
  skip_offset_secs REAL NOT NULL DEFAULT 0,
  times_skipped INTEGER NOT NULL DEFAULT 1,
  avg_skip_time REAL NOT NULL DEFAULT 0,
  early_skip_count INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS idx_skip_events_album ON skip_events(album_key);
CREATE TABLE IF NOT EXISTS album_skip_stats (
  album_key TEXT PRIMARY KEY,
  artist TEXT,
  album TEXT,
  total_plays INTEGER NOT NULL DEFAULT 0,
  early_skip_plays INTEGER NOT NULL DEFAULT 0,
  skip_ratio REAL NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS prefetch_cache (
  track_id TEXT PRIMARY KEY,
  file_path TEXT,
  priority INTEGER NOT NULL DEFAULT 0,
  last_fetched_at TEXT);
CREATE INDEX IF NOT EXISTS idx_prefetch_priority ON prefetch_cache(priority DESC, last_fetched_at);
CREATE TABLE IF NOT EXISTS track_crossfade_analysis (
  track_id TEXT PRIMARY KEY,
  tail_rms REAL,
  attack_rms REAL,
  computed_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS track_affinities (
  track_id TEXT PRIMARY KEY,
  artist TEXT NOT NULL,
  affinity_score REAL NOT NULL DEFAULT 0,
  completion_weight REAL NOT NULL DEFAULT 0,
  skip_penalty REAL NOT NULL DEFAULT 0,
  context_json TEXT,
  updated_at TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS idx_track_affinities_score ON track_affinities(affinity_score DESC);
CREATE INDEX IF NOT EXISTS idx_track_affinities_artist ON track_affinities(artist);
)sql";

} // namespace

fs::path brain_db_path(const fs::path& data_dir) { return data_dir / kBrainDbFileName; }

Result<BrainDb> open_brain_db(const fs::path& data_dir, const BrainOpenOptions& options) {
  std::error_code ec;
  make_private_directories(data_dir, ec);
  if (ec) return fail(system_error_text(ec));
  const fs::path path = brain_db_path(data_dir);
  const BusySeams seams{.clock = options.clock};

  // Has to come before the connection below, which would otherwise open the damaged file. A
  // missing file, as on a first run, skips the damage test.
  if (is_regular_file_no_follow(path) && db_file_damaged(path, seams)) {
    // Learned listening is lost with the file, so the move is never silent.
    if (auto moved = backup_db_file(path, options.clock); moved && moved->moved) {
      std::fprintf(stderr, "[brain] %s\n", moved->message.c_str());
      log_error("brain", moved->message);
    }
  }

  auto conn = TRY(open_sqlite_connection(path, sql::OpenMode::ReadWriteCreate, seams));
  TRY(conn.execute_batch(kConnectionPragmas));
  // Comes after the settings so that creating tables already waits up to 15 s for another
  // connection's lock.
  TRY(conn.execute_batch(kSchema));
  (void)conn.execute_batch("PRAGMA wal_checkpoint(PASSIVE);");
  return BrainDb{std::move(conn)};
}

} // namespace vornix
