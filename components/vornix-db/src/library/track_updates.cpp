/*
 * Updates stored track rows and squares them with the files on disk. Edits that touch title or
 * artist run inside write_track_search_texts; the other setters send their statement straight to
 * db.writer. Two paths look at the disk: refresh_missing_flags lists the rows, checks their files
 * and then flips flags in one transaction, while remove_tracks_without_files may also delete rows.
 * Deletion needs file_definitely_gone to find the folders around the file still in place, so a
 * drive that is not mounted leads to a flag and not to lost rows.
 */
#include "vornix/db/track_updates.hpp"

#include <dirent.h>
#include <mntent.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>

#include "db_internal.hpp"
#include "vornix/base/clock.hpp"
#include "vornix/base/time.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/rows.hpp"
#include "vornix/db/track_store.hpp"

namespace vornix {
namespace fs = std::filesystem;

namespace {

// What the removal of tracks whose files are gone needs of each track.
struct TrackFileRef {
  std::string id;
  std::string file_path;
  // Null in the table stays empty here, and remove_tracks_without_files reads it as not missing.
  std::optional<bool> file_missing;
};
// Supplies both the select list and the reader, so the column order of the query and of the
// parsing cannot drift apart.
const sql::Row<TrackFileRef> kTrackFileRefRow{
    sql::col("id", &TrackFileRef::id, sql::exact_text),
    sql::col("file_path", &TrackFileRef::file_path, sql::exact_text),
    sql::col("file_missing", &TrackFileRef::file_missing, sql::lenient),
};

// Drops the count of changed rows and keeps the error. A setter that ends in this therefore
// reports success even when no row has the given id.
Status plain(Result<std::int64_t> r) {
  TRY(std::move(r));
  return {};
}

// The components of `file` below `root` (both lexically normal), or none when it does not lie under it.
std::optional<std::vector<fs::path>> components_below(const fs::path& file, const fs::path& root) {
  // Compares whole components, not characters: /music/a/b.mp3 under /music/ gives a and b.mp3,
  // while /music2/b.mp3 does not match /music.
  auto f = file.lexically_normal();
  auto r = root.lexically_normal();
  auto fi = f.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri) {
    if (ri->empty()) continue; // a trailing separator
    if (fi == f.end() || *fi != *ri) return std::nullopt;
    ++fi;
  }
  std::vector<fs::path> below;
  for (; fi != f.end(); ++fi)
    if (!fi->empty()) below.push_back(*fi);
  // A file equal to the root has nothing below it and counts as not lying under it.
  if (below.empty()) return std::nullopt;
  return below;
}

// Reads errno when rc is not zero, so it has to be called straight after the stat call, with
// nothing in between that could overwrite errno.
std::expected<EntryKind, int> kind_of(int rc, const struct stat& st) {
  if (rc != 0) return std::unexpected(errno);
  if (S_ISREG(st.st_mode)) return EntryKind::File;
  if (S_ISDIR(st.st_mode)) return EntryKind::Directory;
  if (S_ISLNK(st.st_mode)) return EntryKind::Symlink;
  return EntryKind::Other;
}

// True when dir is listed as a mount point but nothing is mounted there. The same path can be
// listed twice, as configured and as mounted, and a mounted entry wins in either order. The paths
// are compared as they stand, so dir must come in normalised and without a trailing separator.
bool is_unmounted_mount_point(const fs::path& dir, std::span<const MountPoint> mounts) {
  bool configured = false;
  for (const auto& m : mounts) {
    if (m.path.lexically_normal() != dir) continue;
    if (m.mounted) return false;
    configured = true;
  }
  return configured;
}

// A folder on the way down to a missing file: it must be there, reached through links that lead
// somewhere, and not be the empty stand-in of a drive that is not mounted.
bool folder_is_present(const fs::path& dir, const FileStatusProbe& probe, std::span<const MountPoint> mounts) {
  auto own = probe.entry(dir);
  if (!own) return false;
  if (*own == EntryKind::Symlink) {
    auto to = probe.target(dir);
    if (!to || *to != EntryKind::Directory) return false;
  } else if (*own != EntryKind::Directory) {
    return false;
  }
  return !is_unmounted_mount_point(dir, mounts);
}
} // namespace

