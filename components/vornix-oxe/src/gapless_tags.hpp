#pragma once

// Encoder delay and padding as a file declares them beside the codec's stream: the LAME/Xing header
// of an MP3 and iTunes' "iTunSMPB" record. Pure readers of outside bytes; anything they cannot read
// whole is no record.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace vornix {

// iTunSMPB: " 00000000 PPPPPPPP RRRRRRRR SSSSSSSSSSSSSSSS …" in hexadecimal: priming, padding and the
// number of real samples after the priming.
struct SmpbRecord {
  std::uint32_t priming = 0;
  std::uint32_t padding = 0;
  std::uint64_t frames = 0;
  friend bool operator==(const SmpbRecord&, const SmpbRecord&) = default;
};
[[nodiscard]] std::optional<SmpbRecord> parse_itunsmpb(std::string_view text);

// The Xing/Info frame's count with the LAME tag's encoder delay and padding. FFmpeg drops the delay
// (plus the decoder's own 529) at the start and the padding (less those 529) at the end, so the track
// keeps stream_frames − delay − padding.
struct LameGapless {
  std::uint64_t stream_frames = 0; // MPEG frames × samples per frame
  std::uint32_t delay = 0;
  std::uint32_t padding = 0;
  [[nodiscard]] std::optional<std::uint64_t> kept_frames() const;
  friend bool operator==(const LameGapless&, const LameGapless&) = default;
};
// From the bytes of a file's start (an ID3v2 tag may come first): none without a Xing/Info frame that
// counts its frames and carries a LAME-style tag.
[[nodiscard]] std::optional<LameGapless> parse_lame_gapless(std::span<const std::uint8_t> head);
// Reads what parse_lame_gapless needs from the file: the ID3v2 tag is skipped, not read.
[[nodiscard]] std::optional<LameGapless> read_lame_gapless(const std::filesystem::path& path);

} // namespace vornix
