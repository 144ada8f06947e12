/*
 * Frees disk space in the data folder by deleting cover pictures no track refers to and files in
 * the aged cache folders that have passed the age limit. The covers pass reads the references from
 * the library first, then walks the folder and removes what is not among them. The second pass
 * goes by modification time alone. Both list files without following links, and the result counts
 * the entries really removed.
 */
#include "vornix/sentinel/cache_flush.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>

#include "upkeep_internal.hpp"
#include "vornix/base/file_kind.hpp"
#include "vornix/config/pictures.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/library_reader.hpp"
#include "vornix/db/track_store.hpp"

namespace vornix {
namespace fs = std::filesystem;

namespace {

// The absolute, lexically normal path a stored cover reference names.
fs::path cover_reference_path(const fs::path& data_dir, std::string_view stored) {
  std::string text(stored);
  const auto prefix = kDataUriPrefix.substr(0, kDataUriPrefix.size() - 1); // "vornix://data"
  if (text.starts_with(prefix) && text.size() > prefix.size() && (text[prefix.size()] == '/' || text[prefix.size()] == '\\'))
    text = text.substr(prefix.size() + 1);
  std::replace(text.begin(), text.end(), '\\', '/');
  fs::path p(text);
  if (p.is_relative()) p = data_dir / p;
  return p.lexically_normal();
}

// The entry's own modification time: a link's, not its target's.
std::optional<std::chrono::system_clock::time_point> own_mtime(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return std::chrono::system_clock::time_point{std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds{st.st_mtim.tv_sec} + std::chrono::nanoseconds{st.st_mtim.tv_nsec})};
}

bool remove_entry(const fs::path& p) {
  std::error_code ec;
  // False also for an entry already gone, so it is not counted.
  return fs::remove(p, ec) && !ec;
}

} // namespace

std::vector<fs::path> collect_files_recursive(const fs::path& folder) {
  std::vector<fs::path> out;
  std::vector<fs::path> pending{folder};
  while (!pending.empty()) {
    const fs::path dir = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    std::vector<fs::path> subfolders;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      // A separate error code, so an entry whose type cannot be read is skipped without ending the
      // listing.
      std::error_code tec;
      const auto type = it->symlink_status(tec).type();
      if (tec) continue;
      // A link to a folder is listed as an entry and never entered, so the walk stays inside the
      // folder and cannot loop.
      if (type == fs::file_type::directory) subfolders.push_back(it->path());
      else if (type == fs::file_type::regular || type == fs::file_type::symlink) out.push_back(it->path());
    }
    // Depth-first in listing order.
    pending.insert(pending.end(), subfolders.rbegin(), subfolders.rend());
  }
  return out;
}

Result<std::uint32_t> flush_sentinel_cache(const fs::path& data_dir, Database& db, const Clock& clock) {
  LibraryReader held(db);
  return flush_sentinel_cache(data_dir, held, clock);
}

Result<std::uint32_t> flush_sentinel_cache(const fs::path& data_dir, LibraryReader& library, const Clock& clock) {
  std::uint32_t removed = 0;
  const fs::path covers = data_dir / "covers";
  if (is_directory_no_follow(covers)) {
    // A cover written since the references were read is kept: its track may not be stored yet.
    const auto read_at = std::chrono::system_clock::now();
    auto tracks = library.read([](Database& d) { return list_library_tracks(d); });
    // Stops before any deletion: with no references read, every older cover would look unused.
    if (!tracks) return fail(tracks.error().to_string());
    std::unordered_set<std::string> kept;
    for (const auto& t : *tracks)
      if (t.cover_path && !t.cover_path->empty()) kept.insert(cover_reference_path(data_dir, *t.cover_path).native());
    tracks->clear();
    for (const auto& file : collect_files_recursive(covers)) {
      if (kept.contains(file.lexically_normal().native())) continue;
      // A cover whose time cannot be read is kept as well.
      if (const auto written = own_mtime(file); !written || *written >= read_at) continue;
      if (remove_entry(file)) ++removed;
    }
  }

  const auto now = clock.now();
  const auto epoch = std::chrono::system_clock::time_point{};
  // A clock closer to the epoch than the age limit gives the epoch itself, not a cutoff before it.
  const auto cutoff = now - epoch < kCacheAgeLimit ? epoch : now - kCacheAgeLimit;
  for (const char* name : kAgedCacheFolders) {
    const fs::path folder = data_dir / name;
    if (!is_directory_no_follow(folder)) continue;
    for (const auto& file : collect_files_recursive(folder)) {
      auto mtime = own_mtime(file);
      if (mtime && *mtime < cutoff && remove_entry(file)) ++removed;
    }
  }
  return removed;
}

} // namespace vornix
