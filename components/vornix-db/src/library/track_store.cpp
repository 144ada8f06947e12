#include "vornix/db/track_store.hpp"

#include "search_rows.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "stats/stats_filter.hpp"
#include "track_queries.hpp"
#include "vornix/base/json.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/library_writes.hpp"
#include "vornix/db/manual_order_store.hpp"
#include "vornix/db/playlists_store.hpp"
#include "vornix/db/rows.hpp"

namespace vornix {
namespace {

// Semantic tags as stored: NULL for no tags or an empty list, else a compact JSON array.
std::optional<std::string> semantic_tags_column(const std::optional<std::vector<std::string>>& tags) {
  if (!tags || tags->empty()) return std::nullopt;
  json::Writer w;
  w.begin_array();
  for (const auto& t : *tags) w.string(t);
  w.end_array();
  return w.take();
}

std::string compact_id_list(std::span<const std::string> ids) {
  json::Writer w;
  w.begin_array();
  for (const auto& id : ids) w.string(id);
  w.end_array();
  return w.take();
}

} // namespace

std::uint64_t clamp_page_limit(std::uint64_t limit) { return std::clamp<std::uint64_t>(limit, 1, 500); }

Status write_track_search_texts(Database& db, const std::function<Result<std::string>()>& write) {
  TRY(db.writer.execute_batch("SAVEPOINT track_search_texts"));
  auto written = [&]() -> Status {
    const std::string id = TRY(write());
    return refresh_track_search_row(db, id);
  }();
  if (!written) {
    (void)db.writer.execute_batch("ROLLBACK TO track_search_texts; RELEASE track_search_texts");
    return written;
  }
  TRY(db.writer.execute_batch("RELEASE track_search_texts"));
  return {};
}

namespace {

constexpr std::string_view kInsertTrack =
    "INSERT INTO tracks (id, title, artist, album, year, genre, duration_secs, file_path, cover_path, bitrate, "
    "format, created_at, replaygain_lufs, bpm, musical_key, semantic_tags, source_url) "
    "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17)";

// kInsertTrack, or a statement that extends it, with the track's values.
Status execute_track_insert(Database& db, std::string_view sql, const Track& t) {
  TRY(db.writer.execute(sql, t.id, t.title, t.artist.str(), t.album.str(), t.year,
                        t.genre ? std::optional<std::string>(t.genre->str()) : std::nullopt, t.duration_secs, t.file_path,
                        t.cover_path, t.bitrate, t.format, t.created_at, t.replaygain_lufs, t.bpm, t.musical_key,
                        semantic_tags_column(t.semantic_tags), t.source_url));
  return {};
}

// The row of the track's file, written or updated; returns the id it is stored under.
Result<std::string> write_track_row(Database& db, const Track& t) {
  static const std::string upsert =
      std::string(kInsertTrack) +
      " ON CONFLICT(file_path) DO UPDATE SET title=excluded.title, artist=excluded.artist, album=excluded.album, "
      "year=excluded.year, genre=excluded.genre, duration_secs=excluded.duration_secs, "
      "cover_path=excluded.cover_path, bitrate=excluded.bitrate, format=excluded.format, "
      "replaygain_lufs=COALESCE(excluded.replaygain_lufs, tracks.replaygain_lufs), "
      "bpm=COALESCE(excluded.bpm, tracks.bpm), musical_key=COALESCE(excluded.musical_key, tracks.musical_key), "
      "semantic_tags=COALESCE(excluded.semantic_tags, tracks.semantic_tags), "
      "source_url=COALESCE(excluded.source_url, tracks.source_url)";
  TRY(execute_track_insert(db, upsert, t));
  // A file already in the library keeps its track's id, which may not be the one given.
  return db.writer.query_text("SELECT id FROM tracks WHERE file_path = ?1", t.file_path);
}

} // namespace

Status upsert_track(Database& db, const Track& t) {
  std::string stored_id;
  TRY(write_track_search_texts(db, [&]() -> Result<std::string> {
    stored_id = TRY(write_track_row(db, t));
    return stored_id;
  }));
  (void)place_new_track_in_library_order(db, stored_id);
  return {};
}

Status insert_new_track(Database& db, const Track& t) {
  TRY(execute_track_insert(db, kInsertTrack, t));
  const std::string genre = t.genre ? t.genre->str() : std::string();
  TRY(insert_search_row(db.writer, {t.id, t.title, t.artist.str(), t.album.str(), genre}));
  (void)place_new_track_in_library_order(db, t.id);
  return {};
}

Status refresh_track_search_row(Database& db, std::string_view track_id) {
  TRY(delete_search_row(db.writer, track_id));
  return insert_search_row_of_track(db.writer, track_id);
}

Status replace_track_file(Database& db, const ReplaceTrackFile& a) {
  // Another track's row, with its history, lyrics and pins, is never given up for this one's file.
  auto other_id = TRY(
      query_optional_text(db.writer, "SELECT id FROM tracks WHERE file_path = ?1 AND id != ?2 LIMIT 1", a.file_path, a.track_id));
  if (other_id) return fail(fmt::format("la ruta {} pertenece a otra pista ({})", a.file_path, *other_id));

  return write_track_search_texts(db, [&]() -> Result<std::string> {
    TRY(db.writer.execute(
        "UPDATE tracks SET title = ?1, artist = ?2, album = ?3, duration_secs = ?4, file_path = ?5, "
        "cover_path = COALESCE(?6, cover_path), bitrate = ?7, format = ?8, source_url = COALESCE(?9, source_url), "
        "sample_rate = NULL, channels = NULL, replaygain_lufs = NULL, replaygain_track_peak = NULL, "
        "replaygain_track_gain_db = NULL, replaygain_album_lufs = NULL, replaygain_album_peak = NULL, "
        "replaygain_album_gain_db = NULL, bpm = NULL, musical_key = NULL, file_missing = 0, audio_corrupt = 0 "
        "WHERE id = ?10",
        a.title, a.artist, a.album, a.duration_secs, a.file_path, a.cover_path, a.bitrate, a.format, a.source_url, a.track_id));
    // Derived data of the old file is computed again; track_audio_quality may not exist yet.
    (void)db.writer.execute("DELETE FROM track_audio_quality WHERE track_id = ?1", a.track_id);
    (void)db.writer.execute("DELETE FROM track_precompute WHERE track_id = ?1", a.track_id);
    TRY(db.writer.execute("DELETE FROM track_loudness_blocks WHERE track_id = ?1", a.track_id));
    TRY(db.writer.execute("UPDATE tracks SET loudness_absent = NULL, replaygain_file_note = NULL WHERE id = ?1", a.track_id));
    return a.track_id;
  });
}

Status delete_track(Database& db, std::string_view id) {
  for (std::string_view sql : {"DELETE FROM track_lyrics WHERE track_id = ?1", "DELETE FROM pinned_tracks WHERE track_id = ?1",
                               "DELETE FROM play_history WHERE track_id = ?1"}) {
    TRY(db.writer.execute(sql, id));
  }
  (void)db.writer.execute("DELETE FROM user_sort_order WHERE track_id = ?1", id);
  TRY(db.writer.execute("DELETE FROM track_loudness_blocks WHERE track_id = ?1", id));
  TRY(db.writer.execute("DELETE FROM tracks WHERE id = ?1", id));

  auto playlists = TRY(list_playlists(db));
  for (const auto& p : playlists) {
    if (std::find(p.track_ids.begin(), p.track_ids.end(), id) == p.track_ids.end()) continue;
    std::vector<std::string> kept;
    kept.reserve(p.track_ids.size());
    for (const auto& tid : p.track_ids)
      if (tid != id) kept.push_back(tid);
    TRY(db.writer.execute("UPDATE playlists SET track_ids_json = ?1 WHERE id = ?2", compact_id_list(kept), p.id));
  }
  return {};
}

Result<std::uint64_t> count_tracks(Database& db) {
  // The kept total; a file opened as it lies, from before the table, is counted row by row.
  auto kept = db.reader.query_int64("SELECT n FROM track_total WHERE id = 1");
  auto n = kept ? *kept : TRY(db.reader.query_int64("SELECT COUNT(*) FROM tracks"));
  return static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0));
}

