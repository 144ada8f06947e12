#pragma once

// The technical facts of a file's audio stream (sample rate, channels, bit rate) and a MusicBrainz
// recording id from its tags: read from the file's headers and tags through TagLib, or from an ffmpeg
// report.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vornix {

struct SidecarLookup;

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

// From the file's headers and tags (no decode): the bit rate of lossy streams only. Every field absent
// for a file TagLib cannot read. `lookup` is no longer used.
[[nodiscard]] StreamInfo probe_stream_info(const SidecarLookup& lookup, const std::filesystem::path& path);

} // namespace vornix
