/*
 * Builds a health report for a list of profiles: database integrity and fragmentation, disk space,
 * folder size, and audio files that no library refers to. collect_profiles_health runs in two
 * passes, first gathering track paths from the libraries it can read, then examining each profile
 * against that shared set. A damaged database marks its own profile as broken, while other
 * failures to open or query it end the whole report. The small calculations for disks,
 * fragmentation and file names stand apart and take plain values, so they can be used without a
 * profile.
 */
#include "vornix/profiles/health.hpp"
#include "vornix/base/audio_types.hpp"
#include "vornix/base/file_kind.hpp"
#include "vornix/base/text.hpp"

#include <sys/statvfs.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>
#include <unordered_set>

#include "paths_files.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/config/config.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/health.hpp"
#include "vornix/db/sql.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/fs_util/track_turn.hpp"
#include "vornix/profiles/manager.hpp"
#include "vornix/profiles/paths.hpp"
#include "vornix/profiles/workspace.hpp"

namespace vornix {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEulaVersion = "2.1";

// Path text compared with files found on disk: one separator, case kept.
std::string normalized_path_text(std::string_view text) {
  // Serves comparison only, never opening a file: `music/a.flac` and `music\a.flac` both become
  // `music\a.flac`. Stored and scanned paths must both pass through here, or a lookup would miss.
  std::string out(text);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  // The sum is formed in 64 bits, where two 32-bit values cannot overflow, and is then capped.
  const std::uint64_t s = static_cast<std::uint64_t>(a) + b;
  return s > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(s);
}

// Mount points in /proc/self/mounts escape blanks, tabs, newlines and backslashes as \ooo.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // Three characters must follow the backslash, or it is copied as it stands. For `\040` the
    // digits give 0*64 + 4*8 + 0 = 32, a blank; the index then skips three, and the loop's own
    // step takes the fourth character.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const auto oct = field.substr(i + 1, 3);
      if (oct.size() == 3 && std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>((oct[0] - '0') * 64 + (oct[1] - '0') * 8 + (oct[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

bool is_not_a_database(const Error& e) {
  const int code = sql::primary_code(e);
  // These two codes describe the file's content, unlike a lock or a read failure. The report uses
  // the difference to mark one profile as broken instead of giving up.
  return code == 26 /* SQLITE_NOTADB */ || code == 11 /* SQLITE_CORRUPT */;
}

// Adds up the sizes of regular files; links are neither followed nor counted. An error in the walk
// itself ends it, and the total so far is returned.
std::uint64_t folder_bytes(const fs::path& root) {
  std::error_code ec;
  const auto st = fs::symlink_status(root, ec);
  if (ec || st.type() == fs::file_type::not_found) return 0;
  if (st.type() == fs::file_type::regular) return fs::file_size(root, ec);
  if (st.type() != fs::file_type::directory) return 0;
  std::uint64_t total = 0;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // A separate error code per entry keeps a file that vanishes midway from ending the walk,
    // since the loop condition tests `ec`.
    std::error_code e2;
    if (it->is_symlink(e2) || !it->is_regular_file(e2)) continue;
    const auto size = it->file_size(e2);
    if (!e2) total += size;
  }
  return total;
}

// When `complete` is false the scan stopped at its limit, and `orphans` is a lower bound.
struct OrphanScan {
  std::uint32_t orphans = 0;
  bool complete = true;
};

OrphanScan scan_orphans(const fs::path& music, const std::unordered_set<std::string>& referenced) {
  OrphanScan out;
  std::error_code ec;
  if (!fs::is_directory(music, ec)) return out;
  std::uint32_t examined = 0;
  fs::recursive_directory_iterator it(music, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    // What a rewrite works on beside a track is no file of its own.
    if (is_track_work_path(it->path())) {
      // If the work path is a directory, its contents are skipped as well.
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink(e2) || !it->is_regular_file(e2)) continue;
    if (!is_audio_file_name(it->path().filename())) continue;
    ++examined;
    if (!referenced.contains(normalized_path_text(it->path().native()))) out.orphans = saturating_add(out.orphans, 1);
    // The limit counts audio files looked at, whether orphaned or not; other files and folders do
    // not use it up.
    if (examined >= kOrphanScanLimit) {
      out.complete = false;
      break;
    }
  }
  return out;
}

// The first match wins: the configured folder if it exists, then the workspace's own setting,
// which is taken without checking that it exists, then the default under the profile folder.
fs::path choose_music_folder(const ProfilePaths& paths) {
  const VornixConfig config = load_config(paths.root);
  const std::string configured(trim_white_space(config.music_root));
  std::error_code ec;
  if (!configured.empty() && fs::exists(fs::path(configured), ec)) return fs::path(configured);
  if (auto ws = load_workspace_config(paths.profile_json); ws && ws->music_root && !trim_white_space(*ws->music_root).empty())
    return fs::path(*ws->music_root);
  return ensure_music_root(paths.root);
}

} // namespace

std::vector<MountedDisk> list_mounted_disks() {
  std::vector<MountedDisk> disks;
  std::ifstream in("/proc/self/mounts");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string device, mount_point;
    // A line without both fields is passed over, and so is a mount point that statvfs refuses
    // below; neither ends the listing.
    if (!(fields >> device >> mount_point)) continue;
    MountedDisk d{.mount_point = unescape_mount_field(mount_point)};
    struct statvfs vfs {};
    if (::statvfs(d.mount_point.c_str(), &vfs) != 0) continue;
    d.total_bytes = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    // f_bavail counts the blocks open to unprivileged processes, so space reserved for root is not
    // reported as available. Both block counts are in units of f_frsize.
    d.available_bytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    disks.push_back(std::move(d));
  }
  return disks;
}

// Picks the mount point that shares the most leading path components with `path`. For
// `/mnt/music/a`, `/` matches with length 1 and `/mnt/music` with length 3, so the latter wins.
// Whole components are compared, so `/mnt/mus` does not match. The path should be absolute and
// free of links, which is why the report resolves it first.
std::optional<MountedDisk> disk_for_path(const std::vector<MountedDisk>& disks, const fs::path& path) {
  const MountedDisk* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& d : disks) {
    std::size_t len = 0;
    auto p = path.begin();
    bool prefix = true;
    for (const auto& part : d.mount_point) {
      if (part.empty()) continue; // a trailing separator
      if (p == path.end() || *p != part) {
        prefix = false;
        break;
      }
      ++p;
      ++len;
    }
    // Later entries of an equal mount point shadow earlier ones, as the kernel's list does.
    if (prefix && (best == nullptr || len >= best_len)) {
      best = &d;
      best_len = len;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

bool is_disk_low(std::uint64_t total, std::uint64_t available) {
  // A total of zero means the size is unknown; this also avoids dividing by zero.
  if (total == 0) return false;
  // Either condition is enough. A 2000 GB disk with 150 GB available is at 7.5 % and counts as low
  // through the ratio alone.
  return available < kDiskLowBytes || static_cast<double>(available) / static_cast<double>(total) < 0.1;
}

double fragmentation_pct(std::int64_t pages, std::int64_t free_pages) {
  if (pages <= 0) return 0.0;
  const double p = (static_cast<double>(free_pages) / static_cast<double>(pages)) * 100.0;
  // Rounds to one decimal: 8 free pages of 300 are 2.666... %, scaled to 26.67, rounded to 27 and
  // returned as 2.7.
  return std::round(p * 10.0) / 10.0;
}

bool is_fragmented(std::int64_t pages, std::int64_t free_pages) {
  if (pages <= 0) return false;
  const double p = (static_cast<double>(free_pages) / static_cast<double>(pages)) * 100.0;
  // The unrounded share is tested, so flag and displayed figure can differ at the edge: 1498 free
  // pages of 10000 show as 15.0 but are not fragmented.
  return p / 100.0 >= 0.15;
}

bool is_audio_file_name(const fs::path& file_name) {
  const std::string name = file_name.filename().string();
  const auto dot = name.rfind('.');
  // A name whose only dot comes first, such as `.mp3`, has no extension. Otherwise the text after
  // the last dot counts, in lower case: `a.b.FLAC` is tested as `flac`.
  if (dot == std::string::npos || dot == 0) return false;
  return is_playable_audio_extension(ascii_lower(std::string_view(name).substr(dot + 1)));
}

namespace {

// The running profile's library is live (its log and index are there already); another's is looked at
// as it lies, leaving nothing in its folder.
Result<Database> open_profile_library(const fs::path& file, bool active) {
  return active ? open_database_for_reading(file) : open_database_at_rest(file);
}

} // namespace

Result<ProfilesHealthReport> collect_profiles_health(const fs::path& data_dir, const std::vector<ProfileEntry>& entries,
                                                     const std::optional<std::string>& active_profile_id,
                                                     const std::optional<std::string>& last_maintenance_at,
                                                     const HealthOptions& options) {
  // Pass 1: every track path of every readable profile library.
  std::unordered_set<std::string> referenced;
  // This pass has to finish before any folder is scanned, because a file in one profile's music
  // folder may be listed only in another profile's library.
  for (const auto& entry : entries) {
    if (!is_plain_profile_id(entry.id)) continue;
    const ProfilePaths paths = profile_paths(data_dir, entry.id);
    if (!is_regular_file_no_follow(paths.database)) continue;
    auto db = open_profile_library(paths.database, entry.id == active_profile_id);
    if (!db) continue;
    apply_mmap_pragma(*db);
    auto stmt = db->reader.prepare("SELECT file_path FROM tracks");
    if (!stmt) continue;
    while (true) {
      auto row = stmt->step();
      if (!row || !*row) break;
      if (auto text = stmt->exact_text(0)) referenced.insert(normalized_path_text(*text));
    }
  }

  // The disks are listed once for the whole report, so all profiles are measured against the same
  // snapshot; a caller may supply its own list.
  const std::vector<MountedDisk> disks = options.list_disks ? options.list_disks() : list_mounted_disks();
  ProfilesHealthReport report;
  report.last_maintenance_at = last_maintenance_at;
  std::unordered_set<std::string> scanned_music;

  for (const auto& entry : entries) {
    ProfileHealth h{.profile_id = entry.id, .slug = entry.slug, .display_name = entry.display_name};
    if (!is_plain_profile_id(entry.id)) {
      // An id that is no folder name points at no workspace of ours: reported broken, nothing opened.
      h.db_integrity_ok = false;
      report.profiles.push_back(std::move(h));
      continue;
    }
    const ProfilePaths paths = profile_paths(data_dir, entry.id);
    h.workspace_bytes = folder_bytes(paths.root);

    if (is_regular_file_no_follow(paths.database)) {
      auto db = open_profile_library(paths.database, entry.id == active_profile_id);
      // A damaged file goes on with `db` holding its error, so the profile still gets an entry;
      // any other error ends the report.
      if (!db && !is_not_a_database(db.error())) return fail(std::move(db.error()).context("abrir vornix.db del perfil"));
      if (db) apply_mmap_pragma(*db);
      // A failed open is carried over into `pages`, and a failed `pages` into `free_pages`. The
      // single test below thus covers the open and both queries.
      auto pages = db ? db->writer.query_int64("PRAGMA page_count") : Result<std::int64_t>(std::unexpected(db.error()));
      Result<std::int64_t> free_pages = pages ? db->writer.query_int64("PRAGMA freelist_count") : pages;
      if (!pages || !free_pages) {
        const Error& e = !pages ? pages.error() : free_pages.error();
        if (!is_not_a_database(e)) return fail(Error(e).context("consulta escalar"));
        h.db_integrity_ok = false;
      } else {
        h.db_page_count = *pages;
        h.db_freelist_count = *free_pages;
        auto ok = integrity_check_db(db->reader);
        // An integrity check that could not run counts as not passed.
        h.db_integrity_ok = ok && *ok;
        auto count = count_tracks(*db);
        h.track_count = count ? *count : 0;
      }
      std::error_code ec;
      const auto size = fs::file_size(paths.database, ec);
      h.db_bytes = ec ? 0 : size;
    }
    h.db_fragmentation_pct = fragmentation_pct(h.db_page_count, h.db_freelist_count);
    h.db_fragmented = is_fragmented(h.db_page_count, h.db_freelist_count);

    std::error_code ec;
    // Links are resolved so that a profile folder linked to another disk is measured on the disk
    // that really holds it. If that fails, the plain path is used.
    fs::path where = fs::canonical(paths.root, ec);
    if (ec) where = paths.root;
    if (auto disk = disk_for_path(disks, where)) {
      h.disk_total_bytes = disk->total_bytes;
      h.disk_free_bytes = disk->available_bytes;
      h.disk_low = is_disk_low(disk->total_bytes, disk->available_bytes);
    }

    const fs::path music = choose_music_folder(paths);
    const std::string music_text = path_to_text(music);
    // Profiles may share a music folder. It is scanned for the first of them alone, so its orphans
    // enter the global sum once; the later ones keep their default values.
    if (scanned_music.insert(music_text).second) {
      const OrphanScan scan = scan_orphans(music, referenced);
      h.orphan_files = scan.orphans;
      h.orphan_scan_complete = scan.complete;
      report.global_orphan_files = saturating_add(report.global_orphan_files, scan.orphans);
    }

    if (auto ws = load_workspace_config(paths.profile_json))
      h.eula_accepted = ws->eula_accepted_version.has_value() && *ws->eula_accepted_version == kEulaVersion;
    h.is_active = active_profile_id.has_value() && *active_profile_id == entry.id;
    report.profiles.push_back(std::move(h));
  }
  return report;
}

} // namespace vornix
