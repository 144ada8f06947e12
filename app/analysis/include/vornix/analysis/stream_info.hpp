#pragma once

// The technical facts of a file's audio stream (sample rate, channels, bit rate) and a MusicBrainz
// recording id from its tags, as ffmpeg's report lists them; read in this process from the open file,
// which needs no decode.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vornix {

struct StreamInfo {
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::uint32_t> channels;
  std::optional<std::uint32_t> bitrate; // kbit/s
  std::optional<std::string> musicbrainz_id;

  friend bool operator==(const StreamInfo&, const StreamInfo&) = default;
};

// Each field from the first line that supplies it: the stream figures only from the input's "Audio:"
// lines (those before "Stream mapping:" or "Output #"), the MusicBrainz id from any line. Never fails.
[[nodiscard]] StreamInfo parse_stream_info(std::string_view report);

struct AudioStreamFacts;
[[nodiscard]] StreamInfo stream_info_of(const AudioStreamFacts& facts);

// Blocks while the file opens. Every field absent for a file that cannot be read.
[[nodiscard]] StreamInfo probe_stream_info(const std::filesystem::path& path);

} // namespace vornix