Result<std::vector<Track>> list_library_tracks(Database& db) {
  auto rows = TRY(query_tracks(db.reader, db.interner,
                               fmt::format("SELECT {} FROM tracks ORDER BY created_at DESC, rowid DESC", track_select_list()),
                               "leer pistas"));
  return apply_manual_order(db, kLibrarySection, std::move(rows));
}

namespace {

// Where a page of the library in its default order starts when a page before it was read: the key of that page's
// last row, so that scrolling on seeks to it instead of stepping over every row before it (at 100,000 tracks,
// milliseconds), and the library's count then. An anchor holds while no row the page shows was written since its
// page was read; read under the library's lock, it also outlives writes that only added rows (an import): those
// are the rows past its largest rowid, and the ones that sort before it move it down by their number.
struct PageAnchor {
  std::string library;
  std::uint64_t version = 0;
  std::uint64_t offset = 0; // the rows up to and with the anchor's own
  std::uint64_t total = 0;
  std::int64_t last_rowid = 0;
  std::string created_at;
  std::int64_t rowid = 0;
};

struct PageAnchors {
  std::mutex mutex;
  std::array<PageAnchor, 8> kept;
  std::size_t next = 0;
};

PageAnchors& page_anchors() {
  static PageAnchors anchors;
  return anchors;
}

// The anchor of exactly this page at this version, else the furthest one short of the page's end. One read at a
// later version than this read's shows rows this read does not: never.
std::optional<PageAnchor> find_page_anchor(const std::string& library, std::uint64_t version, std::uint64_t offset,
                                           std::uint64_t limit) {
  auto& anchors = page_anchors();
  std::lock_guard lock(anchors.mutex);
  const PageAnchor* best = nullptr;
  for (const auto& a : anchors.kept) {
    if (a.offset == 0 || a.library != library || a.version > version) continue;
    if (a.version == version && a.offset == offset) return a;
    if (a.offset <= offset + limit &&
        (best == nullptr || a.offset > best->offset || (a.offset == best->offset && a.version > best->version)))
      best = &a;
  }
  if (best != nullptr) return *best;
  return std::nullopt;
}

void keep_page_anchor(PageAnchor anchor) {
  auto& anchors = page_anchors();
  std::lock_guard lock(anchors.mutex);
  anchors.kept[anchors.next] = std::move(anchor);
  anchors.next = (anchors.next + 1) % anchors.kept.size();
}

// The page after `page` starts after its last row: that row's stored key, byte for byte.
void remember_next_page(Database& db, std::uint64_t version, const TracksPage& page) {
  if (page.tracks.size() != page.limit) return;
  auto st = db.reader.prepare_cached("SELECT created_at, rowid, (SELECT MAX(rowid) FROM tracks) FROM tracks WHERE id = ?1");
  if (!st || !st->bind_all(page.tracks.back().id)) return;
  auto row = st->step();
  if (!row || !*row) return;
  auto created_at = st->exact_text(0);
  auto rowid = st->int64(1);
  auto last_rowid = st->int64(2);
  if (!created_at || !rowid || !last_rowid) return;
  keep_page_anchor({.library = db.path.string(),
                    .version = version,
                    .offset = page.offset + page.limit,
                    .total = page.total,
                    .last_rowid = *last_rowid,
                    .created_at = std::move(*created_at),
                    .rowid = *rowid});
}

// Where the anchor's row stands now and the library's count: unchanged at its own version; after writes, only when
// every row they touched is newer than its read (no row it counted moved or went).
struct PlacedAnchor {
  std::uint64_t offset = 0;
  std::uint64_t total = 0;
};

Result<std::optional<PlacedAnchor>> place_page_anchor(Database& db, const PageAnchor& a, std::uint64_t version) {
  if (a.version == version) return std::optional(PlacedAnchor{.offset = a.offset, .total = a.total});
  if (a.version > version) return std::optional<PlacedAnchor>{};
  const LibraryRowChanges changes = library_rows_changed_since(a.version);
  if (!changes.complete || changes.order_changed) return std::optional<PlacedAnchor>{};
  if (!changes.track_rowids.empty() && changes.track_rowids.front() <= a.last_rowid) return std::optional<PlacedAnchor>{};
  auto st = TRY(db.reader.prepare_cached(
      "SELECT COUNT(*), COALESCE(SUM(created_at > ?1 OR (created_at = ?1 AND rowid > ?2)), 0) FROM tracks WHERE rowid > ?3"));
  TRY(st.bind_all(a.created_at, a.rowid, a.last_rowid));
  if (!TRY(st.step())) return std::optional<PlacedAnchor>{};
  const auto added = static_cast<std::uint64_t>(std::max<std::int64_t>(TRY(st.int64(0)), 0));
  const auto before = static_cast<std::uint64_t>(std::max<std::int64_t>(TRY(st.int64(1)), 0));
  return std::optional(PlacedAnchor{.offset = a.offset + before, .total = a.total + added});
}

// The `count` rows beside the anchor's own, in page order: those that end at it (read upwards from it), or those
// after it. In two seeks: the rows of the anchor's own time, then those of the times beyond. A comparison of
// (created_at, rowid) seeks only on the time and steps over every row of an equal one (a whole import).
enum class AnchorSide { UpTo, After };
Result<std::vector<Track>> rows_beside_anchor(Database& db, const PageAnchor& a, std::int64_t count, AnchorSide side) {
  const bool up = side == AnchorSide::UpTo;
  const std::string_view order = up ? "ASC" : "DESC";
  auto rows = TRY(
      query_tracks(db.reader, db.interner,
                   fmt::format("SELECT {} FROM tracks WHERE created_at = ?1 AND rowid {} ?2 ORDER BY rowid {} LIMIT ?3",
                               track_select_list(), up ? ">=" : "<", order),
                   "leer página de pistas", a.created_at, a.rowid, count));
  if (std::cmp_less(rows.size(), count)) {
    auto beyond = TRY(
        query_tracks(db.reader, db.interner,
                     fmt::format("SELECT {} FROM tracks WHERE created_at {} ?1 ORDER BY created_at {}, rowid {} LIMIT ?2",
                                 track_select_list(), up ? ">" : "<", order, order),
                     "leer página de pistas", a.created_at, count - static_cast<std::int64_t>(rows.size())));
    std::move(beyond.begin(), beyond.end(), std::back_inserter(rows));
  }
  if (up) std::reverse(rows.begin(), rows.end());
  return rows;
}

// The page in the default order from an anchor within one page of it, or nothing when none serves.
Result<std::optional<TracksPage>> page_from_anchor(Database& db, std::uint64_t version, std::uint64_t offset,
                                                   std::uint64_t limit) {
  const auto anchor = find_page_anchor(db.path.string(), version, offset, limit);
  if (!anchor) return std::optional<TracksPage>{};
  const auto placed = TRY(place_page_anchor(db, *anchor, version));
  if (!placed || placed->offset < offset || placed->offset > offset + limit || offset >= placed->total)
    return std::optional<TracksPage>{};
  TracksPage page{.tracks = {}, .total = placed->total, .offset = offset, .limit = limit};
  const auto up = static_cast<std::int64_t>(placed->offset - offset);
  if (up > 0) page.tracks = TRY(rows_beside_anchor(db, *anchor, up, AnchorSide::UpTo));
  if (std::cmp_less(page.tracks.size(), limit)) {
    auto after = TRY(rows_beside_anchor(db, *anchor, static_cast<std::int64_t>(limit - page.tracks.size()), AnchorSide::After));
    std::move(after.begin(), after.end(), std::back_inserter(page.tracks));
  }
  return std::optional(std::move(page));
}

// The page from rows that are those of `version` (nullopt: of no version known, so no anchor is taken or kept).
// A reader of its own asks whether a manual order is set in its snapshot too.
Result<TracksPage> read_library_page(Database& db, std::optional<std::uint64_t> version, std::uint64_t offset,
                                     std::uint64_t limit, PageRead read) {
  const bool manual = read == PageRead::UnderLibraryLock
                          ? TRY(section_has_manual_order(db, kLibrarySection))
                          : TRY(db.reader.query_int64("SELECT COUNT(*) FROM user_sort_order WHERE section_id = ?1",
                                                      kLibrarySection)) > 0;
  if (!manual && version) {
    if (auto page = TRY(page_from_anchor(db, *version, offset, clamp_page_limit(limit)))) {
      remember_next_page(db, *version, *page);
      return std::move(*page);
    }
  }
  auto total = TRY(count_tracks(db));
  TracksPage page{.tracks = {}, .total = total, .offset = std::min(offset, total), .limit = clamp_page_limit(limit)};
  const auto lim = static_cast<std::int64_t>(page.limit);
  const auto off = static_cast<std::int64_t>(page.offset);
  if (manual) {
    page.tracks = TRY(
        query_tracks(db.reader, db.interner,
                     fmt::format("SELECT {} FROM tracks t LEFT JOIN user_sort_order u ON u.track_id = t.id AND u.section_id = ?1 "
                                 "ORDER BY CASE WHEN u.position IS NULL THEN 1 ELSE 0 END, u.position ASC, t.created_at DESC, "
                                 "t.rowid DESC LIMIT ?2 OFFSET ?3",
                                 track_select_list("t.")),
                     "leer página de pistas (orden manual)", kLibrarySection, lim, off));
  } else {
    page.tracks = TRY(query_tracks(db.reader, db.interner,
                                   fmt::format("SELECT {} FROM tracks ORDER BY created_at DESC, rowid DESC LIMIT ?1 OFFSET ?2",
                                               track_select_list()),
                                   "leer página de pistas", lim, off));
    if (version) remember_next_page(db, *version, page);
  }
  return page;
}

} // namespace

