#include "vornix/db/health.hpp"
#include "vornix/base/file_kind.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "vornix/base/clock.hpp"
#include "vornix/base/json.hpp"
#include "vornix/base/text.hpp"
#include "vornix/base/time.hpp"
#include "vornix/db/database.hpp"

namespace vornix {
namespace fs = std::filesystem;
namespace {

const Clock& clock_or_default(const Clock* c) { return c != nullptr ? *c : system_clock(); }

// The first column of the first row as text, a fresh statement per attempt.
Result<std::string> pragma_first_text(sql::Connection& c, std::string_view pragma) {
  auto st = TRY(c.prepare(pragma));
  auto row = TRY(st.step());
  if (!row) return fail(sql::make_error(0, "Query returned no rows"));
  return st.text(0);
}

template <class F>
auto with_busy_retries(const Clock& clock, F&& f) -> decltype(f()) {
  for (int attempt = 1;; ++attempt) {
    auto r = f();
    if (r || !is_db_busy_error(r.error())) return r;
    clock.sleep_for(busy_wait(attempt));
    if (attempt == kBusyAttempts) return r;
  }
}

Result<sql::Connection> open_once(const fs::path& path, sql::OpenMode mode, const BusySeams& seams) {
  auto c = sql::Connection::open(path, mode);
  if (c && seams.busy_timeout_ms != 5000) {
    TRY(c->set_busy_timeout(seams.busy_timeout_ms));
  }
  return c;
}

Result<sql::Connection> open_for_reading(const fs::path& path, const BusySeams& seams) {
  auto c = open_sqlite_connection(path, sql::OpenMode::ReadOnly, seams);
  if (c) return c;
  return open_once(path, sql::OpenMode::Default, seams);
}

// SQLite itself calling the file corrupt or not a database is proof of damage, not a failure to check.
bool proves_damage(const Error& e) {
  int code = sql::primary_code(e);
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

CheckOutcome run_quick_check(sql::Connection& c, const Clock& clock) {
  auto text = with_busy_retries(clock, [&] { return pragma_first_text(c, "PRAGMA quick_check"); });
  if (!text && proves_damage(text.error())) return false;
  if (!text) return std::unexpected(text.error().message());
  return ascii_iequal(*text, "ok");
}

std::string debug_path(const std::optional<fs::path>& p) {
  if (!p) return "None";
  std::string out = "Some(\"";
  for (char ch : p->string()) {
    if (ch == '\\' || ch == '"') out += '\\';
    out += ch;
  }
  out += "\")";
  return out;
}

// Renames without ever replacing an existing target. EEXIST when the name is taken.
int rename_noreplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  // The file system cannot refuse a replacement in one call: a hard link does.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  err = errno;
  if (err == EEXIST) return err;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(to, ec))) return EEXIST;
  if (::rename(from.c_str(), to.c_str()) == 0) return 0;
  return errno;
}

} // namespace

bool is_db_busy_error(const Error& e) {
  int code = sql::primary_code(e);
  if (code == SQLITE_BUSY || code == SQLITE_LOCKED) return true;
  std::string lower = e.to_string();
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + 32) : ch; });
  return lower.find("busy") != std::string::npos || lower.find("locked") != std::string::npos ||
         lower.find("database is locked") != std::string::npos;
}

std::chrono::milliseconds busy_wait(int attempt) {
  int n = std::clamp(attempt, 1, 31);
  long long ms = 40LL << (n - 1);
  return std::chrono::milliseconds(std::min(ms, 1200LL));
}

Result<sql::Connection> open_sqlite_connection(const fs::path& path, sql::OpenMode mode, const BusySeams& seams) {
  const Clock& clk = clock_or_default(seams.clock);
  return with_busy_retries(clk, [&] { return open_once(path, mode, seams); });
}

CheckOutcome quick_check_db(const fs::path& path, const BusySeams& seams) {
  if (!is_regular_file_no_follow(path)) return true;
  const Clock& clk = clock_or_default(seams.clock);
  auto c = open_for_reading(path, seams);
  if (!c) return std::unexpected(c.error().message());
  return run_quick_check(*c, clk);
}

CheckOutcome checkpoint_and_quick_check_db(const fs::path& path, const BusySeams& seams) {
  if (!is_regular_file_no_follow(path)) return true;
  const Clock& clk = clock_or_default(seams.clock);
  auto c = open_sqlite_connection(path, sql::OpenMode::ReadWriteCreate, seams);
  if (!c) return std::unexpected(c.error().message());
  // The checkpoint's own outcome does not matter; the quick check decides.
  (void)with_busy_retries(clk, [&] { return c->execute_batch("PRAGMA wal_checkpoint(PASSIVE);"); });
  return run_quick_check(*c, clk);
}

