/*
 * Carries track lyrics between three forms: the TrackLyrics struct, its JSON record and the
 * track_lyrics table. In JSON each distinct line of text is stored once and cues refer to it by
 * index, so reading goes through a flat wire struct that is then resolved into cues with shared
 * text, while writing rebuilds the index. The table side reads one row by track id, upserts it,
 * deletes it or changes its offset alone. Cues and the enhanced flag travel only in the JSON,
 * since no column here holds them.
 */
#include "vornix/db/lyrics_store.hpp"

#include <cmath>
#include <string>
#include <unordered_map>

#include "history_rows.hpp"
#include "vornix/db/database.hpp"

namespace vornix {
namespace {

// A cue as it travels: its text by index into the record's "lines".
struct LyricCueWire {
  double time = 0;
  // Zero-based position in LyricsFlat::lines; it is checked against the size of that list only
  // when the codec turns wire cues into real ones.
  std::uint32_t line = 0;
  std::vector<LyricWord> words;
};

// The record exactly as the JSON lays it out, with lines and cues still apart. It lives only
// inside the codec's read, which moves its strings into the TrackLyrics.
struct LyricsFlat {
  std::string track_id;
  std::optional<std::string> plain_lyrics;
  std::optional<std::string> synced_lyrics;
  std::string source;
  bool synced = false;
  std::int32_t offset_ms = 0;
  std::string sync_quality;
  double confidence = 0;
  double lyrics_confidence = 0;
  std::string engine_version;
  std::vector<std::string> lines;
  std::vector<LyricCueWire> cues;
  bool enhanced = false;
};

} // namespace
} // namespace vornix

template <>
struct vornix::json::Record<vornix::LyricCueWire> {
  static constexpr std::string_view name = "LyricCue";
  static constexpr auto fields = std::tuple{json::required("time", &LyricCueWire::time),
                                            json::required("line", &LyricCueWire::line),
                                            json::member("words", &LyricCueWire::words, json::kOmitEmpty)};
};

// Used for reading only: the writer for TrackLyrics spells out its keys by hand, so a field added
// or renamed here must be changed there too.
template <>
struct vornix::json::Record<vornix::LyricsFlat> {
  static constexpr std::string_view name = "TrackLyrics";
  static constexpr auto fields = std::tuple{json::required("track_id", &LyricsFlat::track_id),
                                            json::member("plain_lyrics", &LyricsFlat::plain_lyrics),
                                            json::member("synced_lyrics", &LyricsFlat::synced_lyrics),
                                            json::required("source", &LyricsFlat::source),
                                            json::required("synced", &LyricsFlat::synced),
                                            json::required("offset_ms", &LyricsFlat::offset_ms),
                                            json::required("sync_quality", &LyricsFlat::sync_quality),
                                            json::required("confidence", &LyricsFlat::confidence),
                                            json::required("lyrics_confidence", &LyricsFlat::lyrics_confidence),
                                            json::required("engine_version", &LyricsFlat::engine_version),
                                            json::member("lines", &LyricsFlat::lines),
                                            json::member("cues", &LyricsFlat::cues),
                                            json::member("enhanced", &LyricsFlat::enhanced)};
};

// Parses into the flat record first and assigns out only at the very end, so a failed read leaves
// the caller's value untouched.
bool vornix::json::Codec<vornix::TrackLyrics>::read(const Value& v, TrackLyrics& out, Fail& f) {
  LyricsFlat flat;
  if (!Codec<LyricsFlat>::read(v, flat, f)) return false;
  // Each line once, shared by every cue that shows it.
  std::vector<SharedText> lines(flat.lines.begin(), flat.lines.end());
  std::vector<LyricCue> cues;
  cues.reserve(flat.cues.size());
  for (auto& c : flat.cues) {
    if (c.line >= lines.size()) {
      f = invalid_value(v, "cues whose line is one of lines");
      return false;
    }
    cues.push_back({.time = c.time, .text = lines[c.line], .words = std::move(c.words)});
  }
  out = TrackLyrics{.track_id = std::move(flat.track_id),
                    .plain_lyrics = std::move(flat.plain_lyrics),
                    .synced_lyrics = std::move(flat.synced_lyrics),
                    .source = std::move(flat.source),
                    .synced = flat.synced,
                    .offset_ms = flat.offset_ms,
                    .sync_quality = std::move(flat.sync_quality),
                    .confidence = flat.confidence,
                    .lyrics_confidence = flat.lyrics_confidence,
                    .engine_version = std::move(flat.engine_version),
                    .cues = std::move(cues),
                    .enhanced = flat.enhanced};
  return true;
}