// Fields left empty in the update keep their stored value, so this call can replace a genre or
// year but cannot clear one. The year is checked before anything is written; 1900 and 2100
// themselves are accepted.
Result<Track> update_track_tags(Database& db, std::string_view id, const TrackMetadataUpdate& u) {
  auto current = TRY(get_track_by_id(db, id));
  if (!current) return fail("pista no encontrada");
  const Track& t = *current;
  if (u.year && (*u.year < 1900 || *u.year > 2100)) return fail("año inválido (usa 1900–2100)");
  std::string title = u.title.value_or(t.title);
  SharedText artist = u.artist ? db.interner.intern(*u.artist) : t.artist;
  SharedText album = u.album ? db.interner.intern(*u.album) : t.album;
  std::optional<std::string> genre;
  if (u.genre) genre = db.interner.intern(*u.genre).str();
  else if (t.genre) genre = t.genre->str();
  std::optional<std::int32_t> year = u.year ? u.year : t.year;
  // The lambda does the UPDATE and hands back the id of the row it changed. Title and artist
  // changes go through this helper in both functions that make them; a plain execute would bypass
  // it.
  TRY(write_track_search_texts(db, [&]() -> Result<std::string> {
    TRY(db.writer.execute("UPDATE tracks SET title=?1, artist=?2, album=?3, genre=?4, year=?5 WHERE id=?6", title, artist.str(),
                          album.str(), genre, year, id));
    return std::string(id);
  }));
  // Read again so that the caller gets the row as stored, not a copy patched by hand.
  auto after = TRY(get_track_by_id(db, id));
  if (!after) return fail("pista no encontrada");
  return std::move(*after);
}

Status update_track_title_artist(Database& db, std::string_view id, const std::optional<std::string>& title,
                                 const std::optional<std::string>& artist) {
  // With nothing to change, return before the search text helper is started.
  if (!title && !artist) return {};
  return write_track_search_texts(db, [&]() -> Result<std::string> {
    if (title) TRY(plain(db.writer.execute("UPDATE tracks SET title = ?1 WHERE id = ?2", *title, id)));
    if (artist) TRY(plain(db.writer.execute("UPDATE tracks SET artist = ?1 WHERE id = ?2", *artist, id)));
    return std::string(id);
  });
}

// Each given fact is its own statement, so absent ones leave their column alone. No transaction is
// opened here: if a later statement fails, the earlier ones stay unless the caller holds a
// transaction.
Status update_track_ingest_facts(Database& db, std::string_view id, const TrackIngestFacts& f) {
  if (f.source_url) TRY(plain(db.writer.execute("UPDATE tracks SET source_url = ?1 WHERE id = ?2", *f.source_url, id)));
  if (f.lead_trim_secs)
    TRY(plain(db.writer.execute("UPDATE tracks SET lead_trim_secs = ?1 WHERE id = ?2", *f.lead_trim_secs, id)));
  if (f.tail_trim_secs)
    TRY(plain(db.writer.execute("UPDATE tracks SET tail_trim_secs = ?1 WHERE id = ?2", *f.tail_trim_secs, id)));
  if (f.audio_suspicious)
    TRY(plain(db.writer.execute("UPDATE tracks SET audio_suspicious = ?1 WHERE id = ?2", *f.audio_suspicious, id)));
  return {};
}

// The missing and corrupt flags described the file at the old path, so both are cleared together
// with the path change. Without a cover the stored cover_path is kept.
Status update_track_file_path(Database& db, std::string_view id, std::string_view file_path, const std::optional<std::string>& cover) {
  if (cover)
    return plain(db.writer.execute(
        "UPDATE tracks SET file_path = ?1, cover_path = ?2, file_missing = 0, audio_corrupt = 0 WHERE id = ?3", file_path, *cover, id));
  return plain(db.writer.execute("UPDATE tracks SET file_path = ?1, file_missing = 0, audio_corrupt = 0 WHERE id = ?2", file_path, id));
}

Status set_track_file_missing(Database& db, std::string_view id, bool missing) {
  return plain(db.writer.execute("UPDATE tracks SET file_missing = ?1 WHERE id = ?2", missing, id));
}

Status set_track_cover_path(Database& db, std::string_view id, std::string_view cover_path) {
  return plain(db.writer.execute("UPDATE tracks SET cover_path = ?1 WHERE id = ?2", cover_path, id));
}

