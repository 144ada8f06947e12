#include "vornix/db/database.hpp"
#include "vornix/base/file_kind.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "db_internal.hpp"
#include "search_memo.hpp"
#include "vornix/base/clock.hpp"
#include "vornix/base/private_folders.hpp"
#include "vornix/base/thread.hpp"
#include "vornix/db/health.hpp"
#include "vornix/db/library_writes.hpp"
#include "vornix/db/schema.hpp"

namespace vornix {
namespace fs = std::filesystem;

void db_log(std::string_view tag, std::string_view message) {
  std::string line = fmt::format("vornix-db [{}]: {}\n", tag, message);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

SharedDatabase share_database(Database db) { return std::make_shared<Guarded<Database>>(std::move(db)); }

Result<DbGuard> lock_db(Guarded<Database>& db) { return TRY_CTX("db lock", db.lock()); }

Result<DbGuard> lock_db(const SharedDatabase& db) {
  if (!db) return fail("db lock: no hay base de datos abierta");
  return lock_db(*db);
}

namespace {

// What identifies one state of a file: a change to its content moves the size or the time stamp.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The time stamps of some file systems step by up to two seconds.
constexpr std::int64_t kStampGranularityNs = 2'000'000'000;

std::optional<FileStamp> stamp_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileStamp{.device = st.st_dev,
                   .inode = st.st_ino,
                   .size = st.st_size,
                   .mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

bool wal_waiting(const fs::path& path) {
  fs::path wal = path;
  wal += "-wal";
  struct stat st {};
  return ::lstat(wal.c_str(), &st) == 0 && st.st_size > 0;
}

std::string ledger_key(const fs::path& path) {
  std::error_code ec;
  auto abs = fs::absolute(path, ec);
  return (ec ? path : abs).lexically_normal().string();
}

// Files found healthy in this process, with the state they were in when checked.
Guarded<std::map<std::string, FileStamp>>& checked_files() {
  static Guarded<std::map<std::string, FileStamp>> files;
  return files;
}

void forget_check(const fs::path& path) {
  (void)checked_files().with([&](auto& files) { files.erase(ledger_key(path)); });
}

void remember_clean_check(const fs::path& path) {
  auto stamp = stamp_of(path);
  if (!stamp || wal_waiting(path)) return forget_check(path);
  const auto now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (now_ns - stamp->mtime_ns < kStampGranularityNs) return forget_check(path);
  (void)checked_files().with([&](auto& files) { files[ledger_key(path)] = *stamp; });
}

} // namespace

bool whole_file_check_due(const fs::path& path) {
  auto stamp = stamp_of(path);
  if (!stamp || wal_waiting(path)) return true;
  auto due = checked_files().with([&](auto& files) {
    auto it = files.find(ledger_key(path));
    return it == files.end() || it->second != *stamp;
  });
  return !due || *due;
}

namespace {

Result<Database> open_both_connections(const fs::path& path, sql::OpenMode mode) {
  auto writer = TRY(open_sqlite_connection(path, mode));
  TRY(writer.execute_batch(kReaderPragmas));
  auto reader = TRY(open_sqlite_connection(path, mode));
  TRY(reader.execute_batch(kReaderPragmas));
  return Database{.path = path, .writer = std::move(writer), .reader = std::move(reader), .interner = {}, .folder = {}};
}

} // namespace

Result<Database> open_database_for_reading(const fs::path& path) { return open_both_connections(path, sql::OpenMode::ReadOnly); }

Result<Database> open_database_untouched(const fs::path& path) {
  // SQLite would take a missing file as an empty database.
  if (!is_regular_file_no_follow(path)) return fail(Error("no hay biblioteca en " + path.string()));
  return open_both_connections(path, sql::OpenMode::Untouched);
}

Result<Database> open_database_at_rest(const fs::path& path) {
  std::error_code ec;
  const fs::path wal = path.native() + "-wal";
  if (fs::symlink_status(wal, ec).type() == fs::file_type::regular && fs::file_size(wal, ec) > 0 && !ec)
    return open_database_for_reading(path);
  return open_database_untouched(path);
}

namespace {

// SQLite calling the file corrupt or not a database.
bool shows_damage(const Error& e) {
  const int code = sql::primary_code(e);
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

// Only a definite "not healthy" counts as damage. A quick check reads the whole file, so the
// second one runs only when the first could not give an answer. The first writes nothing, so that a
// damaged file is kept aside as found.
bool check_file(const fs::path& path, const BusySeams& seams) {
  auto first = quick_check_db(path, seams);
  bool damaged = first && !*first;
  bool healthy = first && *first;
  if (!first) {
    auto second = checkpoint_and_quick_check_db(path, seams);
    damaged = second && !*second;
    healthy = second && *second;
  }
  if (healthy) remember_clean_check(path);
  else forget_check(path);
  return damaged;
}

// The file and its companions aside, the marker and the line; false when nothing moved.
bool move_damaged_aside(const fs::path& path, const OpenOptions& options) {
  auto moved = backup_db_file(path, options.clock);
  if (!moved) return false;
  (void)write_auto_heal_marker(path.has_parent_path() ? path.parent_path() : fs::path("."), *moved, options.clock);
  std::string line = auto_heal_log_line(*moved);
  std::fwrite(line.data(), 1, line.size(), stderr);
  return moved->moved;
}

void check_and_heal(const fs::path& path, const OpenOptions& options, const BusySeams& seams) {
  if (check_file(path, seams)) (void)move_damaged_aside(path, options);
}

std::atomic<std::uint64_t> g_library_rows_version{0};
// A change waits on its own thread for the commit that publishes it.
thread_local bool t_library_rows_pending = false;
// The rowids of `tracks` that change, and whether the manual order did, until that commit.
constexpr std::size_t kRowLogCapacity = 1 << 15;
thread_local std::vector<std::int64_t> t_pending_track_rows;
thread_local bool t_pending_rows_overflow = false;
thread_local bool t_pending_order = false;

// What the commits published, newest last. An entry leaves at the front once the log is full; a reader from
// before the last one gone reads everything again.
struct RowLogEntry {
  std::uint64_t version = 0;
  std::int64_t rowid = 0; // kOrderRow: the manual order
};
constexpr std::int64_t kOrderRow = std::numeric_limits<std::int64_t>::min();
struct RowLog {
  std::mutex mutex;
  std::deque<RowLogEntry> entries;
  std::uint64_t complete_after = 0;
};
RowLog& row_log() {
  static RowLog log;
  return log;
}

void publish_pending_rows() {
  auto& log = row_log();
  std::lock_guard lock(log.mutex);
  // The entries go in before the version moves: a reader that sees the version finds them.
  const std::uint64_t version = g_library_rows_version.load() + 1;
  if (t_pending_rows_overflow) {
    log.entries.clear();
    log.complete_after = version;
  } else {
    for (const std::int64_t rowid : t_pending_track_rows) log.entries.push_back({.version = version, .rowid = rowid});
    if (t_pending_order) log.entries.push_back({.version = version, .rowid = kOrderRow});
    while (log.entries.size() > kRowLogCapacity) {
      log.complete_after = std::max(log.complete_after, log.entries.front().version);
      log.entries.pop_front();
    }
  }
  t_pending_track_rows.clear();
  t_pending_rows_overflow = false;
  t_pending_order = false;
  g_library_rows_version.fetch_add(1);
}

// Another file in the handle's place: every row counts as changed for the readers that follow the log.
void publish_every_row_changed() {
  auto& log = row_log();
  std::lock_guard lock(log.mutex);
  log.entries.clear();
  log.complete_after = g_library_rows_version.load() + 1;
  g_library_rows_version.fetch_add(1);
}

// Commits of library rows that began landing (the commit hook) and that ended (published, or rolled back): equal
// while no commit of this process is between landing where other connections read it and publishing its rows.
std::atomic<std::uint64_t> g_row_commits_begun{0};
std::atomic<std::uint64_t> g_row_commits_ended{0};
thread_local bool t_row_commit_begun = false;
std::atomic<const std::function<void()>*> g_commit_landed_seam{nullptr};

// A commit that fails and is tried again begins once.
int on_commit(void*) {
  if (t_library_rows_pending && !t_row_commit_begun) {
    t_row_commit_begun = true;
    g_row_commits_begun.fetch_add(1);
  }
  return 0;
}

void end_row_commit() {
  if (!t_row_commit_begun) return;
  t_row_commit_begun = false;
  g_row_commits_ended.fetch_add(1);
}

void on_rollback(void*) { end_row_commit(); }

// The rows a library page shows: the tracks and their manual order. The search memo follows the tracks.
void on_row_change(void* memo, int, const char* schema, const char* table, sqlite3_int64 rowid) {
  const bool tracks = std::strcmp(table, "tracks") == 0;
  if (!tracks && std::strcmp(table, "user_sort_order") != 0) return;
  if (!tracks) t_pending_order = true;
  else if (t_pending_track_rows.size() < kRowLogCapacity) t_pending_track_rows.push_back(rowid);
  else t_pending_rows_overflow = true;
  t_library_rows_pending = true;
  g_library_rows_version.fetch_add(1);
  if (tracks && memo != nullptr && std::strcmp(schema, "main") == 0) static_cast<SearchMemo*>(memo)->note_track_row(rowid);
}

} // namespace

struct WalFolder {
  std::string path;
  std::mutex mutex;
  std::condition_variable idle;
  bool running = false;
  ~WalFolder() {
    std::unique_lock lock(mutex);
    idle.wait(lock, [&] { return !running; });
  }
};

namespace {

// A checkpoint writes and syncs a thousand pages; inside the writer's commit it would hold the library that
// long. A connection of the folder's own does it on a thread of its own while the writer goes on (a passive
// checkpoint never blocks the writer). One at a time per file; without a thread, the writer folds as before.
void fold_log(WalFolder* folder, sqlite3* db, const char* name) {
  if (folder != nullptr) {
    {
      std::lock_guard lock(folder->mutex);
      if (folder->running) return;
      folder->running = true;
    }
    const auto started = spawn_detached_task("vornix-db-fold", [folder] {
      sqlite3* conn = nullptr;
      // A new connection learns that the file is in WAL mode from its first read.
      if (sqlite3_open_v2(folder->path.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
          sqlite3_exec(conn, "SELECT 1 FROM sqlite_master LIMIT 1", nullptr, nullptr, nullptr) == SQLITE_OK)
        (void)sqlite3_wal_checkpoint_v2(conn, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      sqlite3_close_v2(conn);
      std::lock_guard lock(folder->mutex);
      folder->running = false;
      folder->idle.notify_all();
    });
    if (started) return;
    std::lock_guard lock(folder->mutex);
    folder->running = false;
    folder->idle.notify_all();
  }
  (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

// Called once a commit is in the log, where every other connection reads it. Taking this hook ends
// SQLite's own automatic checkpoint, so it checkpoints as that one would (passive, at 1000 frames).
int on_wal_commit(void* folder, sqlite3* db, const char* name, int frames) {
  if (t_library_rows_pending) {
    if (const auto* seam = g_commit_landed_seam.load(); seam != nullptr && t_row_commit_begun) (*seam)();
    t_library_rows_pending = false;
    publish_pending_rows();
  }
  end_row_commit();
  if (frames >= 1000) fold_log(static_cast<WalFolder*>(folder), db, name);
  return SQLITE_OK;
}

Result<Database> open_connections_and_steps(const fs::path& path, const BusySeams& seams) {
  auto writer = TRY(open_sqlite_connection(path, sql::OpenMode::ReadWriteCreate, seams));
  // A new file keeps its free pages in a list it can give back in short turns (compact_library); the mode
  // can only be chosen while the file is still empty, before the log is switched on.
  if (TRY(writer.query_int64("PRAGMA page_count")) == 0) TRY(writer.execute_batch("PRAGMA auto_vacuum=INCREMENTAL;"));
  TRY(writer.execute_batch(kWriterPragmas));
  auto folder = std::make_shared<WalFolder>();
  folder->path = path.string();
  ::sqlite3_wal_hook(writer.raw(), on_wal_commit, folder.get());

  auto reader = TRY(open_sqlite_connection(path, sql::OpenMode::ReadOnly, seams));
  TRY(reader.execute_batch(kReaderPragmas));

  Database db{
      .path = path, .writer = std::move(writer), .reader = std::move(reader), .interner = {}, .folder = std::move(folder)};
  ::sqlite3_update_hook(db.writer.raw(), on_row_change, db.search_memo.get());
  // Only a commit into the write-ahead log ends at the hook that publishes it.
  if (TRY(db.writer.query_text("PRAGMA journal_mode")) == "wal") {
    ::sqlite3_commit_hook(db.writer.raw(), on_commit, nullptr);
    ::sqlite3_rollback_hook(db.writer.raw(), on_rollback, nullptr);
  }
  TRY(run_schema_steps(db.writer));
  return db;
}

} // namespace

std::uint64_t library_rows_version() { return g_library_rows_version.load(); }

Result<std::optional<SettledRead>> begin_settled_read(sql::Connection& reader) {
  if (!reader.autocommit()) return std::optional<SettledRead>{};
  // A commit lands and is published within moments; a few tries wait that long, then the reader goes without.
  constexpr int kTries = 12;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    if (attempt > 0) {
      if (attempt < 4) std::this_thread::yield();
      else std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    const std::uint64_t ended = g_row_commits_ended.load();
    const std::uint64_t version = g_library_rows_version.load();
    auto tx = TRY(sql::Transaction::begin(reader));
    // The first read fixes what the transaction sees.
    TRY(reader.query_int64("PRAGMA schema_version"));
    // No commit was under way from before the version was read until now: the snapshot holds exactly the commits
    // that version counts.
    if (g_row_commits_begun.load() == ended)
      return std::optional<SettledRead>(SettledRead{.tx = std::move(tx), .version = version});
  }
  return std::optional<SettledRead>{};
}

void set_commit_landed_seam(const std::function<void()>* seam) { g_commit_landed_seam.store(seam); }

LibraryRowChanges library_rows_changed_since(std::uint64_t since) {
  auto& log = row_log();
  std::lock_guard lock(log.mutex);
  LibraryRowChanges out{.version = g_library_rows_version.load(), .complete = since >= log.complete_after};
  if (!out.complete) return out;
  // Versions grow along the log: the entries after `since` are its tail.
  auto it = std::partition_point(log.entries.begin(), log.entries.end(),
                                 [&](const RowLogEntry& e) { return e.version <= since; });
  for (; it != log.entries.end(); ++it) {
    if (it->rowid == kOrderRow) out.order_changed = true;
    else out.track_rowids.push_back(it->rowid);
  }
  std::sort(out.track_rowids.begin(), out.track_rowids.end());
  out.track_rowids.erase(std::unique(out.track_rowids.begin(), out.track_rowids.end()), out.track_rowids.end());
  return out;
}

Result<Database> open_database(const fs::path& path, const OpenOptions& options) {
  const BusySeams seams{.clock = options.clock};
  if (path.has_parent_path()) {
    std::error_code ec;
    make_private_directories(path.parent_path(), ec);
    if (ec) return fail(Error::from_code(ec));
  }

  const bool regular = is_regular_file_no_follow(path);
  const bool checked = regular && !options.check_beside && whole_file_check_due(path);
  if (checked) check_and_heal(path, options, seams);
  auto db = open_connections_and_steps(path, seams);
  // Damage that appeared since the last clean check without changing the file's stamp (a bad
  // sector) surfaces in the steps: check now and heal as a first open would.
  if (!db && regular && !checked && shows_damage(db.error())) {
    forget_check(path);
    check_and_heal(path, options, seams);
    return open_connections_and_steps(path, seams);
  }
  return db;
}

bool library_file_damaged(const fs::path& path, const OpenOptions& options) {
  if (!is_regular_file_no_follow(path)) return false;
  return check_file(path, BusySeams{.clock = options.clock});
}

Status quarantine_open_library(Database& db, const OpenOptions& options) {
  const fs::path path = db.path;
  // The file is moved with no connection of this handle left on it, as at an open; the handle's end waits
  // for a fold of the log under way.
  { Database closing = std::exchange(db, Database{.path = path}); }
  (void)move_damaged_aside(path, options);
  db = TRY(open_connections_and_steps(path, BusySeams{.clock = options.clock}));
  publish_every_row_changed();
  return {};
}

} // namespace vornix