// Optional parts are left out when they say nothing: without cues neither "lines" nor "cues" is
// written, and "enhanced" appears only when true.
void vornix::json::Codec<vornix::TrackLyrics>::write(Writer& w, const TrackLyrics& l) {
  w.begin_object();
  w.key("track_id");
  w.string(l.track_id);
  w.key("plain_lyrics");
  Codec<std::optional<std::string>>::write(w, l.plain_lyrics);
  w.key("synced_lyrics");
  Codec<std::optional<std::string>>::write(w, l.synced_lyrics);
  w.key("source");
  w.string(l.source);
  w.key("synced");
  w.boolean(l.synced);
  w.key("offset_ms");
  w.integer(l.offset_ms);
  w.key("sync_quality");
  w.string(l.sync_quality);
  w.key("confidence");
  w.f64(l.confidence);
  w.key("lyrics_confidence");
  w.f64(l.lyrics_confidence);
  w.key("engine_version");
  w.string(l.engine_version);
  if (!l.cues.empty()) {
    std::vector<std::string_view> lines;
    // The keys are views into the cues' own texts, which stay valid because l is not changed while
    // this runs.
    std::unordered_map<std::string_view, std::uint32_t> index;
    std::vector<std::uint32_t> line_of;
    line_of.reserve(l.cues.size());
    for (const auto& c : l.cues) {
      const std::string_view text = c.text.str();
      // The next free index is offered, and taken only if the text is new. Cue texts A, B, A give
      // lines [A, B] and line_of 0, 1, 0, so the repeated line is written once.
      auto [it, added] = index.try_emplace(text, static_cast<std::uint32_t>(lines.size()));
      if (added) lines.push_back(text);
      line_of.push_back(it->second);
    }
    w.key("lines");
    w.begin_array();
    for (const auto text : lines) w.string(text);
    w.end_array();
    w.key("cues");
    w.begin_array();
    // A second pass, since "lines" has to be complete before the cues are written; line_of runs
    // parallel to l.cues, which is why this loop counts.
    for (std::size_t i = 0; i < l.cues.size(); ++i) {
      const auto& c = l.cues[i];
      w.begin_object();
      w.key("time");
      Codec<double>::write(w, c.time);
      w.key("line");
      w.integer(line_of[i]);
      if (!c.words.empty()) {
        w.key("words");
        Codec<std::vector<LyricWord>>::write(w, c.words);
      }
      w.end_object();
    }
    w.end_array();
  }
  if (l.enhanced) {
    w.key("enhanced");
    w.boolean(true);
  }
  w.end_object();
}

