/*
 * Keeps what the library knows of a track's file in step with the file on disk. read_file_stamp
 * takes size and times from the file system, and file_changed_since compares them with the values
 * stored in the tracks row. The setters write one group of columns each. Most find their row by
 * file_path, so the path must be spelled exactly as stored. The lookups by path and by id share
 * one row description.
 */
#include "vornix/db/track_import.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "vornix/base/json.hpp"
#include "vornix/base/text.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/rows.hpp"

namespace vornix {
namespace {

using sql::col;

struct StoredFileRow {
  std::string id;
  double duration_secs = 0;
  std::optional<std::int64_t> file_mtime;
  std::optional<std::int64_t> file_size;
  std::optional<std::int64_t> file_mtime_ns;

  // Callable on an rvalue only, since it moves the id out and leaves the row spent.
  StoredTrackFile take() && {
    return {.id = std::move(id),
            .stats = {.duration_secs = duration_secs,
                      .file_mtime = file_mtime,
                      .file_size = file_size,
                      .file_mtime_ns = file_mtime_ns}};
  }
};

// Both the SELECT list and the reader come from this one description, so column order and fields
// cannot drift apart.
const sql::Row<StoredFileRow> kStoredFileRow{
    sql::col("id", &StoredFileRow::id, sql::exact_text),      sql::col("duration_secs", &StoredFileRow::duration_secs),
    sql::col("file_mtime", &StoredFileRow::file_mtime),       sql::col("file_size", &StoredFileRow::file_size),
    sql::col("file_mtime_ns", &StoredFileRow::file_mtime_ns),
};

// Expects a statement already bound. No row is an ordinary empty result, not an error.
Result<std::optional<StoredTrackFile>> first_stored_file(sql::Statement& st) {
  auto rows = TRY(collect_rows(st, kStoredFileRow.reader()));
  if (rows.empty()) return std::optional<StoredTrackFile>{};
  return std::optional<StoredTrackFile>(std::move(rows.front()).take());
}

} // namespace

// An unset size is the sign that stat failed; the callers below test that field alone.
FileStamp read_file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  FileStamp out{.size = static_cast<std::int64_t>(st.st_size)};
  // Times before 1970 are left unset, while the size is still reported.
  if (st.st_mtim.tv_sec >= 0) {
    out.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    // Widened to 64 bits before multiplying: 1,700,000,000 s and 5 ns give
    // 1,700,000,000,000,000,005.
    out.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  }
  return out;
}

// Goes from the strongest evidence to the weakest: size first, then nanoseconds, then whole
// seconds.
bool file_changed_since(const TrackFileStats& stored, const FileStamp& now) {
  // A file that could not be read gives no evidence of change, so it is not reported as changed.
  if (!now.size) return false;
  if (!stored.file_size || *stored.file_size != *now.size) return true;
  // When both sides have nanoseconds they decide alone. A row stored without them falls through to
  // seconds, so it is not taken as changed just for lacking the finer time.
  if (stored.file_mtime_ns && now.mtime_ns) return *stored.file_mtime_ns != *now.mtime_ns;
  return !stored.file_mtime || stored.file_mtime != now.mtime;
}

Result<std::optional<StoredTrackFile>> find_track_file_by_path(Database& db, std::string_view file_path) {
  auto st = TRY(
      db.writer.prepare_cached(fmt::format("SELECT {} FROM tracks WHERE file_path = ?1 LIMIT 1", kStoredFileRow.select_list())));
  TRY(st.bind_all(file_path));
  return first_stored_file(st);
}

Status set_track_duration(Database& db, std::string_view id, double duration_secs) {
  TRY(db.writer.execute("UPDATE tracks SET duration_secs = ?1 WHERE id = ?2", duration_secs, id));
  return {};
}

