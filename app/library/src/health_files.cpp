/*
 * Finds library files that have moved and corrects the rows that name them, and removes the files
 * of a deleted track. Relinking carries stored paths from an old root to a new one, while
 * verification and reconciliation share one search that tries the stored place, then the
 * template's place, then a match by title. File checks in these searches go through a probe, the
 * real file system when none is given. Removal works on canonical paths and gives up a file only
 * when it lies under the root and no other row or profile names it.
 */
#include "vornix/library/health_files.hpp"
#include "vornix/library/organize.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <system_error>

#include <fmt/format.h>

#include "vornix/base/audio_types.hpp"
#include "vornix/base/text.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/health.hpp"
#include "vornix/db/track_listings.hpp"
#include "vornix/db/track_store.hpp"

namespace vornix {
namespace fs = std::filesystem;
namespace {

// The product folder searched in stored paths when they do not lie under the old root.
constexpr std::string_view kProductSegment = "/vornix/";
constexpr std::string_view kDefaultExtension = "opus";

const FileStatusProbe& probe_or_system(const FileStatusProbe* probe) {
  static const SystemFileStatus system;
  return probe != nullptr ? *probe : system;
}

bool exists(const FileStatusProbe& probe, const fs::path& p) { return !p.empty() && probe.target(p).has_value(); }

// Folders and links do not count, nor does a path the probe has no answer for; exists() above asks
// about the link's target instead.
bool is_file(const FileStatusProbe& probe, const fs::path& p) {
  if (p.empty()) return false;
  auto kind = probe.entry(p);
  return kind && *kind != EntryKind::Directory && *kind != EntryKind::Symlink;
}

bool is_folder(const FileStatusProbe& probe, const fs::path& p) {
  auto kind = probe.target(p);
  return kind && *kind == EntryKind::Directory;
}

std::string path_text(const fs::path& p) { return utf8_lossy(p.native(), Utf8Replace::EachByte); }

// An old root that is gone cannot be resolved and is then compared as it was given.
fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? p : c;
}

// The part of `path` after `root`, compared by whole components; nothing when it does not lie under it.
std::optional<fs::path> relative_under(const fs::path& root, const fs::path& path) {
  if (root.empty()) return std::nullopt;
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    // "/music/" iterates as "/", "music" and an empty part, which would match no name in
    // "/music/a.opus". Whole parts are compared, so "/music" does not cover "/music2/a.opus".
    if (r->empty() && std::next(r) == root.end()) break; // a trailing separator
    if (p == path.end() || *r != *p) return std::nullopt;
  }
  fs::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  return rest;
}

bool is_audio_extension(std::string_view ext) { return is_playable_audio_extension(ascii_lower(ext)); }

// The extension of a stored file name as the template gets it: "opus" without one.
std::string recorded_extension(const fs::path& file) {
  const std::string name = file.filename().string();
  const auto dot = name.rfind('.');
  // A leading dot starts a hidden name and not an extension: ".mp3" gets the default, "a.b.flac"
  // gives "flac".
  if (dot == std::string::npos || dot == 0 || name == "..") return std::string(kDefaultExtension);
  std::string ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return std::string(kDefaultExtension);
  return ext;
}

std::uint64_t count_missing_after(Database& db) {
  auto missing = list_missing_tracks(db);
  return missing ? missing->size() : 0;
}

} // namespace

// The template is moved into the returned function, which can so outlive the caller's string.
OrganizePlacement organize_placement(std::string organize_template) {
  return [tmpl = std::move(organize_template)](const Track& t, std::string_view ext) {
    return render_organize_template(tmpl, t, ext);
  };
}

bool path_lies_under(const fs::path& root, const fs::path& path) { return relative_under(root, path).has_value(); }

// Goes through the rows whose file is not at its stored path and tries the same relative path
// under the new root. A row is rewritten only when a file is really there; otherwise it is counted
// as still missing and left as it was. Rows whose file is in place are in neither count.
Result<RelinkReport> relink_library_paths(Database& db, const fs::path& old_root_in, const fs::path& new_root_in,
                                          const FileStatusProbe* probe_in) {
  const auto& probe = probe_or_system(probe_in);
  const fs::path old_root = canonical_or_same(old_root_in);
  const fs::path new_root = canonical_or_same(new_root_in);
  if (!exists(probe, new_root)) return fail(std::string(kNewRootMissing));
  auto tracks = TRY(list_library_tracks(db));
  RelinkReport r;
  r.new_root = path_text(new_root);
  for (const auto& t : tracks) {
    if (exists(probe, t.file_path)) continue;
    std::optional<fs::path> rel = relative_under(old_root, t.file_path);
    if (!rel) {
      const std::string lowered = ascii_lower(t.file_path);
      // Lowering changes ASCII letters only, so an offset in the lowered text holds in the stored
      // one: in "/mnt/Vornix/A/b.opus" the segment is found at 4, is 8 long, and leaves
      // "A/b.opus".
      if (auto at = lowered.find(kProductSegment); at != std::string::npos)
        rel = fs::path(t.file_path.substr(at + kProductSegment.size()));
    }
    // An empty rest means the stored path is the root itself, which names no file to look for.
    if (!rel || rel->empty()) {
      ++r.still_missing;
      continue;
    }
    const fs::path candidate = new_root / *rel;
    if (!exists(probe, candidate)) {
      ++r.still_missing;
      continue;
    }
    // A cover still in place keeps its path; one under the old root follows to the new root if it
    // is there. In other cases no cover is passed on.
    std::optional<std::string> cover;
    if (t.cover_path) {
      if (exists(probe, *t.cover_path)) {
        cover = t.cover_path;
      } else if (auto cover_rel = relative_under(old_root, *t.cover_path)) {
        if (fs::path moved = new_root / *cover_rel; exists(probe, moved)) cover = moved.string();
      }
    }
    TRY(update_track_file_path(db, t.id, candidate.string(), cover));
    ++r.relinked;
  }
  return r;
}

