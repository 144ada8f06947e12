#pragma once

// Whether bytes offered as a picture (a profile's avatar or banner) are one the program can show: the
// whole image decoded as the cover code decodes it, not only its first bytes.

#include <cstdint>
#include <span>
#include <string_view>

#include "vornix/base/error.hpp"

namespace vornix {

inline constexpr std::string_view kNotAPictureText = "no es una imagen PNG, JPEG, GIF, WebP o BMP que se pueda abrir";

// Any thread. Fails with kNotAPictureText for text, truncated or damaged images, other formats and images
// whose pixels would pass the decode budget.
[[nodiscard]] Status check_picture_bytes(std::span<const std::uint8_t> bytes);

} // namespace vornix
