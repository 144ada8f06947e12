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
  friend bool operator==(const SharedText& a, const std::string& b) { return *a.p_ == b; }
  friend bool operator==(const SharedText& a, const char* b) { return *a.p_ == b; }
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

// The library's track record: 33 of the columns of `tracks`, in this order.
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
  // Measured whole and no block passed the gate (silence, under 0.4 s): no loudness, and none to look for.
  std::optional<bool> loudness_absent;
  // Why the file does not hold the gains above ("solo en la biblioteca: …"); none when it does.
  std::optional<std::string> replaygain_file_note;

  friend bool operator==(const Track&, const Track&) = default;
};

// The track columns as a SELECT list, each with `prefix` in front ("t." for a join).
[[nodiscard]] std::string track_select_list(std::string_view prefix = {});

// Reads columns 0..31 of the current row (selected with track_select_list); the first column error fails the row.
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
// The form's members alone, for a record that adds members of its own after them inside its object.
void write_track_members(json::Writer& w, const Track& t);
// A JSON array of tracks in that form.
[[nodiscard]] std::string serialize_tracks(const std::vector<Track>& tracks);

} // namespace vornix
