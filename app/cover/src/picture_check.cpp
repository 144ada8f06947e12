#include "vornix/cover/picture_check.hpp"

#include "image_codec.hpp"

namespace vornix {

Status check_picture_bytes(std::span<const std::uint8_t> bytes) {
  // A small fit decodes every pixel through the same loaders a cover goes through.
  auto fitted = cover_detail::fit_image_to_jpeg(bytes, {.box = 16, .enlarge = false, .quality = 50});
  if (!fitted && fitted.error() == cover_detail::ImageFailure::Decode) return fail(std::string(kNotAPictureText));
  return {};
}

} // namespace vornix
