#pragma once

// Whether a timed lyrics text can be trusted before it is stored, and the small operations on a lyrics
// record that the subsystem shares. Pure; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vornix {

struct Track;
struct TrackLyrics;

enum class LyricsVerdict : std::uint8_t { Valid = 0, Estimated = 1, Invalid = 2, Empty = 3 };

struct LyricsValidation {
  std::optional<std::string> reason;               // absent exactly when Valid
  std::optional<std::int32_t> suggested_offset_ms; // -8000 to 8000
  std::size_t stamp_count = 0;
  double span_secs = 0;
  LyricsVerdict verdict = LyricsVerdict::Empty;
};

// Real timed lyrics carry a few hundred stamps; a text with more than this many is not trusted ("demasiadas marcas
// de tiempo", stamp_count at the cap) and costs no more to judge than one at the cap.
inline constexpr std::size_t kMaxLyricStamps = 10000;

[[nodiscard]] LyricsValidation validate_synced_lyrics(std::string_view text, double duration_secs, bool heuristic_source);
// Stamps starting at zero and stepping by one second: an index ladder, not timing.
[[nodiscard]] bool has_placeholder_timing(std::string_view text);
// The source names a heuristic timing: exactly "auto_sync", or "estimated" anywhere.
[[nodiscard]] bool is_heuristic_lyrics_source(std::string_view source);

[[nodiscard]] bool needs_estimated_sync(const TrackLyrics& lyrics);
[[nodiscard]] TrackLyrics apply_estimated_sync(TrackLyrics lyrics, const Track& track);
[[nodiscard]] TrackLyrics finalize_lyrics_for_track(TrackLyrics lyrics, const Track& track);

// A new record from a source's texts: the synced candidate kept when the validator trusts it, the
// plain text taken from it when missing; engine version "2".
[[nodiscard]] TrackLyrics build_lyrics_record(std::string_view track_id, std::optional<std::string> plain,
                                              std::optional<std::string> synced, std::string_view source, double duration_secs);

} // namespace vornix
