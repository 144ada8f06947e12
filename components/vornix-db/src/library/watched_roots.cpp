/*
 * Keeps the list of watched paths with the time each was added, reading and writing through the
 * writer connection. Adding a path leaves an existing entry alone, while replacing rewrites the
 * whole list in one transaction and carries over the times of the paths that stay.
 */
#include "vornix/db/watched_roots.hpp"

#include <algorithm>
#include <utility>

#include "vornix/base/clock.hpp"
#include "vornix/base/time.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/sql.hpp"

namespace vornix {
namespace {

// A path already in the table keeps its row and time, and the call still succeeds. A path given
// twice to replace_watched_roots therefore ends up as one row.
Status insert_root(sql::Connection& w, std::string_view path, const std::string& now) {
  TRY(w.execute("INSERT INTO watched_roots (path, added_at) VALUES (?1, ?2) ON CONFLICT(path) DO NOTHING", path, now));
  return {};
}

} // namespace

Result<std::vector<std::string>> list_watched_roots(Database& db) {
  auto st = TRY(db.writer.prepare("SELECT path FROM watched_roots ORDER BY rowid"));
  std::vector<std::string> out;
  while (TRY(st.step())) out.push_back(TRY(st.exact_text(0)));
  return out;
}

Status add_watched_root(Database& db, std::string_view path) {
  return insert_root(db.writer, path, rfc3339(system_clock().now()));
}

Status replace_watched_roots(Database& db, std::span<const std::string> paths) {
  // Immediate takes the write lock before the old rows are read, so no other connection can change
  // the list between that read and the rewrite.
  auto tx = TRY(sql::Transaction::begin(db.writer, sql::TxMode::Immediate));
  // The kept ones keep the time they were first given.
  auto kept = TRY(db.writer.prepare("SELECT path, added_at FROM watched_roots"));
  std::vector<std::pair<std::string, std::string>> before;
  while (TRY(kept.step())) before.emplace_back(TRY(kept.exact_text(0)), TRY(kept.text(1)));
  TRY(db.writer.execute("DELETE FROM watched_roots"));
  const std::string now = rfc3339(system_clock().now());
  for (const auto& p : paths) {
    // The paths are compared as exact text; a different spelling counts as new and gets the
    // current time.
    const auto found = std::ranges::find(before, p, &std::pair<std::string, std::string>::first);
    TRY(insert_root(db.writer, p, found == before.end() ? now : found->second));
  }
  return tx.commit();
}

} // namespace vornix
