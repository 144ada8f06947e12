/*
 * Turns BMP bytes into rows of RGB triples, in two stages. The header fields are read and judged
 * first; only then is the output allocated and filled row by row. Sizes and offsets taken from the
 * file are checked against the buffer or the budget before the pixel loop, which relies on that
 * and tests nothing but palette indices. The dimensions function reads the same width and height
 * fields without touching pixels, so a change to the accepted headers has to be made in both.
 */
#include "bmp_decode.hpp"

#include <array>
#include <bit>
#include <cstdlib>

namespace vornix::cover_detail {
namespace {

// Little-endian reads without a bounds check: the caller must already know that the two (or four)
// bytes from `at` lie inside `b`.
std::uint32_t u16(std::span<const std::uint8_t> b, std::size_t at) { return b[at] | (b[at + 1] << 8); }
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
  // The top byte is widened to unsigned before the shift, as a byte of 0x80 or more moved up 24
  // places would reach the sign bit of an int.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// One colour channel of a bit-field pixel, widened to 8 bits.
struct Channel {
  std::uint32_t mask = 0;
  int shift = 0;
  std::uint32_t max = 0;

  // Mask 0x7c00 gives shift 10 and max 31. A zero mask returns early with max 0, because its 32
  // trailing zeros would make the shift below undefined.
  explicit Channel(std::uint32_t m = 0) : mask(m) {
    if (m == 0) return;
    shift = std::countr_zero(m);
    max = (m >> shift);
  }
  [[nodiscard]] std::uint8_t operator()(std::uint32_t px) const {
    if (max == 0) return 0;
    const std::uint64_t v = (px & mask) >> shift;
    // Scales to 0..255 with rounding: 16 out of 31 becomes (4080 + 15) / 31 = 132. The product is
    // 64-bit since a mask may span all 32 bits.
    return static_cast<std::uint8_t>((v * 255 + max / 2) / max);
  }
};

constexpr std::uint32_t kRgb = 0, kBitFields = 3, kAlphaBitFields = 6;

} // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> bmp_dimensions(std::span<const std::uint8_t> b) {
  if (b.size() < 26 || b[0] != 'B' || b[1] != 'M') return std::nullopt;
  const std::uint32_t header = u32(b, 14);
  std::int64_t width = 0, height = 0;
  if (header == 12) {
    width = u16(b, 18);
    height = static_cast<std::int16_t>(u16(b, 20));
  } else if (header >= 40 && 14 + static_cast<std::uint64_t>(header) <= b.size()) {
    width = static_cast<std::int32_t>(u32(b, 18));
    height = static_cast<std::int32_t>(u32(b, 22));
  }
  // The sign only tells the row order. In 64 bits even -2147483648 has a magnitude that can be
  // held, and it still fits the unsigned 32-bit result.
  height = std::llabs(height);
  if (width <= 0 || height <= 0) return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

std::optional<RgbPixels> decode_bmp(std::span<const std::uint8_t> b, std::uint64_t budget) {
  if (b.size() < 26 || b[0] != 'B' || b[1] != 'M') return std::nullopt;
  const std::uint64_t data_at = u32(b, 10);
  const std::uint32_t header = u32(b, 14);
  std::int64_t width = 0, height = 0;
  std::uint32_t bpp = 0, compression = kRgb, colours_used = 0;
  std::size_t palette_at = 14 + static_cast<std::size_t>(header);
  std::size_t palette_entry = 4;
  std::array<std::uint32_t, 3> masks{};
  if (header == 12) {
    width = u16(b, 18);
    height = static_cast<std::int16_t>(u16(b, 20));
    bpp = u16(b, 24);
    palette_entry = 3;
  } else if (header >= 40 && 14 + static_cast<std::uint64_t>(header) <= b.size()) {
    width = static_cast<std::int32_t>(u32(b, 18));
    height = static_cast<std::int32_t>(u32(b, 22));
    bpp = u16(b, 28);
    compression = u32(b, 30);
    colours_used = u32(b, 46);
    if (compression == kBitFields || compression == kAlphaBitFields) {
      // Version 1 headers keep the masks after themselves; later ones inside.
      const std::size_t masks_at = 54;
      if (header == 40) palette_at += compression == kBitFields ? 12 : 16;
      if (masks_at + 12 > b.size()) return std::nullopt;
      masks = {u32(b, masks_at), u32(b, masks_at + 4), u32(b, masks_at + 8)};
    }
  } else {
    return std::nullopt;
  }
  if (compression != kRgb && compression != kBitFields && compression != kAlphaBitFields) return std::nullopt;
  if ((compression != kRgb) && bpp != 16 && bpp != 32) return std::nullopt;
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return std::nullopt;
  const bool top_down = height < 0;
  height = std::llabs(height);
  if (width <= 0 || height <= 0) return std::nullopt;
  const auto w = static_cast<std::uint64_t>(width), h = static_cast<std::uint64_t>(height);
  // The product cannot wrap: both sides are at most 2^31, so three times their product stays under
  // 2^64.
  if (w * h * 3 > budget) return std::nullopt;
  // Stored rows are padded to a multiple of four bytes: 5 pixels at 24 bits are 15 bytes, and (120
  // + 31) / 32 * 4 gives 16.
  const std::uint64_t stride = ((w * bpp + 31) / 32) * 4;
  // The offset is tested first so that the subtraction cannot wrap below zero.
  if (data_at > b.size() || stride * h > b.size() - data_at) return std::nullopt;

  std::vector<std::array<std::uint8_t, 3>> palette;
  if (bpp <= 8) {
    // Zero means a full table, such as 16 entries at 4 bits per pixel.
    const std::uint64_t count = colours_used != 0 ? colours_used : (1u << bpp);
    // The palette has to end before the pixel data, whose start is already known to lie within the
    // buffer, so the entry reads below stay in range.
    if (count > 256 || palette_at + count * palette_entry > data_at) return std::nullopt;
    palette.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t at = palette_at + i * palette_entry;
      palette[i] = {b[at + 2], b[at + 1], b[at]};
    }
  }
  if (compression == kRgb && bpp == 16) masks = {0x7c00, 0x03e0, 0x001f};
  if (compression == kRgb && bpp == 32) masks = {0x00ff0000, 0x0000ff00, 0x000000ff};
  const Channel red(masks[0]), green(masks[1]), blue(masks[2]);