Result<TracksPage> get_library_page(Database& db, std::uint64_t offset, std::uint64_t limit, PageRead read) {
  // Under the lock no commit of this process is between landing and publishing: the rows are the version's.
  if (read == PageRead::UnderLibraryLock) return read_library_page(db, library_rows_version(), offset, limit, read);
  // On a handle of its own the rows are one snapshot's, known to be a version's only when settled.
  auto settled = TRY(begin_settled_read(db.reader));
  if (!settled) return read_library_page(db, std::nullopt, offset, limit, read);
  auto page = read_library_page(db, settled->version, offset, limit, read);
  settled->tx.rollback();
  return page;
}

Result<TracksPage> get_visible_library_page(Database& db, std::uint64_t offset, std::uint64_t limit, const TrackFilter& filter) {
  const TrackFilterSql f = stats::filter_for(&filter);
  // Count and rows from one snapshot: a commit between them would make the total disagree with the rows.
  std::optional<sql::Transaction> snapshot;
  if (db.reader.autocommit()) snapshot.emplace(TRY(sql::Transaction::begin(db.reader)));
  auto counted = TRY(stats::prepare(db.reader, "SELECT COUNT(*) FROM tracks t WHERE 1", f, ""));
  const auto total = static_cast<std::uint64_t>(
      std::max<std::int64_t>(TRY_CTX("leer página de pistas", stats::single_int(counted)), 0));
  TracksPage page{.tracks = {}, .total = total, .offset = std::min(offset, total), .limit = clamp_page_limit(limit)};
  const bool manual = TRY(db.reader.query_int64("SELECT COUNT(*) FROM user_sort_order WHERE section_id = ?1", kLibrarySection)) >
                      0;
  // The filter's placeholders are anonymous and follow the statement's own numbered ones in the text: the limit and
  // the offset are numbered past them.
  const std::size_t own = manual ? 1 : 0;
  const std::size_t lim_at = own + f.values.size() + 1;
  std::vector<sql::Value> values;
  if (manual) values.emplace_back(std::string(kLibrarySection));
  const std::string head =
      manual ? fmt::format("SELECT {} FROM tracks t LEFT JOIN user_sort_order u ON u.track_id = t.id AND u.section_id = ?1 "
                           "WHERE 1",
                           track_select_list("t."))
             : fmt::format("SELECT {} FROM tracks t WHERE 1", track_select_list("t."));
  const std::string tail =
      manual ? fmt::format("ORDER BY CASE WHEN u.position IS NULL THEN 1 ELSE 0 END, u.position ASC, t.created_at DESC, "
                           "t.rowid DESC LIMIT ?{} OFFSET ?{}",
                           lim_at, lim_at + 1)
             : fmt::format("ORDER BY t.created_at DESC, t.rowid DESC LIMIT ?{} OFFSET ?{}", lim_at, lim_at + 1);
  for (const auto& v : f.values) values.emplace_back(v);
  values.emplace_back(static_cast<std::int64_t>(page.limit));
  values.emplace_back(static_cast<std::int64_t>(page.offset));
  auto st = TRY(db.reader.prepare(head + f.condition + " " + tail));
  TRY(st.bind_values(values));
  page.tracks = TRY_CTX("leer página de pistas", collect_rows(st, track_row().reader(db.interner)));
  if (snapshot) snapshot->rollback();
  return page;
}