// Lists the audio files directly in a folder whose name fits a title. `wanted` must already be
// lower case, as only the file's stem is lowered here. For "song" these fit: "Song.mp3", "song
// (2).flac" and ".song.vornix-new1.opus"; "song live.mp3" does not. A folder that cannot be opened
// gives an empty list.
std::vector<fs::path> track_file_candidates(const fs::path& dir, std::string_view wanted, const FileStatusProbe* probe_in) {
  const auto& probe = probe_or_system(probe_in);
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  const std::string numbered = fmt::format("{} (", wanted);
  const std::string leftover = fmt::format(".{}.vornix-new", wanted);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    auto kind = probe.entry(p);
    if (!kind || *kind != EntryKind::File) continue;
    const std::string name = p.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot + 1 == name.size() || !is_audio_extension(std::string_view(name).substr(dot + 1)))
      continue;
    const std::string stem = ascii_lower(std::string_view(name).substr(0, dot));
    // A backup copy must not become the track's file, even when its name begins like the title.
    if (stem.find("vornix-bak") != std::string::npos) continue;
    if (stem == wanted || stem.starts_with(numbered) || stem.starts_with(leftover)) out.push_back(p);
  }
  return out;
}

namespace {

// Where the title search of a missing file looks once its template place holds nothing.
enum class TitleSearch { TemplateFolder, OldFolder };

// Refreshes the missing flags first, so that the list read next reflects the disk as it is now,
// then tries each missing row in three places, from the surest to the loosest match. The first hit
// is written and ends the work on that row; a row without a hit stays flagged and is counted at
// the end.
Result<FileVerificationReport> find_missing_files(Database& db, const fs::path& root, const OrganizePlacement& placement,
                                                  const FileStatusProbe& probe, TitleSearch search) {
  auto refreshed = TRY(refresh_missing_flags(db));
  auto missing = TRY(list_missing_tracks(db));
  FileVerificationReport r;
  for (const auto& t : missing) {
    // The stored path is right after all, so only the flag is cleared, yet the row counts as
    // remapped.
    if (is_file(probe, t.file_path)) {
      TRY(set_track_file_missing(db, t.id, false));
      ++r.paths_remapped;
      continue;
    }
    const fs::path candidate = root / placement(t, recorded_extension(t.file_path));
    if (is_file(probe, candidate)) {
      std::optional<std::string> cover = t.cover_path;
      // The first name found wins, so "cover.jpg" goes before "folder.jpg"; with neither there,
      // the stored cover path is kept.
      for (std::string_view name : {"cover.jpg", "folder.jpg"}) {
        if (fs::path c = candidate.parent_path() / name; is_file(probe, c)) {
          cover = c.string();
          break;
        }
      }
      TRY(update_track_file_path(db, t.id, candidate.string(), cover));
      ++r.paths_remapped;
      continue;
    }
    const fs::path folder = search == TitleSearch::TemplateFolder ? candidate.parent_path() : fs::path(t.file_path).parent_path();
    if (folder.empty() || !is_folder(probe, folder)) continue;
    // The title is cleaned as a path component before the comparison, since a file name cannot
    // hold every character a title can.
    auto found = track_file_candidates(folder, ascii_lower(sanitize_path_component(t.title)), &probe);
    if (found.empty()) continue;
    // The shortest path wins, so "song.opus" is taken before "song (2).opus". All candidates share
    // one folder, so the length of the name decides, and ties keep the folder's listing order.
    std::ranges::stable_sort(found, {}, [](const fs::path& p) { return p.native().size(); });
    const fs::path& file = found.front();
    auto holder = get_track_by_file_path(db, file.string());
    // Two rows must not end up on one file: a file that another track already holds is left to it.
    if (holder && *holder && (*holder)->id != t.id) continue;
    TRY(update_track_file_path(db, t.id, file.string(), t.cover_path));
    ++r.paths_remapped;
  }
  r.files_still_missing = count_missing_after(db);
  // Adds the rows the refresh restored by itself to those corrected here: 2 and 3 give 5.
  r.files_restored = refreshed.restored + r.paths_remapped;
  return r;
}

} // namespace