// COALESCE turns an empty field into the value already stored: passing only a sample rate of 48000
// leaves channels, bitrate and musicbrainz_id as they were. A column cannot be set back to null
// this way.
Status update_track_audio_facts(Database& db, std::string_view id, const TrackAudioFacts& f) {
  return plain(db.writer.execute(
      "UPDATE tracks SET sample_rate = COALESCE(?1, sample_rate), channels = COALESCE(?2, channels), bitrate = COALESCE(?3, bitrate), "
      "musicbrainz_id = COALESCE(?4, musicbrainz_id) WHERE id = ?5",
      f.sample_rate, f.channels, f.bitrate, f.musicbrainz_id, id));
}

// Empty figures keep the stored ones. A changed replaygain_lufs also makes
// track_loudness_blocks_current return false until blocks are stored with the same figure.
Status update_track_replaygain(Database& db, std::string_view id, const ReplayGainFigures& f) {
  return plain(db.writer.execute("UPDATE tracks SET\n"
                                 "                replaygain_lufs = COALESCE(?1, replaygain_lufs),\n"
                                 "                replaygain_track_peak = COALESCE(?2, replaygain_track_peak),\n"
                                 "                replaygain_track_gain_db = COALESCE(?3, replaygain_track_gain_db),\n"
                                 "                replaygain_album_lufs = COALESCE(?4, replaygain_album_lufs),\n"
                                 "                replaygain_album_peak = COALESCE(?5, replaygain_album_peak),\n"
                                 "                replaygain_album_gain_db = COALESCE(?6, replaygain_album_gain_db)\n"
                                 "             WHERE id = ?7",
                                 f.lufs, f.track_peak, f.track_gain_db, f.album_lufs, f.album_peak, f.album_gain_db, id));
}

// Keeps one row per track, replaced on conflict. The lufs saved beside the blocks is the figure
// that track_loudness_blocks_current later compares with the track's own.
Status set_track_loudness_blocks(Database& db, std::string_view id, std::optional<double> lufs,
                                 std::span<const std::uint8_t> blocks) {
  auto st = TRY(db.writer.prepare_cached("INSERT INTO track_loudness_blocks (track_id, lufs, blocks) VALUES (?1, ?2, ?3) "
                                         "ON CONFLICT(track_id) DO UPDATE SET lufs = excluded.lufs, blocks = excluded.blocks"));
  TRY(st.bind_all(id, lufs, blocks));
  return plain(st.run());
}

// Blocks are current when their lufs equals the track's: blocks saved at -14.2 stop counting once
// the track says -13.9. IS also matches null with null, which = would not. No blocks row gives no
// result, hence false.
Result<bool> track_loudness_blocks_current(Database& db, std::string_view id) {
  auto st = TRY(db.writer.prepare_cached("SELECT 1 FROM tracks t JOIN track_loudness_blocks b ON b.track_id = t.id "
                                         "WHERE t.id = ?1 AND b.lufs IS t.replaygain_lufs"));
  TRY(st.bind_all(id));
  return TRY(st.step());
}

// There is no COALESCE here, so an empty note clears the stored one.
Status set_track_replaygain_file_note(Database& db, std::string_view id, const std::optional<std::string>& note) {
  return plain(db.writer.execute("UPDATE tracks SET replaygain_file_note = ?1 WHERE id = ?2", note, id));
}

// The bucket is the upper 16 bits of the first number after the prefix: "cp:131072,5" gives 131072
// >> 16 = 2. Text without the prefix or without a readable first number has no bucket.
std::optional<std::int64_t> fingerprint_bucket(std::string_view fp) {
  if (!fp.starts_with("cp:")) return std::nullopt;
  std::string_view rest = fp.substr(3);
  rest = rest.substr(0, rest.find(','));
  rest = trim_white_space(rest);
  // std::from_chars does not accept a leading plus sign, so one is removed first.
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  // Rejects trailing characters, a minus sign and values above 4294967295, rather than using the
  // part that did parse.
  if (ec != std::errc{} || ptr != rest.data() + rest.size()) return std::nullopt;
  return static_cast<std::int64_t>(value >> 16);
}

