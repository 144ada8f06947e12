#pragma once

// Decoding, scaling and JPEG encoding of cover images (libvips behind this header).

#include <cstdint>
#include <expected>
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

// The image decoded (its first frame; the format by its signature, never by a name), fitted into the box
// with a triangle filter, made 8-bit RGB (alpha dropped, not blended) and encoded as a baseline JPEG
// without metadata. Decode: unrecognised, undecodable or over kImageDecodeBudget; Encode: the encoder
// failed or gave nothing. Any thread.
[[nodiscard]] std::expected<std::string, ImageFailure> fit_image_to_jpeg(std::span<const std::uint8_t> bytes, const JpegFit& fit);

} // namespace vornix::cover_detail
