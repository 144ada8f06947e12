#pragma once

// How good a track's audio source is, from four values of its row (format, bit rate, loudness and
// peak): a quality class, the playback processing profile that suits it, the codec family and short
// notes for the user. Pure; reads no file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornix {

struct Track;
struct TrackAudioQuality;

enum class SourceQuality { Excellent, Good, Compressed, Low };
enum class DspProfile { Clean, Enhanced, Ultra };

[[nodiscard]] std::string_view to_text(SourceQuality q);
[[nodiscard]] std::string_view to_text(DspProfile p);

inline constexpr std::uint32_t kAudioQualityEngineVersion = 2;

struct AudioQualityAssessment {
  std::optional<double> lufs;
  std::optional<double> true_peak_db;
  std::optional<double> dynamic_range_est;
  std::string codec_kind;
  std::vector<std::string> notes;
  std::uint32_t engine_version = kAudioQualityEngineVersion;
  bool is_lossless = false;
  DspProfile dsp_profile = DspProfile::Enhanced;
  SourceQuality source_quality = SourceQuality::Good;

  friend bool operator==(const AudioQualityAssessment&, const AudioQualityAssessment&) = default;
};

[[nodiscard]] AudioQualityAssessment classify_audio_quality(const Track& track);

// The assessment as the track's audio-quality row (notes as a JSON array); the file's size and time
// are left for the caller.
[[nodiscard]] TrackAudioQuality audio_quality_row(const Track& track);

} // namespace vornix