Result<std::vector<Track>> list_tracks_after_id(Database& db, std::string_view after_id, std::uint64_t limit) {
  return query_tracks(db.reader, db.interner,
                      fmt::format("SELECT {} FROM tracks WHERE id > ?1 ORDER BY id LIMIT ?2", track_select_list()), "leer pistas",
                      after_id, static_cast<std::int64_t>(clamp_page_limit(limit)));
}

Result<std::vector<Track>> list_recent_tracks(Database& db, std::uint64_t limit, const TrackFilter* hidden) {
  auto manual = TRY(section_has_manual_order(db, kRecentSection));
  const auto lim = static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX));
  if (hidden == nullptr) {
    if (manual) return recent_tracks_in_manual_order(db, lim);
    return query_tracks(
        db.writer, db.interner,
        fmt::format("SELECT {} FROM tracks t WHERE t.id NOT IN ( SELECT ij.track_id FROM ingest_jobs ij WHERE "
                    "ij.status = 'running' AND ij.track_id IS NOT NULL ) ORDER BY t.created_at DESC, t.rowid DESC LIMIT ?1",
                    track_select_list("t.")),
        "leer añadidos recientemente", lim);
  }
  // The same lists with the hidden tracks left out before the limit: numbered values first, the filter's after.
  const TrackFilterSql f = stats::filter_for(hidden);
  constexpr std::string_view kNotRunning =
      "t.id NOT IN ( SELECT ij.track_id FROM ingest_jobs ij WHERE ij.status = 'running' AND ij.track_id IS NOT NULL )";
  std::vector<sql::Value> values;
  std::string sql;
  if (manual) {
    values.emplace_back(std::string(kRecentSection));
    sql = fmt::format("SELECT {} FROM tracks t INNER JOIN user_sort_order u ON u.track_id = t.id AND u.section_id = ?1 "
                      "WHERE {}{} ORDER BY u.position ASC LIMIT ?{}",
                      track_select_list("t."), kNotRunning, f.condition, 2 + f.values.size());
  } else {
    sql = fmt::format("SELECT {} FROM tracks t WHERE {}{} ORDER BY t.created_at DESC, t.rowid DESC LIMIT ?{}",
                      track_select_list("t."), kNotRunning, f.condition, 1 + f.values.size());
  }
  for (const auto& v : f.values) values.emplace_back(v);
  values.emplace_back(lim);
  auto st = TRY(db.writer.prepare(sql));
  TRY(st.bind_values(values));
  return TRY_CTX("leer añadidos recientemente", collect_rows(st, track_row().reader(db.interner)));
}