// Both columns are set in one statement so that the bucket always belongs to the stored
// fingerprint. A fingerprint without a bucket stores null there, replacing any older bucket.
Status set_track_acoustic_fingerprint(Database& db, std::string_view id, std::string_view fingerprint) {
  return plain(db.writer.execute("UPDATE tracks SET acoustic_fingerprint = ?1, fp_bucket = ?2 WHERE id = ?3", fingerprint,
                                 fingerprint_bucket(fingerprint), id));
}

Status mark_track_integrity_ok(Database& db, std::string_view id) {
  return plain(db.writer.execute("UPDATE tracks SET integrity_checked_at = ?1, audio_corrupt = 0 WHERE id = ?2", rfc3339(system_clock().now()), id));
}

Status mark_track_audio_corrupt(Database& db, std::string_view id) {
  return plain(db.writer.execute("UPDATE tracks SET integrity_checked_at = ?1, audio_corrupt = 1 WHERE id = ?2",
                                 rfc3339(system_clock().now()), id));
}

Result<std::vector<TrackFileState>> list_track_file_states(Database& db) {
  auto st = TRY(db.writer.prepare("SELECT id, file_path, COALESCE(file_missing, 0) FROM tracks ORDER BY rowid"));
  std::vector<TrackFileState> out;
  while (TRY(st.step()))
    out.push_back({st.exact_text(0).value_or(""), st.exact_text(1).value_or(""), st.int64(2).value_or(0) != 0});
  return out;
}

// Touches only the disk, not the database, and returns just the rows whose flag disagrees with it.
// Any stat failure, even a denied permission, counts as not present; that is milder than it sounds
// because the result only sets a flag, while deletion relies on the stricter file_definitely_gone.
MissingFlagChanges compare_missing_flags(std::span<const TrackFileState> rows, const fs::path& music_root) {
  MissingFlagChanges out;
  for (const auto& t : rows) {
    fs::path file(t.file_path);
    // The joined path is used for the check alone. The returned rows keep file_path as stored,
    // which apply_missing_flags needs for its match.
    if (file.is_relative() && !music_root.empty()) file = music_root / file;
    struct stat st{};
    const bool present = ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (present && t.missing) out.back.push_back(t);
    else if (!present && !t.missing) out.now_missing.push_back(t);
  }
  return out;
}

Result<MissingFlagRefresh> apply_missing_flags(Database& db, const MissingFlagChanges& changes) {
  MissingFlagRefresh out;
  // SQLite has no nested BEGIN, so the caller must not already have a transaction open on the
  // writer.
  TRY(db.writer.execute_batch("BEGIN"));
  // A row whose path changed since it was read was moved meanwhile: it is left as it is.
  const auto write = [&]() -> Status {
    for (const auto& t : changes.back)
      if (TRY(db.writer.execute("UPDATE tracks SET file_missing = 0 WHERE id = ?1 AND file_path = ?2", t.id, t.file_path)) > 0)
        ++out.restored;
    for (const auto& t : changes.now_missing) {
      // No row changed means the track was moved or deleted since the listing, so it is neither
      // counted nor reported as missing.
      if (TRY(db.writer.execute("UPDATE tracks SET file_missing = 1 WHERE id = ?1 AND file_path = ?2", t.id, t.file_path)) == 0)
        continue;
      out.missing_ids.push_back(t.id);
      ++out.newly_missing;
      db_log("sentinel_missing", t.id + " @ " + t.file_path);
    }
    return {};
  };
  // One failed write undoes the whole batch, and the counts gathered so far are dropped with it.
  if (auto st = write(); !st) {
    (void)db.writer.execute_batch("ROLLBACK");
    return fail(st.error());
  }
  TRY(db.writer.execute_batch("COMMIT"));
  return out;
}

// The slow file checks run between the read and the transaction, so the writer is not held in a
// transaction while a disk responds. The path condition in apply_missing_flags covers changes made
// in that gap.
Result<MissingFlagRefresh> refresh_missing_flags(Database& db, const fs::path& music_root) {
  const auto rows = TRY(list_track_file_states(db));
  return apply_missing_flags(db, compare_missing_flags(rows, music_root));
}