Result<FileVerificationReport> verify_library_files(Database& db, const fs::path& root, const OrganizePlacement& placement,
                                                    const FileStatusProbe* probe) {
  return find_missing_files(db, root, placement, probe_or_system(probe), TitleSearch::TemplateFolder);
}

// Differs from verify_library_files in the title search alone: that one looks in the folder the
// template gives, this one in the folder where the file used to be.
Result<FileVerificationReport> reconcile_missing_files(Database& db, const fs::path& root, const OrganizePlacement& placement,
                                                       const FileStatusProbe* probe) {
  return find_missing_files(db, root, placement, probe_or_system(probe), TitleSearch::OldFolder);
}

std::vector<fs::path> other_library_databases(const fs::path& data_dir, const fs::path& active) {
  std::vector<fs::path> candidates{data_dir / "vornix.db"};
  std::error_code ec;
  for (fs::directory_iterator it(data_dir / "profiles", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    candidates.push_back(it->path() / "vornix.db");
  std::vector<fs::path> out;
  for (auto& c : candidates) {
    std::error_code e1, e2;
    if (!fs::exists(c, e1)) continue;
    // Compared as files and not as text, so the active library is left out even when reached
    // through a link. If the comparison fails the database stays listed, and a removal then asks
    // it too.
    if (fs::equivalent(c, active, e2)) continue;
    out.push_back(std::move(c));
  }
  return out;
}

// Removes a track's audio file and then its cover, each judged separately. `canonical_root` must
// be canonical already, because it is compared part by part with resolved paths. The track's own
// row may still exist: the query leaves its id out.
TrackFileRemoval remove_track_files(Database& db, const Track& track, const fs::path& canonical_root,
                                    std::span<const fs::path> other_databases) {
  TrackFileRemoval out;
  std::error_code ec;
  const fs::path audio = fs::canonical(track.file_path, ec);
  // A file that is already gone cannot be resolved, and then the cover is not touched either.
  if (ec || canonical_root.empty() || !path_lies_under(canonical_root, audio)) return out;

  // Another row of this library, or any row of another profile's library, that names the file by
  // its stored or its canonical path.
  auto named_elsewhere = [&](const std::string& stored, const fs::path& canonical) {
    const std::string resolved = canonical.string();
    auto here = db.reader.query_int64(
        "SELECT EXISTS(SELECT 1 FROM tracks WHERE id != ?1 AND (file_path IN (?2, ?3) OR cover_path IN (?2, ?3)))", track.id,
        stored, resolved);
    // A query that fails counts as a yes, here and for the other databases below: a file is
    // deleted only when every library has answered that it does not use it.
    if (!here || *here != 0) return true;
    for (const auto& other : other_databases) {
      // Looked at as it lies: nothing is left in that profile's folder.
      auto conn = open_database_at_rest(other);
      if (!conn) return true;
      auto there = conn->reader.query_int64(
          "SELECT EXISTS(SELECT 1 FROM tracks WHERE file_path IN (?1, ?2) OR cover_path IN (?1, ?2))", stored, resolved);
      if (!there || *there != 0) return true;
    }
    return false;
  };

  if (!named_elsewhere(track.file_path, audio)) {
    std::error_code rm;
    out.audio_removed = fs::remove(audio, rm) && !rm;
  }

  // Without a stored cover path, the "cover.jpg" beside the audio file is taken to be the track's.
  const bool folder_cover = !track.cover_path;
  const fs::path cover_stored = folder_cover ? fs::path(track.file_path).parent_path() / "cover.jpg"
                                             : fs::path(*track.cover_path);
  std::error_code cec;
  const fs::path cover = fs::canonical(cover_stored, cec);
  if (cec || !path_lies_under(canonical_root, cover) || cover == audio) return out;
  if (named_elsewhere(cover_stored.string(), cover)) return out;
  // "cover.jpg" serves the whole folder, so it stays while an audio file is left there. This runs
  // after the audio's removal, so the track's own file no longer counts, unless it was kept above.
  // Covers with other names skip this test.
  if (cover.filename() == "cover.jpg") {
    std::error_code lec;
    for (fs::directory_iterator it(cover.parent_path(), lec); !lec && it != fs::directory_iterator(); it.increment(lec)) {
      const std::string ext = it->path().extension().string();
      std::error_code kec;
      if (ext.size() > 1 && is_audio_extension(std::string_view(ext).substr(1)) && it->is_regular_file(kec)) return out;
    }
    // A listing that broke off may have missed an audio file, so the cover stays.
    if (lec) return out;
  }
  std::error_code rm;
  out.cover_removed = fs::remove(cover, rm) && !rm;
  return out;
}

} // namespace vornix