Result<std::vector<Track>> list_pinned_tracks(Database& db) {
  return query_tracks(
      db.writer, db.interner,
      fmt::format("SELECT {} FROM tracks t INNER JOIN pinned_tracks p ON t.id = p.track_id ORDER BY p.position ASC",
                  track_select_list("t.")),
      "leer fijados");
}

Result<std::optional<Track>> get_track_by_file_path(Database& db, std::string_view file_path) {
  return query_one_track(db.reader, db.interner, fmt::format("SELECT {} FROM tracks WHERE file_path = ?1", track_select_list()),
                         file_path);
}

Result<std::uint64_t> count_tracks_with_file_path(Database& db, std::string_view file_path) {
  auto n = TRY(db.reader.query_int64("SELECT COUNT(*) FROM tracks WHERE file_path = ?1", file_path));
  return static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0));
}

Result<std::vector<std::string>> list_track_paths_by_key(Database& db, std::string_view key) {
  // SQLite's own lower() folds ASCII letters only, as the key does.
  auto st = TRY(db.reader.prepare(
      "SELECT file_path FROM tracks WHERE lower(replace(file_path, '/', '\\')) = ?1 ORDER BY created_at DESC, rowid DESC"));
  TRY(st.bind(1, key));
  std::vector<std::string> out;
  while (TRY(st.step())) out.push_back(TRY(st.exact_text(0)));
  return out;
}

