/*
 * Turns rows of the tracks table into Track values and Track values into JSON. One column table,
 * kTrackRow, supplies both the select list and the reader, so a query built with track_select_list
 * matches what read_track_row expects. While rows are read, artist, album and genre pass through a
 * TrackTextInterner, which lets tracks with equal texts share one stored string. On the way out,
 * the serialize functions all go through write_track_members, which fixes the key order and
 * decides which absent values are written as null and which are left out.
 */
#include "vornix/db/track.hpp"

#include <cmath>

#include "track_queries.hpp"
#include "vornix/base/json.hpp"
#include "vornix/base/text.hpp"
#include "vornix/db/rows.hpp"
#include "vornix/db/sql.hpp"

namespace vornix {

// Gives every caller the same empty string, created on first use. C++ makes that first
// initialisation happen once even when threads race for it.
const std::shared_ptr<const std::string>& SharedText::empty() {
  static const auto e = std::make_shared<const std::string>();
  return e;
}

// Held behind a pointer, so the interner can be moved although a mutex cannot.
struct TrackTextInterner::State {
  mutable std::mutex mutex;
  // Keys live in the map's nodes, which never move; the view keys point into the stored texts.
  std::unordered_map<std::string_view, std::shared_ptr<const std::string>> texts;
};

// The constructor, destructor and moves are defined here because unique_ptr needs the complete
// State type to destroy it.
TrackTextInterner::TrackTextInterner() : state_(std::make_unique<State>()) {}
TrackTextInterner::~TrackTextInterner() = default;
// Moving hands over the state pointer and leaves the source with none. A moved-from interner must
// be assigned a new state before intern or size is called, since both dereference it at once.
TrackTextInterner::TrackTextInterner(TrackTextInterner&&) noexcept = default;
TrackTextInterner& TrackTextInterner::operator=(TrackTextInterner&&) noexcept = default;

// Returns the stored copy of an equal text, or stores a new one. Lookup and insertion happen under
// one lock, so two threads interning the same new text cannot both add it. Matching is byte for
// byte, so texts that differ only in case stay separate. Nothing is evicted here: the map's own
// reference keeps each text alive as long as the state exists.
SharedText TrackTextInterner::intern(std::string_view text) {
  std::lock_guard g(state_->mutex);
  auto it = state_->texts.find(text);
  if (it != state_->texts.end()) return SharedText(it->second);
  auto stored = std::make_shared<const std::string>(text);
  // The key has to view the stored string and not the argument, whose buffer may be gone after the
  // call. The string is const and owned by the same map entry, so the view stays valid as long as
  // the entry does.
  state_->texts.emplace(std::string_view(*stored), stored);
  return SharedText(stored);
}

// Counts distinct texts, not how often they were interned.
std::size_t TrackTextInterner::size() const {
  std::lock_guard g(state_->mutex);
  return state_->texts.size();
}

// All or nothing: ["a", 1] gives no value, not a list holding just "a". An empty array is valid
// and gives an empty list, which callers can tell apart from no value.
std::optional<std::vector<std::string>> parse_json_string_array(std::string_view text) {
  auto v = json::parse(text);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(v->items.size());
  for (auto& item : v->items) {
    // Returning here drops the strings already moved into out.
    if (!item.is_string()) return std::nullopt;
    out.push_back(std::move(item.text));
  }
  return out;
}

namespace {

using sql::col;

// A JSON array of strings; any other stored value reads as no tags.
std::optional<std::vector<std::string>> semantic_tags_column(const sql::Statement& st, int i) {
  auto text = st.lenient_text(i);
  return text ? parse_json_string_array(*text) : std::nullopt;
}

// Keys and paths stay byte-exact (a Latin-1 file name names its file); texts for showing are made
// valid, so one row written by another program never hides the library. The columns added after
// the first release read a damaged value as none.
const sql::Row<Track> kTrackRow{
    col("id", &Track::id, sql::exact_text),
    col("title", &Track::title, sql::display_text),
    col("artist", &Track::artist, sql::interned),
    col("album", &Track::album, sql::interned),
    col("year", &Track::year),
    col("genre", &Track::genre, sql::interned),
    col("duration_secs", &Track::duration_secs),
    col("file_path", &Track::file_path, sql::exact_text),
    col("cover_path", &Track::cover_path, sql::exact_text),
    col("bitrate", &Track::bitrate),
    col("format", &Track::format, sql::display_text),
    col("created_at", &Track::created_at, sql::display_text),
    col("replaygain_lufs", &Track::replaygain_lufs),
    col("replaygain_track_peak", &Track::replaygain_track_peak, sql::lenient),
    col("replaygain_track_gain_db", &Track::replaygain_track_gain_db, sql::lenient),
    col("replaygain_album_lufs", &Track::replaygain_album_lufs, sql::lenient),
    col("replaygain_album_peak", &Track::replaygain_album_peak, sql::lenient),
    col("replaygain_album_gain_db", &Track::replaygain_album_gain_db, sql::lenient),
    col("bpm", &Track::bpm),
    col("musical_key", &Track::musical_key, sql::display_text),
    col("source_url", &Track::source_url, sql::lenient),
    col("lead_trim_secs", &Track::lead_trim_secs, sql::lenient),
    col("tail_trim_secs", &Track::tail_trim_secs, sql::lenient),
    col("audio_suspicious", &Track::audio_suspicious, sql::lenient),
    col("sample_rate", &Track::sample_rate, sql::lenient),
    col("channels", &Track::channels, sql::lenient),
    col("musicbrainz_id", &Track::musicbrainz_id, sql::lenient),
    col("acoustic_fingerprint", &Track::acoustic_fingerprint, sql::lenient),
    col("file_missing", &Track::file_missing, sql::lenient),
    col("audio_corrupt", &Track::audio_corrupt, sql::lenient),
    col("semantic_tags", &Track::semantic_tags, semantic_tags_column),
    col("loudness_absent", &Track::loudness_absent, sql::lenient),
    col("replaygain_file_note", &Track::replaygain_file_note, sql::lenient),
};

} // namespace

const sql::Row<Track>& track_row() { return kTrackRow; }

std::string track_select_list(std::string_view prefix) { return kTrackRow.select_list(prefix); }

// Expects a row selected with the columns of track_select_list. Passing the same interner for a
// whole result set is what makes repeated artists, albums and genres share storage.
Result<Track> read_track_row(const sql::Statement& r, TrackTextInterner& interner) { return kTrackRow.read(r, interner); }

namespace {

// Keeps the key in the object even without a value, unlike the other opt_ helpers, which write
// nothing at all.
void opt_always(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  if (v) w.string(*v);
  else w.null();
}

void opt_number(json::Writer& w, std::string_view key, const std::optional<double>& v) {
  if (!v) return;
  w.key(key);
  w.f64(*v); // non-finite becomes null, the key stays
}

void opt_text(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  if (!v) return;
  w.key(key);
  w.string(*v);
}

// An absent flag writes no key, while a stored false is written as false, so a reader can tell
// unknown from no.
void opt_flag(json::Writer& w, std::string_view key, const std::optional<bool>& v) {
  if (!v) return;
  w.key(key);
  w.boolean(*v);
}

void opt_int(json::Writer& w, std::string_view key, const std::optional<std::int32_t>& v) {
  if (!v) return;
  w.key(key);
  w.integer(*v);
}

// Keys and paths are read byte-exact and may not be UTF-8; JSON carries their showable form and
// the page acts on a track through its id.
void exact_as_text(json::Writer& w, const std::string& v) {
  if (is_valid_utf8(v)) w.string(v);
  else w.string(utf8_lossy(v));
}

} // namespace

void write_track(json::Writer& w, const Track& t) {
  w.begin_object();
  write_track_members(w, t);
  w.end_object();
}

// Writes members without the surrounding braces, so the caller must have an object open and may
// add members of its own to it. The keys from id to created_at are always present, with null for a
// missing value, and the later ones appear only when set. A track with neither year nor bpm has
// "year": null and no bpm key.
void write_track_members(json::Writer& w, const Track& t) {
  w.key("id");
  exact_as_text(w, t.id);
  w.key("title");
  w.string(t.title);
  w.key("artist");
  w.string(t.artist.str());
  w.key("album");
  w.string(t.album.str());
  w.key("year");
  if (t.year) w.integer(*t.year);
  else w.null();
  w.key("genre");
  if (t.genre) w.string(t.genre->str());
  else w.null();
  w.key("duration_secs");
  w.f64(t.duration_secs);
  w.key("file_path");
  // The written path may differ from the stored bytes when those are not UTF-8, so it cannot be
  // relied on to open the file.
  exact_as_text(w, t.file_path);
  w.key("cover_path");
  if (t.cover_path) exact_as_text(w, *t.cover_path);
  else w.null();
  w.key("bitrate");
  if (t.bitrate) w.integer(*t.bitrate);
  else w.null();
  opt_always(w, "format", t.format);
  w.key("created_at");
  w.string(t.created_at);
  opt_number(w, "replaygain_lufs", t.replaygain_lufs);
  opt_number(w, "replaygain_track_peak", t.replaygain_track_peak);
  opt_number(w, "replaygain_track_gain_db", t.replaygain_track_gain_db);
  opt_number(w, "replaygain_album_lufs", t.replaygain_album_lufs);
  opt_number(w, "replaygain_album_peak", t.replaygain_album_peak);
  opt_number(w, "replaygain_album_gain_db", t.replaygain_album_gain_db);
  opt_number(w, "bpm", t.bpm);
  opt_text(w, "musical_key", t.musical_key);
  opt_text(w, "source_url", t.source_url);
  opt_number(w, "lead_trim_secs", t.lead_trim_secs);
  opt_number(w, "tail_trim_secs", t.tail_trim_secs);
  opt_flag(w, "audio_suspicious", t.audio_suspicious);
  opt_int(w, "sample_rate", t.sample_rate);
  opt_int(w, "channels", t.channels);
  opt_text(w, "musicbrainz_id", t.musicbrainz_id);
  opt_text(w, "acoustic_fingerprint", t.acoustic_fingerprint);
  opt_flag(w, "file_missing", t.file_missing);
  opt_flag(w, "audio_corrupt", t.audio_corrupt);
  // No tags value leaves the key out, while an empty list is written as [].
  if (t.semantic_tags) {
    w.key("semantic_tags");
    w.begin_array();
    for (const auto& tag : *t.semantic_tags) w.string(tag);
    w.end_array();
  }
  opt_flag(w, "loudness_absent", t.loudness_absent);
  opt_text(w, "replaygain_file_note", t.replaygain_file_note);
}

std::string serialize_track(const Track& t) {
  json::Writer w;
  write_track(w, t);
  return w.take();
}

// An empty list gives [], and the order of the input is kept.
std::string serialize_tracks(const std::vector<Track>& tracks) {
  json::Writer w;
  w.begin_array();
  for (const auto& t : tracks) write_track(w, t);
  w.end_array();
  return w.take();
}

// A missing track becomes the JSON literal null, so the result is a complete JSON value either
// way.
std::string serialize_track(const std::optional<Track>& t) {
  if (!t) return "null";
  return serialize_track(*t);
}

} // namespace vornix
