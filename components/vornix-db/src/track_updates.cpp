/*
 * Changes stored facts of tracks and squares the rows with the files on disk. The setters write
 * through the database's writer and leave a field alone when the caller gives no value for it. Two
 * passes walk the library's tracks: one turns the missing flag on or off as files vanish and
 * return, the other deletes a row once its file is provably gone and otherwise only flags it. That
 * proof needs a music root that still has entries, so an absent or empty root costs flags, not
 * rows.
 */
#include "vornix/db/track_updates.hpp"

#include <dirent.h>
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
// Keeps the success or error of a write and drops the number execute() returns, so callers of the
// setters below cannot read it.
Status plain(Result<std::int64_t> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// Whole-component prefix test on lexically normal paths.
bool path_under(const fs::path& file, const fs::path& root) {
  // Going component by component keeps /m/ab/x.flac out of the root /m/a, which a plain string
  // prefix would let in. Normalizing works on the text alone and follows no symlinks.
  auto f = file.lexically_normal();
  auto r = root.lexically_normal();
  auto fi = f.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri) {
    if (ri->empty()) continue; // a trailing separator
    if (fi == f.end() || *fi != *ri) return false;
    ++fi;
  }
  // Something must be left after the root: a path equal to the root is not under it.
  return fi != f.end();
}

// Absent, unreadable and empty directories all give false. An empty one matters because a mount
// point looks like that while its volume is not mounted.
bool directory_with_entries(const fs::path& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool any = false;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") {
      any = true;
      break;
    }
  }
  ::closedir(d);
  return any;
}
} // namespace

// Merges the given fields over the stored row, writes all five columns at once and reads the row
// again, so the caller gets what the database now holds.
Result<Track> update_track_tags(Database& db, std::string_view id, const TrackMetadataUpdate& u) {
  auto current = get_track_by_id(db, id);
  if (!current) return std::unexpected(std::move(current.error()));
  if (!*current) return fail("pista no encontrada");
  const Track& t = **current;
  // Only a year passed in is checked, 1900 and 2100 included; a stored year outside the range is
  // carried over untouched.
  if (u.year && (*u.year < 1900 || *u.year > 2100)) return fail("año inválido (usa 1900–2100)");
  std::string title = u.title.value_or(t.title);
  SharedText artist = u.artist ? db.interner.intern(*u.artist) : t.artist;
  SharedText album = u.album ? db.interner.intern(*u.album) : t.album;
  std::optional<std::string> genre;
  if (u.genre) genre = db.interner.intern(*u.genre).str();
  else if (t.genre) genre = t.genre->str();
  std::optional<std::int32_t> year = u.year ? u.year : t.year;
  auto r = db.writer.execute("UPDATE tracks SET title=?1, artist=?2, album=?3, genre=?4, year=?5 WHERE id=?6", title, artist.str(),
                             album.str(), genre, year, id);
  if (!r) return std::unexpected(std::move(r.error()));
  auto after = get_track_by_id(db, id);
  if (!after) return std::unexpected(std::move(after.error()));
  if (!*after) return fail("pista no encontrada");
  return std::move(**after);
}

Status update_track_title_artist(Database& db, std::string_view id, const std::optional<std::string>& title,
                                 const std::optional<std::string>& artist) {
  if (title)
    if (auto s = plain(db.writer.execute("UPDATE tracks SET title = ?1 WHERE id = ?2", *title, id)); !s) return s;
  if (artist)
    if (auto s = plain(db.writer.execute("UPDATE tracks SET artist = ?1 WHERE id = ?2", *artist, id)); !s) return s;
  return {};
}

// One UPDATE for each fact given, stopping at the first failure. The tests are for presence, not
// truth, so an audio_suspicious given as false is still written.
Status update_track_ingest_facts(Database& db, std::string_view id, const TrackIngestFacts& f) {
  if (f.source_url)
    if (auto s = plain(db.writer.execute("UPDATE tracks SET source_url = ?1 WHERE id = ?2", *f.source_url, id)); !s) return s;
  if (f.lead_trim_secs)
    if (auto s = plain(db.writer.execute("UPDATE tracks SET lead_trim_secs = ?1 WHERE id = ?2", *f.lead_trim_secs, id)); !s) return s;
  if (f.tail_trim_secs)
    if (auto s = plain(db.writer.execute("UPDATE tracks SET tail_trim_secs = ?1 WHERE id = ?2", *f.tail_trim_secs, id)); !s) return s;
  if (f.audio_suspicious)
    if (auto s = plain(db.writer.execute("UPDATE tracks SET audio_suspicious = ?1 WHERE id = ?2", *f.audio_suspicious, id)); !s) return s;
  return {};
}

