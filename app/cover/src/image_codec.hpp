#pragma once

// Decoding, scaling and JPEG encoding of cover images (libvips behind this header).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "vornix/cover/image_fit.hpp"

namespace vornix::cover_detail {

enum class ImageFailure : std::uint8_t { Decode, Encode };

struct JpegFit {
  std::uint32_t box = 0; // the longest side allowed
  bool enlarge = false;  // smaller images grow to the box too
  int quality = 0;
};

// The bytes one decode holds at its peak, counted against kImageDecodeBudget: the source's pixels at their
// own bands and sample size (a loader may keep them whole: interlaced PNG, GIF and WebP frames, progressive
// JPEG, our BMP pixels) beside the 8-bit RGB image of the same size that the scaler reads whole. Saturates.
[[nodiscard]] std::uint64_t decode_held_bytes(ImageSize size, std::uint64_t source_bytes_per_pixel);

// decode_held_bytes for these bytes, from the header alone; nothing when no header can be read.
[[nodiscard]] std::optional<std::uint64_t> image_decode_held_bytes(std::span<const std::uint8_t> bytes);

// The image decoded (its first frame; the format by its signature, never by a name), fitted into the box
// with a triangle filter, made 8-bit RGB (alpha dropped, not blended) and encoded as a baseline JPEG
// without metadata. Decode: unrecognised, undecodable or held bytes over kImageDecodeBudget; Encode: the encoder
// failed or gave nothing. Any thread.
[[nodiscard]] std::expected<std::string, ImageFailure> fit_image_to_jpeg(std::span<const std::uint8_t> bytes, const JpegFit& fit);

} // namespace vornix::cover_detail