Result<std::vector<Track>> get_tracks_by_id_list(Database& db, const std::vector<std::string>& ids) {
  if (ids.empty()) return std::vector<Track>{};
  std::string sql = fmt::format("SELECT {} FROM tracks WHERE id IN (", track_select_list());
  std::vector<sql::Value> params;
  params.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    sql += fmt::format("{}?{}", i == 0 ? "" : ", ", i + 1);
    params.emplace_back(ids[i]);
  }
  sql += ")";
  auto st = TRY(db.reader.prepare(sql));
  TRY(st.bind_values(params));
  auto rows = TRY_CTX("leer pistas por id", collect_rows(st, track_row().reader(db.interner)));
  std::unordered_map<std::string_view, std::size_t> last;
  for (std::size_t i = 0; i < ids.size(); ++i) last[ids[i]] = i;
  std::stable_sort(rows.begin(), rows.end(), [&](const Track& a, const Track& b) { return last[a.id] < last[b.id]; });
  return rows;
}

Result<std::vector<Track>> list_corrupt_tracks(Database& db, std::uint64_t limit, const TrackFilter* filter) {
  auto st = TRY(stats::prepare(db.writer, "SELECT " + track_select_list("t.") + " FROM tracks t WHERE t.audio_corrupt = 1",
                               stats::filter_for(filter), "ORDER BY t.title LIMIT ?1",
                               {sql::Value(static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX)))}));
  return with_context(collect_rows(st, track_row().reader(db.interner)), "corrupt tracks");
}

