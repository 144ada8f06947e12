/*
 * Finds out how many samples at a track's start and end are encoder filler, from either of two
 * sources. For MP3 data, the ID3v2 tag is skipped, the first Layer III header located, and the
 * Info frame's LAME fields decoded; this works on bytes in memory or straight from a file. For
 * iTunSMPB text, the hexadecimal words are parsed. Anything absent, cut short or malformed yields
 * nullopt rather than a partial result.
 */
#include "gapless_tags.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <vector>

namespace vornix {

namespace {

// Bytes read after the ID3v2 tag: the Info frame is the first frame, padded by at most a few kilobytes.
constexpr std::size_t kFrameSearch = 16384;

std::uint32_t be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 | static_cast<std::uint32_t>(p[2]) << 8 |
         p[3];
}

// The size of an ID3v2 tag at the start (header and footer included), 0 without one.
std::size_t id3v2_size(std::span<const std::uint8_t> head) {
  if (head.size() < 10 || head[0] != 'I' || head[1] != 'D' || head[2] != '3') return 0;
  // The size holds 7 bits per byte, so a set high bit means no valid tag, and it counts as absent.
  for (std::size_t i = 6; i < 10; ++i)
    if ((head[i] & 0x80) != 0) return 0;
  // Size bytes 00 00 02 01 make 2 * 128 + 1 = 257, so the tag spans 267 bytes, or 277 with a
  // footer.
  const std::size_t body = static_cast<std::size_t>(head[6]) << 21 | static_cast<std::size_t>(head[7]) << 14 |
                           static_cast<std::size_t>(head[8]) << 7 | head[9];
  return 10 + body + ((head[5] & 0x10) != 0 ? 10 : 0);
}

std::optional<LameGapless> parse_frame(std::span<const std::uint8_t> bytes) {
  // The first MPEG audio layer III frame header.
  std::size_t at = 0;
  for (; at + 4 <= bytes.size(); ++at) {
    const std::uint8_t b1 = bytes[at + 1];
    // FF FB passes: eleven sync bits set, layer bits 01, version bits 11. Version 01 is reserved
    // and skipped.
    if (bytes[at] == 0xFF && (b1 & 0xE0) == 0xE0 && ((b1 >> 1) & 3) == 1 && ((b1 >> 3) & 3) != 1) break;
  }
  if (at + 4 > bytes.size()) return std::nullopt;
  const std::uint8_t version = (bytes[at + 1] >> 3) & 3; // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
  const bool mono = (bytes[at + 3] >> 6) == 3;
  const std::size_t side = version == 3 ? (mono ? 17 : 32) : (mono ? 9 : 17);
  const std::uint64_t per_frame = version == 3 ? 1152 : 576;
  std::size_t p = at + 4 + side;
  if (p + 8 > bytes.size()) return std::nullopt;
  const std::string_view id(reinterpret_cast<const char*>(bytes.data() + p), 4);
  if (id != "Xing" && id != "Info") return std::nullopt;
  const std::uint32_t flags = be32(bytes.data() + p + 4);
  p += 8;
  if ((flags & 1) == 0) return std::nullopt; // no frame count: the length is not known
  if (p + 4 > bytes.size()) return std::nullopt;
  const std::uint64_t frames = be32(bytes.data() + p);
  p += 4;
  if ((flags & 2) != 0) p += 4;   // byte count
  if ((flags & 4) != 0) p += 100; // seek table
  if ((flags & 8) != 0) p += 4;   // quality
  // The LAME tag: encoder name (9), revision and method, low-pass, replay gain (8), flags, bit rate,
  // then delay and padding in 12 bits each.
  if (p + 24 > bytes.size()) return std::nullopt;
  const std::string_view encoder(reinterpret_cast<const char*>(bytes.data() + p), 4);
  if (encoder != "LAME" && encoder != "Lavf" && encoder != "Lavc") return std::nullopt;
  // 9 + 1 + 1 + 8 + 1 + 1 = 21 bytes precede the three read here, hence the 24 checked above.
  // Bytes 24 05 40 give delay 0x240 = 576 and padding 0x540 = 1344.
  const std::uint8_t* d = bytes.data() + p + 21;
  LameGapless g;
  g.stream_frames = frames * per_frame;
  g.delay = static_cast<std::uint32_t>(d[0]) << 4 | d[1] >> 4;
  g.padding = static_cast<std::uint32_t>(d[1] & 0x0F) << 8 | d[2];
  return g;
}

} // namespace

std::optional<std::uint64_t> LameGapless::kept_frames() const {
  // Widened before adding so that the sum cannot wrap. 1000 MPEG-1 frames with delay 576 and
  // padding 1344 keep 1152000 - 1920 = 1150080.
  const std::uint64_t cut = static_cast<std::uint64_t>(delay) + padding;
  if (stream_frames <= cut) return std::nullopt;
  return stream_frames - cut;
}

// Reads four hexadecimal words and ignores any text after them; the first must parse but is not
// used. "00000000 00000840 000001CA 000000000000AC44" gives priming 2112, padding 458 and 44100
// frames.
std::optional<SmpbRecord> parse_itunsmpb(std::string_view text) {
  std::array<std::uint64_t, 4> fields{};
  std::size_t n = 0;
  while (n < fields.size()) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    const auto end = text.find_first_of(" \t");
    const std::string_view word = text.substr(0, end);
    if (word.size() > 16) return std::nullopt;
    auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), fields[n], 16);
    // from_chars stops quietly at a bad digit, so the end pointer is compared too: "12G4" is
    // rejected, not read as 0x12.
    if (ec != std::errc{} || ptr != word.data() + word.size()) return std::nullopt;
    text.remove_prefix(word.size());
    ++n;
  }
  if (fields[1] > UINT32_MAX || fields[2] > UINT32_MAX || fields[3] == 0) return std::nullopt;
  return SmpbRecord{.priming = static_cast<std::uint32_t>(fields[1]),
                    .padding = static_cast<std::uint32_t>(fields[2]),
                    .frames = fields[3]};
}

std::optional<LameGapless> parse_lame_gapless(std::span<const std::uint8_t> head) {
  const std::size_t tag = id3v2_size(head);
  // The caller's bytes must reach past the whole tag, which embedded pictures can make large.
  if (tag >= head.size()) return std::nullopt;
  return parse_frame(head.subspan(tag, std::min(head.size() - tag, kFrameSearch)));
}

std::optional<LameGapless> read_lame_gapless(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::array<std::uint8_t, 10> header{};
  if (!in.read(reinterpret_cast<char*>(header.data()), header.size())) return std::nullopt;
  // Only the tag's size is needed, so its body is never loaded. Without a tag this is 0 and the
  // search starts over from the first byte.
  const std::size_t tag = id3v2_size(header);
  std::vector<std::uint8_t> frame(kFrameSearch);
  in.clear();
  in.seekg(static_cast<std::streamoff>(tag));
  in.read(reinterpret_cast<char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
  // Near the end of the file the read comes up short; trimming keeps the zero fill out of the
  // search, and an empty result makes parse_frame return nullopt.
  frame.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return parse_frame(frame);
}

} // namespace vornix
