/*
 * Judges an image from its first bytes and its dimensions alone, using pure functions that keep no
 * state and never look at pixels.
 */
#include "vornix/cover/image_fit.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace vornix {
namespace {

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix, std::size_t at = 0) {
  if (bytes.size() < at + prefix.size()) return false;
  // The cast matters where char is signed: there "\x89" would be negative and never equal the byte
  // 0x89.
  return std::equal(prefix.begin(), prefix.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

} // namespace

std::optional<ImageFormat> sniff_image_format(std::span<const std::uint8_t> bytes) {
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) return ImageFormat::Png;
  if (starts_with(bytes, "\xff\xd8\xff")) return ImageFormat::Jpeg;
  if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) return ImageFormat::Gif;
  // Other containers also begin with "RIFF", so the tag at offset 8 decides.
  if (starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) return ImageFormat::Webp;
  if (starts_with(bytes, "BM")) return ImageFormat::Bmp;
  return std::nullopt;
}

ImageSize fitted_size(ImageSize size, std::uint32_t box, bool enlarge) {
  // An empty side would divide by zero below, so such a size comes back unchanged.
  if (size.width == 0 || size.height == 0) return size;
  if (size.width == box && size.height == box) return size;
  if (!enlarge && size.width <= box && size.height <= box) return size;
  const double r = std::min(static_cast<double>(box) / size.width, static_cast<double>(box) / size.height);
  const auto side = [r](std::uint32_t s) {
    // 1000 × 1 in a box of 320 has r = 0.32: the height rounds to 0 and is lifted to 1.
    return static_cast<std::uint32_t>(std::max<long long>(1, std::llround(static_cast<double>(s) * r)));
  };
  return {side(size.width), side(size.height)};
}

} // namespace vornix