// ---- single-track lookups ----

Result<bool> library_names_file(Database& db, std::string_view path) {
  auto found = TRY(db.reader.query_int64(
      "SELECT EXISTS(SELECT 1 FROM tracks WHERE file_path = ?1) OR EXISTS(SELECT 1 FROM tracks WHERE cover_path = ?1)", path));
  return found != 0;
}

Result<std::vector<std::string>> track_ids_naming_file(Database& db, std::string_view path) {
  auto st = TRY(
      db.reader.prepare("SELECT id FROM tracks WHERE file_path = ?1 UNION SELECT id FROM tracks WHERE cover_path = ?1"));
  TRY(st.bind(1, path));
  std::vector<std::string> ids;
  while (TRY(st.step())) ids.push_back(TRY(st.text(0)));
  return ids;
}

Result<std::optional<Track>> get_track_by_id(Database& db, std::string_view id) {
  return query_one_track(db.reader, db.interner, fmt::format("SELECT {} FROM tracks WHERE id = ?1", track_select_list()), id);
}

Result<std::optional<Track>> get_track_by_fingerprint(Database& db, std::string_view fingerprint) {
  return query_one_track(db.writer, db.interner,
                         fmt::format("SELECT {} FROM tracks WHERE {} LIMIT 1", track_select_list(), kTrackFingerprintLookup),
                         fingerprint);
}

