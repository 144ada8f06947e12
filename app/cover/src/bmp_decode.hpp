#pragma once

// Our own BMP reader: libvips reads BMP only through its ImageMagick loader, which stays blocked with
// the other untrusted loaders. Uncompressed and bit-field BMPs of 1, 4, 8, 16, 24 and 32 bits per pixel,
// bottom-up or top-down; RLE and embedded JPEG/PNG are refused.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace vornix::cover_detail {

struct RgbPixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb; // rows top to bottom, 3 bytes a pixel; an alpha channel is dropped
};

// Width and height from the header; nothing when it is not a BMP header with both above zero.
[[nodiscard]] std::optional<std::pair<std::uint32_t, std::uint32_t>> bmp_dimensions(std::span<const std::uint8_t> bytes);

// Nothing for a damaged or unsupported file, or one whose pixels would take more than `budget` bytes
// (judged from the header, before anything is allocated).
[[nodiscard]] std::optional<RgbPixels> decode_bmp(std::span<const std::uint8_t> bytes, std::uint64_t budget);

} // namespace vornix::cover_detail