  RgbPixels out{.width = static_cast<std::uint32_t>(w), .height = static_cast<std::uint32_t>(h), .rgb = {}};
  out.rgb.resize(w * h * 3);
  for (std::uint64_t y = 0; y < h; ++y) {
    // Bottom-up files store the last row first: with h = 3, output row 0 comes from stored row 2.
    const auto row = b.subspan(data_at + (top_down ? y : h - 1 - y) * stride, stride);
    std::uint8_t* dst = out.rgb.data() + y * w * 3;
    for (std::uint64_t x = 0; x < w; ++x, dst += 3) {
      std::array<std::uint8_t, 3> px{};
      if (bpp <= 8) {
        const std::uint64_t bit = x * bpp;
        // The leftmost pixel sits in the highest bits. At 4 bits per pixel, x = 2 takes the upper
        // half of byte 1 and x = 3 the lower half.
        const unsigned index = (row[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
        // A palette may be shorter than the index range; one index past its end refuses the whole
        // image.
        if (index >= palette.size()) return std::nullopt;
        px = palette[index];
      } else if (bpp == 24) {
        px = {row[x * 3 + 2], row[x * 3 + 1], row[x * 3]};
      } else {
        const std::uint32_t v = bpp == 16 ? u16(row, x * 2) : u32(row, x * 4);
        px = {red(v), green(v), blue(v)};
      }
      dst[0] = px[0];
      dst[1] = px[1];
      dst[2] = px[2];
    }
  }
  return out;
}

} // namespace vornix::cover_detail