// Overwrites all four columns, unlike set_track_tag_facts, which keeps old values. Missing numbers
// are stored as 0, not NULL: that marks the file as already looked at for files_never_numbered.
Status set_track_release(Database& db, std::string_view file_path, const TrackRelease& release) {
  std::optional<std::string> album_artist;
  if (release.album_artist) album_artist = std::string(trim_white_space(*release.album_artist));
  // A blank album artist such as "  " trims to nothing and is stored as no value.
  if (album_artist && album_artist->empty()) album_artist.reset();
  TRY(db.writer.execute("UPDATE tracks SET disc_number = ?1, track_number = ?2, album_artist = ?3, compilation = ?4 "
                        "WHERE file_path = ?5",
                        release.numbers.disc.value_or(0), release.numbers.track.value_or(0), album_artist,
                        static_cast<std::int64_t>(release.compilation ? 1 : 0), file_path));
  return {};
}

// COALESCE keeps the stored value wherever the tags have none, so a file without gain tags does
// not erase earlier ones.
Status set_track_tag_facts(Database& db, std::string_view file_path, const TrackTagFacts& f) {
  TRY(db.writer.execute("UPDATE tracks SET replaygain_track_gain_db = COALESCE(?1, replaygain_track_gain_db), "
                        "replaygain_track_peak = COALESCE(?2, replaygain_track_peak), "
                        "replaygain_album_gain_db = COALESCE(?3, replaygain_album_gain_db), "
                        "replaygain_album_peak = COALESCE(?4, replaygain_album_peak), "
                        "musicbrainz_id = COALESCE(?5, musicbrainz_id) WHERE file_path = ?6",
                        f.track_gain_db, f.track_peak, f.album_gain_db, f.album_peak, f.musicbrainz_id, file_path));
  return {};
}

// NULL in either column means set_track_release has not filled the row; a stored 0 counts as done.
// The ids travel as one JSON array, so the SQL text stays the same, and can stay cached, for any
// number of them.
Result<std::vector<std::string>> files_never_numbered(Database& db, std::span<const std::string> track_ids) {
  std::vector<std::string> out;
  if (track_ids.empty()) return out;
  json::Writer ids;
  ids.begin_array();
  for (const auto& id : track_ids) ids.string(id);
  ids.end_array();
  auto st = TRY(db.writer.prepare_cached("SELECT DISTINCT file_path FROM tracks WHERE id IN (SELECT value FROM json_each(?1)) "
                                         "AND (track_number IS NULL OR compilation IS NULL) AND file_path IS NOT NULL"));
  TRY(st.bind(1, ids.take()));
  while (TRY_CTX("pistas sin números", st.step()))
    if (auto file = st.exact_text(0)) out.push_back(std::move(*file));
  return out;
}

Status set_track_file_stamp(Database& db, std::string_view file_path, const FileStamp& stamp) {
  TRY(db.writer.execute("UPDATE tracks SET file_mtime = ?1, file_size = ?2, file_mtime_ns = ?3 WHERE file_path = ?4", stamp.mtime,
                        stamp.size, stamp.mtime_ns, file_path));
  return {};
}

// Stamps the row with the file as it is now. When the file cannot be read it returns success and
// leaves the old stamp, which would otherwise be overwritten with NULLs.
Status stamp_track_file(Database& db, std::string_view file_path) {
  const FileStamp stamp = read_file_stamp(std::filesystem::path(std::string(file_path)));
  if (!stamp.size) return {};
  return set_track_file_stamp(db, file_path, stamp);
}

// An unknown track id gives an empty optional, as distinct from a track whose stats are themselves
// unset.
Result<std::optional<TrackFileStats>> track_file_stats(Database& db, std::string_view track_id) {
  auto st = TRY(
      db.writer.prepare_cached(fmt::format("SELECT {} FROM tracks WHERE id = ?1 LIMIT 1", kStoredFileRow.select_list())));
  TRY(st.bind_all(track_id));
  auto found = TRY(first_stored_file(st));
  if (!found) return std::optional<TrackFileStats>{};
  return std::optional<TrackFileStats>(found->stats);
}

} // namespace vornix
