/*
 * Turns a reference, be it an issued handle, an app URI or a plain path, into the path text of a
 * file, and holds the hook that says which tracks a locked vault hides. resolve_file_reference
 * picks the route by prefix: handles and plain paths go to the path guard, URIs to
 * resolve_vornix_uri. Track links are read from the database and put to the vault filter before
 * their paths are used; data links are matched against the data folders instead. vault_filter_for
 * works on a database its caller has already locked, while current_vault_filter takes that lock
 * itself.
 */
#include "vornix/shell/references.hpp"
#include "vornix/base/text.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vornix/base/file_ops.hpp"
#include "vornix/core/app_link.hpp"
#include "vornix/db/stats_store.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/db/track_visibility.hpp"

namespace vornix {
namespace fs = std::filesystem;

namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Whole components: `path` is `root` or lies below it.
bool is_within(const fs::path& root, const fs::path& path) {
  // Comparing components rather than text keeps "/database/a" out of the root "/data", while
  // "/data/a" is inside. Nothing is resolved here, so both paths must already be canonical.
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break; // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// Links are followed: where a linked file really lies is judged against the root afterwards.
bool is_plain_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

void replace_all(std::string& s, char from, char to) { std::replace(s.begin(), s.end(), from, to); }

Result<std::string> resolve_data_link(AppState& state, std::string relative) {
  replace_all(relative, '\\', '/');
  // Runs after backslashes became slashes. It refuses two dots in a row wherever they stand, so a
  // name such as "a..b.txt" is refused too.
  if (relative.find("..") != std::string::npos) return fail(std::string(kBadRelativePath));
  // A leading slash would make the path absolute, and joining it would discard the root. Text of
  // slashes alone becomes empty, and the join then names the root folder, which is no plain file.
  relative.erase(0, relative.find_first_not_of('/'));

  // Holds the failure of the last root tried: a file refused under the first root is reported as
  // missing if the second has none.
  Error pending("No existe");
  for (const auto& root : {state.data_dir, active_data_dir(state)}) {
    const auto joined = root / relative;
    if (!is_plain_file(joined)) {
      pending = Error(fmt::format("No existe: {}", path_to_text(joined)));
      continue;
    }
    std::error_code ec;
    // Both sides are made canonical before they are compared, so a link inside the root that leads
    // elsewhere is judged by its target.
    const auto canonical_root = fs::canonical(root, ec);
    if (ec) {
      pending = Error(system_error_text(ec));
      continue;
    }
    const auto canonical = fs::canonical(joined, ec);
    if (ec) {
      pending = Error(system_error_text(ec));
      continue;
    }
    if (is_within(canonical_root, canonical)) return path_to_text(canonical);
    pending = Error(std::string(kOutsideDataDir));
  }
  return fail(std::move(pending));
}

} // namespace

std::string path_guard_error_text(const PathGuardError& error) { return error.text(); }

Result<std::string> resolve_vornix_uri(AppState& state, std::string_view reference) {
  auto link = parse_vornix_uri(reference);
  if (!link) return fail(std::string(link.error().text()));
  const auto& raw = link->raw;
  switch (link->route) {
  case AppRoute::Track:
  case AppRoute::TrackCover: {
    const auto& id = *link->argument;
    // Held until this case returns, so the row and the vault's answer come from the same locked
    // database.
    auto db = lock_db(state.db);
    if (!db) return fail(std::string(kPoisonedLock));
    auto track = get_track_by_id(**db, id);
    if (!track) return fail(track.error().to_string());
    // A track the locked vault hides is one the library does not hold: its file and cover are named by no link.
    if (*track) {
      // A null filter hides nothing. A hidden track is reset to empty and so gives the same answer
      // as an unknown id.
      const auto vault = TRY(vault_filter_for(state, **db));
      if (vault && !TRY(list_hidden_among(**db, *vault, std::span(&(*track)->id, 1))).empty()) track->reset();
    }
    if (!*track) return fail(fmt::format("Pista no encontrada: {}", id));
    if (link->route == AppRoute::Track) {
      // Best effort: if the guard cannot be locked or refuses the file, the path is still
      // returned. The database lock is already held here, which sets the order of the two locks.
      if (auto guard = state.path_guard.lock()) (void)guard_register_file(**guard, id, (*track)->file_path);
      return (*track)->file_path;
    }
    const auto& cover = (*track)->cover_path;
    if (!cover || trim_ascii_space(*cover).empty()) return fail(fmt::format("Sin portada para pista: {}", id));
    std::error_code ec;
    (void)fs::status(*cover, ec);
    if (ec || !fs::exists(*cover, ec)) return fail(fmt::format("Portada no existe: {}", id));
    return *cover;
  }
  case AppRoute::Playlist:
  case AppRoute::Album:
  case AppRoute::Artist:
    return fail(fmt::format("URI no soportada para archivos: {}", raw));
  case AppRoute::Data:
    return resolve_data_link(state, *link->argument);
  case AppRoute::Library:
  case AppRoute::Unrecognised:
    break;
  }
  return fail(fmt::format("URI no resoluble: {}", raw));
}

Result<std::string> resolve_file_reference(AppState& state, std::string_view text) {
  const auto t = trim_ascii_space(text);
  if (t.empty()) return fail(std::string(kEmptyReference));
  // The match is case-sensitive and comes first: "fh_1" is looked up as a handle, never as a file
  // of that name.
  if (starts_with(t, "fh_") || starts_with(t, "trk_")) {
    auto guard = state.path_guard.lock();
    if (!guard) return fail(std::string(kPoisonedLock));
    auto path = guard_resolve_handle(**guard, t);
    if (!path) return fail(path_guard_error_text(path.error()));
    return path->native(); // the file's exact name: a handle may stand for one that is not UTF-8
  }
  // Must come before the guard is locked below, because the track route locks the same guard
  // itself.
  if (starts_with(t, kAppScheme)) return resolve_vornix_uri(state, t);
  auto guard = state.path_guard.lock();
  if (!guard) return fail(std::string(kPoisonedLock));
  auto path = check_frontend_path(**guard, t);
  if (!path) return fail(path_guard_error_text(path.error()));
  return path_to_text(*path);
}

namespace {

Guarded<VaultFilterSource>& vault_filter_source() {
  static Guarded<VaultFilterSource> source;
  return source;
}

} // namespace

void set_vault_filter_source(VaultFilterSource source) {
  if (auto slot = vault_filter_source().lock()) **slot = std::move(source);
}

Result<std::shared_ptr<const TrackFilter>> vault_filter_for(AppState& state, Database& locked_db) {
  VaultFilterSource source;
  // The source is copied under the lock and called after its release, so it may run long without
  // holding up a registration.
  if (auto slot = vault_filter_source().lock()) source = **slot;
  // The vault hides nothing until it exists.
  if (!source) return std::shared_ptr<const TrackFilter>{};
  return source(state, locked_db);
}

// For callers that do not hold the database lock; one that does calls vault_filter_for with its
// own handle.
Result<std::shared_ptr<const TrackFilter>> current_vault_filter(AppState& state) {
  auto db = lock_db(state.db);
  if (!db) return fail(std::string(kPoisonedLock));
  return vault_filter_for(state, **db);
}

} // namespace vornix