namespace vornix {
namespace {

// A value read as `fallback` when the column does not hold it.
template <class V>
auto or_default(Result<V> (sql::Statement::*read)(int) const, V fallback) {
  // Any read error is swallowed here and replaced by the fallback. NULLs are already dealt with by
  // COALESCE in the columns that use it, so this covers values of the wrong kind.
  return [read, fallback](const sql::Statement& st, int i) { return (st.*read)(i).value_or(fallback); };
}

// The columns added after the first release never fail a read: an unreadable value takes its
// default, the lyrics confidence that of the match (read before it).
const sql::Row<TrackLyrics> kLyricsRow{
    sql::col("track_id", &TrackLyrics::track_id),
    sql::col("plain_lyrics", &TrackLyrics::plain_lyrics),
    sql::col("synced_lyrics", &TrackLyrics::synced_lyrics),
    sql::col("source", &TrackLyrics::source),
    sql::col("synced", &TrackLyrics::synced),
    sql::col("offset_ms", &TrackLyrics::offset_ms, or_default(&sql::Statement::int32, 0)),
    sql::col("COALESCE(sync_quality, 'unknown')", &TrackLyrics::sync_quality,
             or_default(&sql::Statement::text, std::string("unknown"))),
    sql::col("COALESCE(confidence, 0)", &TrackLyrics::confidence, or_default(&sql::Statement::real, 0.0)),
    sql::col("COALESCE(engine_version, '1')", &TrackLyrics::engine_version, or_default(&sql::Statement::text, std::string("1"))),
    {"COALESCE(lyrics_confidence, confidence, 0)",
     [](const sql::Statement& st, int i, TrackLyrics& out) -> Status {
       // Falls back to the confidence already stored in out, so this column has to stay after
       // "confidence" in the list.
       out.lyrics_confidence = st.real(i).value_or(out.confidence);
       return {};
     }},
};

} // namespace

// A track without a row gives an empty optional, not an error. At most one row can match, as the
// upserts rely on track_id being unique. The read goes through the writer handle.
Result<std::optional<TrackLyrics>> read_track_lyrics_row(Database& db, std::string_view track_id) {
  static const std::string sql = "SELECT " + kLyricsRow.select_list() + " FROM track_lyrics WHERE track_id = ?1";
  auto list = TRY(rows::query_list(db.writer, sql, "", kLyricsRow.reader(), track_id));
  if (list.empty()) return std::optional<TrackLyrics>{};
  return std::optional<TrackLyrics>(std::move(list.front()));
}

// Inserts or replaces the lyrics of a track, with one exception: an offset of 0 keeps the one
// already stored. With 250 in the row, an incoming 0 leaves 250, while an incoming -100 replaces
// it. Fresh lyrics therefore do not wipe a timing correction, and setting an offset back to 0 has
// to go through set_track_lyrics_offset.
Status upsert_track_lyrics(Database& db, const TrackLyrics& l) {
  // Empty quality and engine version are stored as the same defaults that the row reader uses for
  // NULL, so both read back alike.
  const std::string quality = l.sync_quality.empty() ? std::string("unknown") : l.sync_quality;
  const std::string engine = l.engine_version.empty() ? std::string("1") : l.engine_version;
  // "> 0" is false for NaN as well, which then falls back to the confidence.
  const double lyrics_confidence = l.lyrics_confidence > 0 ? l.lyrics_confidence : l.confidence;
  // Values are bound by position: the fetch time is ?6, ahead of the offset, and lyrics_confidence
  // comes last as ?11. A new column needs its place in the column list, the VALUES list, the
  // update part and the arguments.
  TRY(db.writer.execute(
      "INSERT INTO track_lyrics (track_id, plain_lyrics, synced_lyrics, source, synced, fetched_at, offset_ms, "
      "sync_quality, confidence, engine_version, lyrics_confidence) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11) "
      "ON CONFLICT(track_id) DO UPDATE SET plain_lyrics=excluded.plain_lyrics, synced_lyrics=excluded.synced_lyrics, "
      "source=excluded.source, synced=excluded.synced, fetched_at=excluded.fetched_at, "
      "offset_ms=CASE WHEN excluded.offset_ms != 0 THEN excluded.offset_ms ELSE track_lyrics.offset_ms END, "
      "sync_quality=excluded.sync_quality, confidence=excluded.confidence, engine_version=excluded.engine_version, "
      "lyrics_confidence=excluded.lyrics_confidence",
      l.track_id, l.plain_lyrics, l.synced_lyrics, l.source, l.synced, rows::now_text(), l.offset_ms, quality, l.confidence,
      engine, lyrics_confidence));
  return {};
}

// Removes the whole row, the stored offset included; a track that has no row is not an error.
Status delete_track_lyrics(Database& db, std::string_view track_id) {
  TRY(db.writer.execute("DELETE FROM track_lyrics WHERE track_id = ?1", track_id));
  return {};
}

// Works for a track without lyrics too: it inserts a row with NULL texts and source 'none' just to
// hold the offset. If a row exists, only offset_ms changes; the texts, source and fetch time stay.
// Unlike the upsert above, it stores 0 as given.
Status set_track_lyrics_offset(Database& db, std::string_view track_id, std::int32_t offset_ms) {
  TRY(db.writer.execute(
      "INSERT INTO track_lyrics (track_id, plain_lyrics, synced_lyrics, source, synced, fetched_at, offset_ms) "
      "VALUES (?1, NULL, NULL, 'none', 0, ?2, ?3) ON CONFLICT(track_id) DO UPDATE SET offset_ms=excluded.offset_ms",
      track_id, rows::now_text(), offset_ms));
  return {};
}

} // namespace vornix
