// The library's roots: the music folder beside the folders kept in the library, and the watcher set from them.

#include "vornix/sentinel/library_roots.hpp"

#include <algorithm>
#include <string>

#include "vornix/db/database.hpp"
#include "vornix/db/watched_roots.hpp"
#include "vornix/shell/app_state.hpp"

namespace fs = std::filesystem;

namespace vornix {

// A music folder that cannot be read or is empty only leaves out.music unset, while a failure to
// lock the database or list the kept folders fails the whole read. The kept paths go out as
// stored; set_library_watch_roots normalises them.
Result<LibraryRoots> read_library_roots(AppState& state) {
  LibraryRoots out;
  if (auto music = music_root(state); music && !music->empty()) out.music = normal_folder_path(*music);
  auto db = TRY_CTX("leer las carpetas vigiladas", lock_db(state.db));
  for (auto& p : TRY_CTX("leer las carpetas vigiladas", list_watched_roots(*db))) out.given.emplace_back(std::move(p));
  return out;
}

// The version returned can be given to wait_watch_roots_followed to learn when the watcher has
// caught up.
Result<std::uint64_t> follow_library_roots(AppState& state, const LibraryRootsOptions& options) {
  const LibraryRoots roots = TRY(read_library_roots(state));
  return set_library_watch_roots(roots, options);
}

Result<std::uint64_t> watch_library_folder(AppState& state, const fs::path& folder) {
  const fs::path f = normal_folder_path(folder);
  auto music = music_root(state);
  // read_library_roots adds the music folder by itself, so it is not stored a second time among
  // the kept folders.
  if (!music || normal_folder_path(*music) != f) {
    auto db = TRY_CTX("guardar la carpeta vigilada", lock_db(state.db));
    TRY_CTX("guardar la carpeta vigilada", add_watched_root(*db, f.native()));
  }
  // What the page or a profile set meanwhile stays: only this folder is new.
  return follow_library_roots(state, {.keep_others = true});
}

Result<std::uint64_t> keep_library_roots(AppState& state, const std::vector<fs::path>& folders) {
  std::optional<fs::path> music;
  if (auto m = music_root(state); m && !m->empty()) music = normal_folder_path(*m);
  std::vector<std::string> kept;
  for (const auto& given : folders) {
    const fs::path f = normal_folder_path(given);
    // Compared after normalising, so "/m/a/" and "/m/a" make one entry.
    if (f.empty() || f == music || std::ranges::find(kept, f.native()) != kept.end()) continue;
    kept.push_back(f.native());
  }
  {
    // The guard has to end with this block: follow_library_roots locks the same database again
    // through read_library_roots.
    auto db = TRY_CTX("guardar las carpetas vigiladas", lock_db(state.db));
    TRY_CTX("guardar las carpetas vigiladas", replace_watched_roots(*db, kept));
  }
  return follow_library_roots(state);
}

} // namespace vornix