// A new path makes the old verdicts on the file void, so both flags are cleared with it. Without a
// cover the stored cover_path stays.
Status update_track_file_path(Database& db, std::string_view id, std::string_view file_path, const std::optional<std::string>& cover) {
  if (cover)
    return plain(db.writer.execute(
        "UPDATE tracks SET file_path = ?1, cover_path = ?2, file_missing = 0, audio_corrupt = 0 WHERE id = ?3", file_path, *cover, id));
  return plain(db.writer.execute("UPDATE tracks SET file_path = ?1, file_missing = 0, audio_corrupt = 0 WHERE id = ?2", file_path, id));
}

Status set_track_file_missing(Database& db, std::string_view id, bool missing) {
  return plain(db.writer.execute("UPDATE tracks SET file_missing = ?1 WHERE id = ?2", missing, id));
}

Status update_track_audio_facts(Database& db, std::string_view id, const TrackAudioFacts& f) {
  return plain(db.writer.execute(
      "UPDATE tracks SET sample_rate = COALESCE(?1, sample_rate), channels = COALESCE(?2, channels), bitrate = COALESCE(?3, bitrate), "
      "musicbrainz_id = COALESCE(?4, musicbrainz_id) WHERE id = ?5",
      f.sample_rate, f.channels, f.bitrate, f.musicbrainz_id, id));
}

// The high 16 bits of the first number after "cp:". "cp:131072,7" gives 131072 >> 16 = 2. Another
// prefix, an empty or negative number, trailing characters or a value beyond 32 bits gives none.
std::optional<std::int64_t> fingerprint_bucket(std::string_view fp) {
  if (!fp.starts_with("cp:")) return std::nullopt;
  std::string_view rest = fp.substr(3);
  rest = rest.substr(0, rest.find(','));
  rest = trim_unicode_space(rest);
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (ec != std::errc{} || ptr != rest.data() + rest.size()) return std::nullopt;
  return static_cast<std::int64_t>(value >> 16);
}

// Text and bucket go in one statement, so the bucket cannot lag behind its text; a text without a
// readable first number stores no bucket.
Status set_track_acoustic_fingerprint(Database& db, std::string_view id, std::string_view fingerprint) {
  return plain(db.writer.execute("UPDATE tracks SET acoustic_fingerprint = ?1, fp_bucket = ?2 WHERE id = ?3", fingerprint,
                                 fingerprint_bucket(fingerprint), id));
}

Status mark_track_integrity_ok(Database& db, std::string_view id) {
  return plain(db.writer.execute("UPDATE tracks SET integrity_checked_at = ?1, audio_corrupt = 0 WHERE id = ?2", rfc3339(system_clock().now()), id));
}

Result<MissingFlagRefresh> refresh_missing_flags(Database& db) {
  auto tracks = list_library_tracks(db);
  if (!tracks) return std::unexpected(std::move(tracks.error()));
  MissingFlagRefresh out;
  for (const auto& t : *tracks) {
    struct stat st{};
    // stat() follows links, so a dangling link counts as missing, and so does a directory at the
    // path.
    bool present = ::stat(t.file_path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    // A flag never set reads as not missing. Rows whose flag already agrees with the disk are not
    // written.
    bool flagged = t.file_missing.value_or(false);
    if (present && flagged) {
      if (auto s = set_track_file_missing(db, t.id, false); !s) return std::unexpected(std::move(s.error()));
      ++out.restored;
    } else if (!present && !flagged) {
      if (auto s = set_track_file_missing(db, t.id, true); !s) return std::unexpected(std::move(s.error()));
      out.missing_ids.push_back(t.id);
      ++out.newly_missing;
      db_log("sentinel_missing", t.id + " @ " + t.file_path);
    }
  }
  return out;
}

bool file_definitely_gone(const fs::path& file, const std::vector<fs::path>& roots) {
  struct stat st{};
  // lstat() looks at the link itself: a dangling symlink is still there, so its track is not
  // reported gone.
  if (::lstat(file.c_str(), &st) == 0) return false;
  if (errno != ENOENT && errno != ENOTDIR) return false; // unreadable is not gone
  // Absence counts only below a root that can be listed and has entries.
  for (const auto& root : roots)
    if (path_under(file, root) && directory_with_entries(root)) return true;
  return false;
}

Result<RemoveMissingOutcome> remove_tracks_without_files(Database& db, const RemoveMissingOptions& options) {
  auto tracks = list_library_tracks(db);
  if (!tracks) return std::unexpected(std::move(tracks.error()));
  RemoveMissingOutcome out;
  for (const auto& t : *tracks) {
    struct stat st{};
    // Whatever exists at the path spares the row here, regular file or not, and a missing flag
    // already set stays as it is.
    if (::stat(t.file_path.c_str(), &st) == 0) continue;
    if (file_definitely_gone(t.file_path, options.music_roots)) {
      if (auto s = delete_track(db, t.id); !s) return std::unexpected(std::move(s.error()));
      ++out.removed;
    } else if (!t.file_missing.value_or(false)) {
      if (auto s = set_track_file_missing(db, t.id, true); !s) return std::unexpected(std::move(s.error()));
      ++out.marked_missing;
    }
  }
  return out;
}

} // namespace vornix
