#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vornix/base/error.hpp"

namespace vornix {

namespace sql {
class Statement;
}
namespace json {
class Writer;
}

// An immutable, reference-counted text; equal texts read through one handle share one instance.
class SharedText {
public:
  SharedText() : p_(empty()) {}
  SharedText(std::string text) : p_(std::make_shared<const std::string>(std::move(text))) {} // NOLINT: implicit by design
  SharedText(const char* text) : SharedText(std::string(text)) {}                               // NOLINT
  explicit SharedText(std::shared_ptr<const std::string> p) : p_(p ? std::move(p) : empty()) {}

  [[nodiscard]] const std::string& str() const { return *p_; }
  operator const std::string&() const { return *p_; } // NOLINT
  operator std::string_view() const { return *p_; }   // NOLINT
  [[nodiscard]] bool empty_text() const { return p_->empty(); }
  [[nodiscard]] bool same_instance(const SharedText& o) const { return p_ == o.p_; }

  friend bool operator==(const SharedText& a, const SharedText& b) { return *a.p_ == *b.p_; }
  friend bool operator==(const SharedText& a, std::string_view b) { return *a.p_ == b; }
  friend auto operator<=>(const SharedText& a, const SharedText& b) { return *a.p_ <=> *b.p_; }

private:
  static const std::shared_ptr<const std::string>& empty();
  std::shared_ptr<const std::string> p_;
};

// One per database handle. Safe for concurrent use; never pruned.
class TrackTextInterner {
public:
  TrackTextInterner();
  ~TrackTextInterner();
  TrackTextInterner(TrackTextInterner&&) noexcept;
  TrackTextInterner& operator=(TrackTextInterner&&) noexcept;

  [[nodiscard]] SharedText intern(std::string_view text);
  [[nodiscard]] std::size_t size() const;

private:
  struct State;
  std::unique_ptr<State> state_;
};

// The library's track record: 31 of the columns of `tracks`, in this order.
struct Track {
  std::string id;
  std::string title;
  SharedText artist;
  SharedText album;
  std::optional<std::int32_t> year;
  std::optional<SharedText> genre;
  double duration_secs = 0.0;
  std::string file_path;
  std::optional<std::string> cover_path;
  std::optional<std::int32_t> bitrate;
  std::optional<std::string> format;
  std::string created_at;
  std::optional<double> replaygain_lufs;
  std::optional<double> replaygain_track_peak;
  std::optional<double> replaygain_track_gain_db;
  std::optional<double> replaygain_album_lufs;
  std::optional<double> replaygain_album_peak;
  std::optional<double> replaygain_album_gain_db;
  std::optional<double> bpm;
  std::optional<std::string> musical_key;
  std::optional<std::string> source_url;
  std::optional<double> lead_trim_secs;
  std::optional<double> tail_trim_secs;
  std::optional<bool> audio_suspicious;
  std::optional<std::int32_t> sample_rate;
  std::optional<std::int32_t> channels;
  std::optional<std::string> musicbrainz_id;
  std::optional<std::string> acoustic_fingerprint;
  std::optional<bool> file_missing;
  std::optional<bool> audio_corrupt;
  std::optional<std::vector<std::string>> semantic_tags;

  friend bool operator==(const Track&, const Track&) = default;
};

inline constexpr std::string_view TRACK_COLUMNS =
    "id, title, artist, album, year, genre, duration_secs, file_path, cover_path, bitrate, format, created_at, "
    "replaygain_lufs, replaygain_track_peak, replaygain_track_gain_db, replaygain_album_lufs, replaygain_album_peak, "
    "replaygain_album_gain_db, bpm, musical_key, source_url, lead_trim_secs, tail_trim_secs, audio_suspicious, "
    "sample_rate, channels, musicbrainz_id, acoustic_fingerprint, file_missing, audio_corrupt, semantic_tags";

inline constexpr std::string_view TRACK_COLUMNS_QUALIFIED =
    "t.id, t.title, t.artist, t.album, t.year, t.genre, t.duration_secs, t.file_path, t.cover_path, t.bitrate, "
    "t.format, t.created_at, t.replaygain_lufs, t.replaygain_track_peak, t.replaygain_track_gain_db, "
    "t.replaygain_album_lufs, t.replaygain_album_peak, t.replaygain_album_gain_db, t.bpm, t.musical_key, "
    "t.source_url, t.lead_trim_secs, t.tail_trim_secs, t.audio_suspicious, t.sample_rate, t.channels, "
    "t.musicbrainz_id, t.acoustic_fingerprint, t.file_missing, t.audio_corrupt, t.semantic_tags";

// The track columns as a SELECT list, each with `prefix` in front ("t." for a join); the same text
// as TRACK_COLUMNS (no prefix) and TRACK_COLUMNS_QUALIFIED ("t.").
[[nodiscard]] std::string track_select_list(std::string_view prefix = {});

// Reads columns 0..30 of the current row (selected with TRACK_COLUMNS); the first column error fails the row.
[[nodiscard]] Result<Track> read_track_row(const sql::Statement& row, TrackTextInterner& interner);

// A JSON array of strings (only white space around it), else nothing.
[[nodiscard]] std::optional<std::vector<std::string>> parse_json_string_array(std::string_view text);

// The Track JSON form: compact, snake_case keys in column order; id..created_at always
// written (absent as null), the later optional fields left out when absent.
[[nodiscard]] std::string serialize_track(const Track& t);
// The same, or "null" for no track.
[[nodiscard]] std::string serialize_track(const std::optional<Track>& t);
// Writes the Track JSON form as the next value of `w`.
void write_track(json::Writer& w, const Track& t);

} // namespace vornix