Result<std::vector<Track>> find_tracks_with_fingerprint(Database& db, std::string_view fingerprint, std::string_view exclude_id) {
  return query_tracks(db.writer, db.interner,
                      fmt::format("SELECT {} FROM tracks WHERE {} AND id != ?2 LIMIT 8", track_select_list(),
                                  kTrackFingerprintLookup),
                      "", fingerprint, exclude_id);
}

Result<std::optional<std::string>> find_track_id_by_source_url(Database& db, std::string_view url) {
  return query_optional_text(
      db.writer, "SELECT id FROM tracks WHERE source_url IS NOT NULL AND LOWER(TRIM(source_url)) = LOWER(TRIM(?1)) LIMIT 1", url);
}

Result<std::optional<std::string>> find_track_id_by_source_url_like(Database& db, std::string_view url) {
  std::string_view trimmed = trim_white_space(url);
  if (trimmed.size() < 8) return std::optional<std::string>{};
  std::string pattern = "%";
  for (char c : trimmed)
    if (c != '%' && c != '_') pattern += c;
  pattern += '%';
  return query_optional_text(db.writer, "SELECT id FROM tracks WHERE source_url IS NOT NULL AND LOWER(source_url) LIKE LOWER(?1) LIMIT 1",
                             pattern);
}

Result<std::vector<std::string>> list_track_source_url_keys(Database& db) {
  auto st = TRY(db.writer.prepare("SELECT LOWER(TRIM(source_url)) FROM tracks WHERE source_url IS NOT NULL"));
  return collect_text_rows(st);
}

Result<std::optional<std::string>> find_track_id_by_title_artist(Database& db, std::string_view title, std::string_view artist) {
  return query_optional_text(db.reader,
                             "SELECT id FROM tracks WHERE LOWER(TRIM(title)) = LOWER(TRIM(?1)) AND LOWER(TRIM(artist)) = LOWER(TRIM(?2)) "
                             "AND COALESCE(file_missing, 0) = 0 LIMIT 1",
                             title, artist);
}

Result<bool> track_file_path_exists(Database& db, std::string_view file_path) {
  auto n = TRY(db.writer.query_int64("SELECT COUNT(*) FROM tracks WHERE file_path = ?1", file_path));
  return n > 0;
}

Result<std::unordered_set<std::string>> list_present_track_ids(Database& db, std::span<const std::string> ids) {
  if (ids.empty()) return std::unordered_set<std::string>{};
  // One statement for any number of ids: the list travels as one JSON parameter, never as SQL text.
  auto st = TRY(db.reader.prepare_cached("SELECT id FROM tracks WHERE id IN (SELECT value FROM json_each(?1))"));
  TRY(st.bind(1, compact_id_list(ids)));
  std::unordered_set<std::string> present;
  while (TRY_CTX("leer pistas por id", st.step())) present.insert(TRY(st.text(0)));
  return present;
}

Result<bool> track_exists(Database& db, std::string_view id) {
  auto n = TRY(db.writer.query_int64("SELECT COUNT(*) FROM tracks WHERE id = ?1", id));
  return n > 0;
}

} // namespace vornix
