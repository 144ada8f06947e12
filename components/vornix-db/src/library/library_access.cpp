/*
 * Answers questions about the library by running one database call each and handing back either a
 * value or an error text. Most methods pass a lambda through with_db, which takes the lock, runs
 * it and flattens both kinds of failure into a string. The integrity check goes another way: it
 * works from the stored file path, which has a mutex of its own, and not through with_db.
 */
#include "vornix/db/library_access.hpp"

#include <mutex>

#include "vornix/db/health.hpp"
#include "vornix/db/track_store.hpp"

namespace vornix {
namespace {

// Runs f on the locked handle; a lock failure or an error comes back as its text.
template <class F>
auto with_db(const SharedDatabase& shared, F&& f) -> std::expected<typename std::invoke_result_t<F, Database&>::value_type, std::string> {
  // The guard is a named local, so the lock lasts until the value has been moved out. What f
  // returns must not point into the database, since the caller uses it after the lock is gone.
  auto guard = lock_db(shared);
  if (!guard) return std::unexpected(guard.error().to_string());
  auto r = f(**guard);
  if (!r) return std::unexpected(r.error().to_string());
  return std::move(*r);
}

} // namespace

std::filesystem::path LibraryAccess::database_path() const {
  // The path is copied out under the shared lock, so a later set_database_path cannot change what
  // the caller holds.
  std::shared_lock lock(path_mutex_);
  return path_;
}

void LibraryAccess::set_database_path(std::filesystem::path path) {
  std::unique_lock lock(path_mutex_);
  path_ = std::move(path);
}

LibraryAccess::Outcome<std::pair<std::string, bool>> LibraryAccess::check_integrity() const {
  auto outcome = integrity_check_db_file(database_path());
  if (!outcome) return std::unexpected(outcome.error());
  // A check that ran and found damage is still a value, with false in it; the error side is kept
  // for a check that gave no verdict.
  if (*outcome) return std::pair<std::string, bool>{"ok", true};
  return std::pair<std::string, bool>{"integrity_check failed", false};
}

LibraryAccess::Outcome<std::string> LibraryAccess::query_single_text(std::string_view sql) const {
  return with_db(db_, [&](Database& db) -> Result<std::string> {
    auto st = TRY(db.reader.prepare(sql));
    // Refused before the first step, because nothing here binds values and SQLite would quietly
    // read an unbound parameter as NULL.
    if (st.parameter_count() != 0) return fail("la consulta no admite parámetros");
    auto row = TRY(st.step());
    if (!row) return fail("Query returned no rows");
    // Only the first column of the first row is read; further rows are never stepped to.
    return st.text(0);
  });
}

LibraryAccess::Outcome<std::uint64_t> LibraryAccess::track_count() const {
  return with_db(db_, [](Database& db) { return count_tracks(db); });
}

LibraryAccess::Outcome<std::optional<Track>> LibraryAccess::track_by_id(std::string_view id) const {
  return with_db(db_, [&](Database& db) { return get_track_by_id(db, id); });
}

LibraryAccess::Outcome<ListenStats> LibraryAccess::listen_aggregates(const TrackFilter* filter) const {
  return with_db(db_, [&](Database& db) { return compute_listen_aggregates(db, filter); });
}

LibraryAccess::Outcome<IdentityStats> LibraryAccess::listen_stats(const TrackFilter* filter) const {
  return with_db(db_, [&](Database& db) { return compute_listen_stats(db, filter); });
}

LibraryAccess::Outcome<ListenWeights> LibraryAccess::listening_profile(const TrackFilter* filter) const {
  return with_db(db_, [&](Database& db) { return list_listen_weights(db, filter); });
}

} // namespace vornix
