/*
 * Stores and loads data computed for a track: its seek index, its cover palette with audio levels,
 * and its feature vector. The first two have tables of their own keyed by track_id and are written
 * as upserts, while the vector is an encoded text column of tracks. Lookups of a single record
 * give an empty optional when there is no row. The feature vector readers differ in how they treat
 * damage: some drop the track, others keep it without a vector.
 */
#include "vornix/db/track_data.hpp"

#include "vornix/base/clock.hpp"
#include "vornix/base/json.hpp"
#include "vornix/base/time.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/rows.hpp"
#include "vornix/db/schema.hpp"

#include <fmt/format.h>

namespace vornix {
namespace {

// A float column stored as REAL.
Result<std::optional<float>> opt_float(const sql::Statement& st, int i) {
  auto v = TRY(st.opt_real(i));
  if (!v) return std::optional<float>{};
  return static_cast<float>(*v);
}

// The palette as a JSON array of colours; any other stored text reads as none.
Result<std::optional<std::vector<std::string>>> palette_column(const sql::Statement& st, int i) {
  auto text = TRY(st.opt_text(i));
  if (!text) return std::optional<std::vector<std::string>>{};
  return parse_json_string_array(*text);
}

const sql::Row<TrackPrecompute> kPrecomputeRow{
    sql::col("track_id", &TrackPrecompute::track_id),
    sql::col("cover_palette_json", &TrackPrecompute::cover_palette, palette_column),
    sql::col("audio_peak_db", &TrackPrecompute::audio_peak_db, opt_float),
    sql::col("audio_rms", &TrackPrecompute::audio_rms, opt_float),
    sql::col("computed_at", &TrackPrecompute::computed_at),
};

} // namespace

// Replaces every stored value of the track's existing row, including the build time, so the index
// always sits beside the size and mtime passed with it.
Status upsert_seek_index(Database& db, std::string_view track_id, std::int64_t file_size, std::int64_t file_mtime,
                         std::string_view index_json) {
  TRY(db.writer.execute(
      "INSERT INTO track_seek_index (track_id, file_size, file_mtime, index_json, built_at) VALUES (?1, ?2, ?3, ?4, ?5) "
      "ON CONFLICT(track_id) DO UPDATE SET file_size = excluded.file_size, file_mtime = excluded.file_mtime, "
      "index_json = excluded.index_json, built_at = excluded.built_at",
      track_id, file_size, file_mtime, index_json, rfc3339(system_clock().now())));
  return {};
}

// Looks up by track id alone and does not compare the stored file size or mtime.
Result<std::optional<std::string>> get_seek_index_json(Database& db, std::string_view track_id) {
  auto st = TRY(db.writer.prepare("SELECT index_json FROM track_seek_index WHERE track_id = ?1"));
  TRY(st.bind_all(track_id));
  auto row = TRY(st.step());
  if (!row) return std::optional<std::string>{};
  auto t = TRY(st.text(0));
  return std::optional<std::string>(std::move(t));
}

// All five keys are always written, with null for a value that is missing.
std::string serialize_track_precompute(const TrackPrecompute& p) {
  json::Writer w;
  w.begin_object();
  w.key("track_id");
  w.string(p.track_id);
  w.key("cover_palette");
  if (p.cover_palette) {
    w.begin_array();
    for (const auto& c : *p.cover_palette) w.string(c);
    w.end_array();
  } else {
    w.null();
  }
  w.key("audio_peak_db");
  if (p.audio_peak_db) w.f32(*p.audio_peak_db);
  else w.null();
  w.key("audio_rms");
  if (p.audio_rms) w.f32(*p.audio_rms);
  else w.null();
  w.key("computed_at");
  w.string(p.computed_at);
  w.end_object();
  return w.take();
}

// No row gives an empty optional, while a failed query gives an error.
Result<std::optional<TrackPrecompute>> read_track_precompute_row(Database& db, std::string_view track_id) {
  static const std::string sql = "SELECT " + kPrecomputeRow.select_list() + " FROM track_precompute WHERE track_id = ?1";
  auto st = TRY(db.writer.prepare(sql));
  TRY(st.bind_all(track_id));
  auto row = TRY(st.step());
  if (!row) return std::optional<TrackPrecompute>{};
  auto p = TRY(kPrecomputeRow.read(st));
  return std::optional<TrackPrecompute>(std::move(p));
}

Status upsert_track_precompute(Database& db, std::string_view track_id, const std::optional<std::vector<std::string>>& palette,
                               std::optional<float> peak_db, std::optional<float> rms) {
  std::optional<std::string> palette_json;
  // An absent palette stays NULL and keeps the stored one. An empty palette becomes [], which is
  // not NULL and so replaces it.
  if (palette) {
    json::Writer w;
    w.begin_array();
    for (const auto& c : *palette) w.string(c);
    w.end_array();
    palette_json = w.take();
  }
  TRY(db.writer.execute(
      "INSERT INTO track_precompute (track_id, cover_palette_json, audio_peak_db, audio_rms, computed_at) VALUES (?1, ?2, ?3, ?4, ?5) "
      "ON CONFLICT(track_id) DO UPDATE SET cover_palette_json = COALESCE(excluded.cover_palette_json, track_precompute.cover_palette_json), "
      "audio_peak_db = COALESCE(excluded.audio_peak_db, track_precompute.audio_peak_db), "
      "audio_rms = COALESCE(excluded.audio_rms, track_precompute.audio_rms), computed_at = excluded.computed_at",
      track_id, palette_json, peak_db, rms, rfc3339(system_clock().now())));
  return {};
}

// Folds every failure into no value: a query error, an unknown track, a NULL column and text that
// does not decode all look the same to the caller.
std::optional<std::vector<float>> get_track_feature_vector(Database& db, std::string_view track_id) {
  auto st = db.writer.prepare("SELECT feature_vector FROM tracks WHERE id = ?1");
  if (!st || !st->bind_all(track_id)) return std::nullopt;
  auto row = st->step();
  // Two checks are needed, the first for a failed step and the second for a step that found no
  // row.
  if (!row || !*row) return std::nullopt;
  auto text = st->opt_text(0);
  if (!text || !*text) return std::nullopt;
  auto v = decode_feature_vector(**text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Tracks whose id or vector cannot be read, or whose vector is empty or does not decode, are left
// out of the map. An error while stepping still fails the whole call.
Result<std::unordered_map<std::string, std::vector<float>>> list_track_feature_vectors(Database& db) {
  auto st = TRY(db.writer.prepare_cached("SELECT id, feature_vector FROM tracks WHERE feature_vector IS NOT NULL"));
  std::unordered_map<std::string, std::vector<float>> out;
  while (TRY(st.step())) {
    auto id = st.lenient_text(0);
    auto text = st.lenient_text(1);
    if (!id || !text || text->empty()) continue;
    if (auto v = decode_feature_vector(*text)) out.emplace(std::move(*id), std::move(*v));
  }
  return out;
}

namespace {

// read_feature_row reads these by position, 0 to 4, so the order here and the indexes there must
// change together.
constexpr std::string_view kFeatureRowColumns = "rowid, id, created_at, title, feature_vector";

Result<TrackFeatureRow> read_feature_row(const sql::Statement& st) {
  TrackFeatureRow row{.rowid = TRY(st.int64(0)),
                      .id = TRY(st.exact_text(1)),
                      .created_at = TRY(st.exact_text(2)),
                      .title = TRY(st.display_text(3)),
                      .stored = std::nullopt};
  // An empty, unreadable or undecodable vector leaves stored unset and keeps the row. A failed
  // read of any other column is an error.
  if (auto text = st.lenient_text(4); text && !text->empty())
    if (auto v = decode_feature_vector(*text)) row.stored = std::move(*v);
  return row;
}

} // namespace

// Returns every track, with or without a vector, in no set order.
Result<std::vector<TrackFeatureRow>> list_track_feature_rows(Database& db) {
  auto st = TRY(db.reader.prepare(fmt::format("SELECT {} FROM tracks", kFeatureRowColumns)));
  std::vector<TrackFeatureRow> out;
  while (TRY_CTX("leer vectores de pistas", st.step())) out.push_back(TRY(read_feature_row(st)));
  return out;
}

// Rows follow the order of rowids, but unknown ones are skipped, so positions in the two lists
// need not match. Asking for 5, 9, 5 when 9 does not exist gives the row of 5 twice.
Result<std::vector<TrackFeatureRow>> get_track_feature_rows(Database& db, std::span<const std::int64_t> rowids) {
  auto st = TRY(db.reader.prepare_cached(fmt::format("SELECT {} FROM tracks WHERE rowid = ?1", kFeatureRowColumns)));
  std::vector<TrackFeatureRow> out;
  for (const std::int64_t rowid : rowids) {
    // Ends the previous run so that the next rowid can be bound. SQLite counts parameters from 1
    // but result columns from 0.
    st.reset();
    TRY(st.bind(1, rowid));
    if (TRY_CTX("leer vectores de pistas", st.step())) out.push_back(TRY(read_feature_row(st)));
  }
  return out;
}

// Overwrites any earlier vector. An unknown id updates no row and still reports success.
Status set_track_feature_vector(Database& db, std::string_view track_id, const std::vector<float>& values) {
  TRY(db.writer.execute("UPDATE tracks SET feature_vector = ?1 WHERE id = ?2", encode_feature_vector(values), track_id));
  return {};
}

} // namespace vornix
