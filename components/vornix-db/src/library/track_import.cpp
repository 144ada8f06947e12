#include "vornix/db/track_import.hpp"

#include <fmt/format.h>

#include "vornix/base/json.hpp"
#include "vornix/base/text.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/rows.hpp"

namespace vornix {
namespace {

using sql::col;

const sql::Row<StoredTrackDuration> kStoredDurationRow{
    col("id", &StoredTrackDuration::id, sql::exact_text),
    col("duration_secs", &StoredTrackDuration::duration_secs),
};

} // namespace

Result<std::optional<StoredTrackDuration>> find_track_duration_by_file_path(Database& db, std::string_view file_path) {
  auto st = TRY(db.writer.prepare_cached(
      fmt::format("SELECT {} FROM tracks WHERE file_path = ?1 LIMIT 1", kStoredDurationRow.select_list())));
  TRY(st.bind_all(file_path));
  auto rows = TRY(collect_rows(st, kStoredDurationRow.reader()));
  if (rows.empty()) return std::optional<StoredTrackDuration>{};
  return std::optional<StoredTrackDuration>(std::move(rows.front()));
}

Status set_track_duration(Database& db, std::string_view id, double duration_secs) {
  TRY(db.writer.execute("UPDATE tracks SET duration_secs = ?1 WHERE id = ?2", duration_secs, id));
  return {};
}

Status set_track_release(Database& db, std::string_view file_path, const TrackRelease& release) {
  std::optional<std::string> album_artist;
  if (release.album_artist) album_artist = std::string(trim_white_space(*release.album_artist));
  if (album_artist && album_artist->empty()) album_artist.reset();
  TRY(db.writer.execute("UPDATE tracks SET disc_number = ?1, track_number = ?2, album_artist = ?3, compilation = ?4 "
                        "WHERE file_path = ?5",
                        release.numbers.disc.value_or(0), release.numbers.track.value_or(0), album_artist,
                        static_cast<std::int64_t>(release.compilation ? 1 : 0), file_path));
  return {};
}

Status set_track_tag_facts(Database& db, std::string_view file_path, const TrackTagFacts& f) {
  TRY(db.writer.execute("UPDATE tracks SET replaygain_track_gain_db = COALESCE(?1, replaygain_track_gain_db), "
                        "replaygain_track_peak = COALESCE(?2, replaygain_track_peak), "
                        "replaygain_album_gain_db = COALESCE(?3, replaygain_album_gain_db), "
                        "replaygain_album_peak = COALESCE(?4, replaygain_album_peak), "
                        "musicbrainz_id = COALESCE(?5, musicbrainz_id) WHERE file_path = ?6",
                        f.track_gain_db, f.track_peak, f.album_gain_db, f.album_peak, f.musicbrainz_id, file_path));
  return {};
}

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

Status set_track_file_facts(Database& db, std::string_view file_path, std::optional<std::int64_t> file_mtime,
                            std::optional<std::int64_t> file_size) {
  TRY(db.writer.execute("UPDATE tracks SET file_mtime = ?1, file_size = ?2 WHERE file_path = ?3", file_mtime, file_size,
                        file_path));
  return {};
}

Result<std::optional<std::int64_t>> track_file_size(Database& db, std::string_view track_id) {
  auto st = TRY(db.writer.prepare_cached("SELECT file_size FROM tracks WHERE id = ?1"));
  TRY(st.bind(1, track_id));
  if (!TRY(st.step())) return std::optional<std::int64_t>{};
  return st.opt_int64(0);
}

} // namespace vornix