// lstat does not follow links, so a dangling link still counts as an entry here, whereas target
// reports an error for it.
std::expected<EntryKind, int> SystemFileStatus::entry(const fs::path& path) const {
  struct stat st{};
  int rc = ::lstat(path.c_str(), &st);
  return kind_of(rc, st);
}

std::expected<EntryKind, int> SystemFileStatus::target(const fs::path& path) const {
  struct stat st {};
  int rc = ::stat(path.c_str(), &st);
  return kind_of(rc, st);
}

std::expected<bool, int> SystemFileStatus::folder_has_entries(const fs::path& dir) const {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::unexpected(errno);
  bool any = false;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it must
  // start at zero.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") {
      any = true;
      break;
    }
  }
  // Saved before closedir, which may change errno.
  const int err = errno;
  ::closedir(d);
  if (!any && err != 0) return std::unexpected(err);
  return any;
}

// A path in both tables appears twice, first as not mounted and then as mounted;
// is_unmounted_mount_point resolves the pair. A table that cannot be opened is skipped.
std::vector<MountPoint> SystemFileStatus::mount_points() const {
  std::vector<MountPoint> out;
  for (const auto& [table, mounted] : {std::pair{"/etc/fstab", false}, std::pair{"/proc/self/mounts", true}}) {
    FILE* f = ::setmntent(table, "r");
    if (f == nullptr) continue;
    while (mntent* m = ::getmntent(f)) {
      if (m->mnt_dir == nullptr || m->mnt_dir[0] != '/') continue; // swap and the like
      out.push_back({.path = fs::path(m->mnt_dir).lexically_normal(), .mounted = mounted});
    }
    ::endmntent(f);
  }
  return out;
}

bool file_definitely_gone(const fs::path& file, const std::vector<fs::path>& roots, const FileStatusProbe& probe,
                          std::span<const MountPoint> mounts) {
  auto self = probe.entry(file);
  if (self) return false;
  if (self.error() != ENOENT && self.error() != ENOTDIR) return false; // unreadable is not gone
  for (const auto& root : roots) {
    auto below = components_below(file, root);
    if (!below) continue;
    fs::path dir = root.lexically_normal();
    // /music/ becomes /music so that it can equal a mount point's path; a bare / has no relative
    // part and stays as it is.
    if (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path(); // a trailing separator
    if (!folder_is_present(dir, probe, mounts)) return false;
    auto root_entries = probe.folder_has_entries(dir);
    // An empty or unreadable root may be a drive that is absent, so it proves nothing about the
    // file.
    if (!root_entries || !*root_entries) return false;
    // Stops before the last component, which is the file itself.
    for (std::size_t i = 0; i + 1 < below->size(); ++i) {
      dir /= (*below)[i];
      if (!folder_is_present(dir, probe, mounts)) return false;
    }
    // The folder that held the file must still contain something. If x.mp3 was the only entry in
    // B, the answer is false and the track is flagged, not deleted.
    auto entries = probe.folder_has_entries(dir);
    return entries && *entries;
  }
  return false;
}

Result<RemoveMissingOutcome> remove_tracks_without_files(Database& db, const RemoveMissingOptions& options) {
  static const SystemFileStatus system_status;
  const FileStatusProbe& probe = options.probe != nullptr ? *options.probe : system_status;
  // Read once, so the whole run judges folders by the same list of mounts.
  const std::vector<MountPoint> mounts = probe.mount_points();
  auto st = TRY(db.reader.prepare("SELECT " + kTrackFileRefRow.select_list() + " FROM tracks"));
  // The rows are collected before the loop starts deleting and updating tracks.
  auto tracks = TRY(collect_rows(st, kTrackFileRefRow.reader()));
  RemoveMissingOutcome out;
  for (const auto& t : tracks) {
    if (options.present != nullptr && options.present->contains(t.file_path)) continue;
    // Anything the path leads to counts as there, whatever its kind. An error falls through to the
    // stricter test, since it may only mean that the file cannot be read now.
    if (probe.target(t.file_path)) continue;
    if (file_definitely_gone(t.file_path, options.music_roots, probe, mounts)) {
      TRY(delete_track(db, t.id));
      ++out.removed;
    } else if (!t.file_missing.value_or(false)) {
      TRY(set_track_file_missing(db, t.id, true));
      ++out.marked_missing;
    }
  }
  return out;
}

} // namespace vornix
