#pragma once

// Each track's stored lyrics (table `track_lyrics`): plain and timed text, source, offset and
// quality figures. Operations take the handle already locked by their caller (writer connection).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"
#include "vornix/db/track.hpp"

namespace vornix {

struct Database;

struct LyricWord {
  double time = 0;
  std::string text;
};

// One timed display line; computed by the lyrics engine, never stored.
struct LyricCue {
  double time = 0;
  // The line's text, shared by every cue of a line stamped more than once.
  SharedText text;
  std::vector<LyricWord> words;
};

struct TrackLyrics {
  std::string track_id;
  std::optional<std::string> plain_lyrics;
  std::optional<std::string> synced_lyrics;
  std::string source;
  bool synced = false;
  std::int32_t offset_ms = 0;
  std::string sync_quality = "unknown";
  double confidence = 0;
  double lyrics_confidence = 0;
  std::string engine_version = "1";
  std::vector<LyricCue> cues; // not stored
  bool enhanced = false;      // not stored
};

[[nodiscard]] Result<std::optional<TrackLyrics>> read_track_lyrics_row(Database& db, std::string_view track_id);
// Inserts or replaces the row; an offset of 0 keeps a stored offset. Empty quality and engine
// version are stored as "unknown" and "1"; a lyrics confidence not above 0 as the confidence.
[[nodiscard]] Status upsert_track_lyrics(Database& db, const TrackLyrics& lyrics);
[[nodiscard]] Status delete_track_lyrics(Database& db, std::string_view track_id);
// Sets the offset, creating an empty row (source "none") when the track has none.
[[nodiscard]] Status set_track_lyrics_offset(Database& db, std::string_view track_id, std::int32_t offset_ms);

} // namespace vornix

template <>
struct vornix::json::Record<vornix::LyricWord> {
  static constexpr std::string_view name = "LyricWord";
  static constexpr auto fields =
      std::tuple{json::required("time", &LyricWord::time), json::required("text", &LyricWord::text)};
};

// A shared text reads and writes as a JSON string.
template <>
struct vornix::json::Codec<vornix::SharedText> {
  static std::string_view expecting() { return "a string"; }
  static bool read(const Value& v, SharedText& out, Fail& f) {
    std::string text;
    if (!Codec<std::string>::read(v, text, f)) return false;
    out = SharedText(std::move(text));
    return true;
  }
  static void write(Writer& w, const SharedText& s) { w.string(s.str()); }
};

// The front-end form: absent texts as null, "lines" and "cues" only when there are cues, "enhanced" only
// when true. Each distinct cue text is written once, in "lines"; a cue names its text by index ("line"), so
// that a line stamped a thousand times costs a thousand small cues, not a thousand copies of its text.
// Reading takes the same keys (a missing "cues" or "enhanced" is empty or false; a cue whose line is not
// in "lines" is an error).
template <>
struct vornix::json::Codec<vornix::TrackLyrics> {
  static std::string_view expecting() { return "struct TrackLyrics"; }
  static bool read(const Value& v, TrackLyrics& out, Fail& f);
  static void write(Writer& w, const TrackLyrics& value);
};