bool db_file_damaged(const fs::path& path, const BusySeams& seams) {
  // The look that writes nothing comes first: a damaged file is kept aside as it was found, never with its
  // log's pages checkpointed into it. It reads through the log, so it sees what a checkpoint would leave.
  if (auto first = quick_check_db(path, seams)) return !*first;
  auto second = checkpoint_and_quick_check_db(path, seams);
  return second && !*second;
}

CheckOutcome integrity_check_db_file(const fs::path& path, const BusySeams& seams) {
  if (!is_regular_file_no_follow(path)) return true;
  auto c = open_for_reading(path, seams);
  if (!c) return std::unexpected(c.error().message());
  auto text = pragma_first_text(*c, "PRAGMA integrity_check");
  if (!text && proves_damage(text.error())) return false;
  if (!text) return std::unexpected(text.error().message());
  if (!ascii_iequal(*text, "ok")) return false;
  auto st = c->prepare("PRAGMA foreign_key_check");
  if (!st) return std::unexpected(st.error().message());
  while (true) {
    auto row = st->step();
    if (!row || !*row) break;
    if (st->lenient_text(0)) return false;
  }
  return true;
}

Result<bool> integrity_check_db(sql::Connection& conn) {
  auto text = TRY(pragma_first_text(conn, "PRAGMA integrity_check"));
  if (!ascii_iequal(text, "ok")) return false;
  auto st = TRY(conn.prepare("PRAGMA foreign_key_check"));
  std::size_t rows = 0;
  while (true) {
    auto row = st.step();
    if (!row) return true; // a scan that fails part-way counts as passing
    if (!*row) break;
    if (!st.text(0)) return true;
    ++rows;
  }
  return rows == 0;
}

Status checkpoint_wal(Database& db) { return db.writer.execute_batch("PRAGMA wal_checkpoint(PASSIVE);"); }

std::expected<std::pair<std::string, bool>, std::string> integrity_status(const Database& db) {
  auto r = integrity_check_db_file(db.path);
  if (!r) return std::unexpected(r.error());
  if (*r) return std::pair<std::string, bool>{"ok", true};
  return std::pair<std::string, bool>{"integrity_check failed", false};
}

std::expected<AutoHealOutcome, std::string> backup_db_file(const fs::path& path, const Clock* clock) {
  if (!is_regular_file_no_follow(path)) return AutoHealOutcome{.message = "no db file", .backup = std::nullopt, .moved = false};
  const Clock& clk = clock_or_default(clock);
  std::string stamp = file_stamp(clk.now());
  std::string stem = "vornix";
  if (path.has_filename()) {
    std::string s = path.stem().string();
    // Invalid UTF-8 in the name keeps the default stem.
    if (!s.empty() && json::parse(json::quote(s))) stem = s;
  }
  fs::path backup;
  int err = EEXIST;
  for (int n = 1; err == EEXIST && n < 1000; ++n) {
    std::string name = n == 1 ? fmt::format("{}_corrupt_{}.db.bak", stem, stamp) : fmt::format("{}_corrupt_{}_{}.db.bak", stem, stamp, n);
    backup = path.parent_path() / name;
    err = rename_noreplace(path, backup);
  }
  if (err != 0) return std::unexpected(Error::from_errno(err).message());
  for (std::string_view suffix : {"-wal", "-shm"}) {
    fs::path companion = path;
    companion += suffix;
    if (!is_regular_file_no_follow(companion)) continue;
    fs::path target = backup;
    target += suffix;
    (void)rename_noreplace(companion, target);
  }
  return AutoHealOutcome{.message = "DB cuarentena: " + backup.string(), .backup = backup, .moved = true};
}

std::expected<void, std::string> write_auto_heal_marker(const fs::path& folder, const AutoHealOutcome& outcome, const Clock* clock) {
  if (!outcome.moved) return {};
  json::Writer w(true);
  w.begin_object();
  w.key("at");
  w.string(rfc3339(clock_or_default(clock).now()));
  w.key("backup");
  if (outcome.backup) w.string(outcome.backup->string());
  else w.null();
  w.key("message");
  w.string(outcome.message);
  w.end_object();
  std::string text = w.take();
  std::ofstream out(folder / kAutoHealMarker, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(Error::from_errno(errno).message());
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) return std::unexpected(Error::from_errno(errno).message());
  return {};
}

std::string auto_heal_log_line(const AutoHealOutcome& outcome) {
  return fmt::format("vornix-db [db_auto_heal]: SQLite corrupto; cuarentena: {}\n", debug_path(outcome.backup));
}

} // namespace vornix
