#pragma once

// What the conversion makes of a downloaded file, decided once from the job's quality and the
// download's extension. Pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vornix {

enum class IngestQuality : std::uint8_t { premium = 0, max = 1, efficient = 2 };

// The job's stored quality text: "max" and "flac" are max, "efficient" is efficient, anything else
// (or none) is premium.
[[nodiscard]] IngestQuality ingest_quality_from_text(std::optional<std::string_view> stored);

enum class AudioExtractMode : std::uint8_t {
  keep_native = 0,
  opus_from_webm = 1,
  aac_copy = 2,
  flac_encode = 3,
  opus_encode = 4
};

struct AudioOutputPlan {
  std::optional<std::uint32_t> bitrate_kbps; // recorded as the track's bitrate
  AudioExtractMode mode = AudioExtractMode::opus_encode;
  std::uint8_t flac_level = 8;   // 8 or 12 on every "flac" plan
  std::uint32_t opus_kbps = 256; // 192 or 256; used by opus_encode
  std::string extension;         // "opus", "flac", "m4a" or "mp3"
  std::string format;            // the same text, checked against the file's container

  friend bool operator==(const AudioOutputPlan&, const AudioOutputPlan&) = default;
};

// `source_extension` is already lower-cased (empty without one); an upper-case one falls into the
// "anything else" row.
[[nodiscard]] AudioOutputPlan plan_output_audio(IngestQuality quality, std::string_view source_extension);

// The short-video plan (no bitrate): native m4a, mp3 and opus streams are kept ("mp4a" is m4a, "ogg"
// opus), anything else has its audio copied into an m4a. `extension` is lower-cased, empty without one.
[[nodiscard]] AudioOutputPlan audio_extension_for_codec(std::string_view extension);

// Whether the file the plan makes holds the download's audio stream as it is (the file or its stream copied), so that
// what is measured of the download is measured of the track; never after the loudness normalisation, which encodes
// anew.
[[nodiscard]] bool output_keeps_source_audio(const AudioOutputPlan& plan, bool normalized);

// The transcoding stage's text for the plan.
[[nodiscard]] std::string output_plan_message(const AudioOutputPlan& plan);

} // namespace vornix
