#pragma once

// What the cover code decides about an image before any pixel is decoded: its format by the signature
// at the start of its bytes (never by the file's name) and the size it is scaled to.

#include <cstdint>
#include <optional>
#include <span>

namespace vornix {

enum class ImageFormat : std::uint8_t { Png, Jpeg, Gif, Webp, Bmp };

// PNG, JPEG (FF D8 FF), GIF ("GIF87a"/"GIF89a"), WebP ("RIFF", four bytes, "WEBP") or BMP ("BM") by the
// first bytes; nothing for any other content (TIFF, ICO, text, too short).
[[nodiscard]] std::optional<ImageFormat> sniff_image_format(std::span<const std::uint8_t> bytes);

// The decoded pixel data one image may take: 512 MiB.
inline constexpr std::uint64_t kImageDecodeBudget = 536'870'912;

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

// The size that fits `size` into `box` × `box` keeping its proportions: each side times
// min(box / width, box / height), rounded half away from zero, at least 1. With `enlarge` false an image
// that already fits keeps its size; with it true only an image of exactly box × box does.
[[nodiscard]] ImageSize fitted_size(ImageSize size, std::uint32_t box, bool enlarge);

} // namespace vornix
