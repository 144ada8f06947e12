#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>

#include "../src/image_codec.hpp"
#include "image_support.hpp"
#include "vornix/cover/image_fit.hpp"

namespace vornix {
namespace {

using cover_test::Saved;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The budget counts what the decode holds, from the header: the source's samples beside the 8-bit RGB image
// the scaler reads whole. A grey PNG of 16000 × 16000 (a file of a few hundred KB) holds one byte a pixel
// of its own and three once converted: 1 GB, refused before a pixel is decoded.
TEST(CoverDecodeBudget, CountsTheConvertedImageBesideTheSource) {
  struct Case {
    std::string name;
    std::string bytes;
    std::uint64_t held;
  };
  const Case cases[] = {
      {"grey PNG 16000 x 16000", cover_test::make_image(16'000, 16'000, Saved::Png, {.grey = true}), 16'000ull * 16'000 * 4},
      // Within the budget by its source alone (270 MB), over it with the converted image beside.
      {"RGB PNG 9500 x 9500", cover_test::make_image(9'500, 9'500, Saved::Png), 9'500ull * 9'500 * 6},
      {"grey PNG 300 x 200", cover_test::make_image(300, 200, Saved::Png, {.grey = true}), 300ull * 200 * 4},
      {"RGBA PNG 300 x 200", cover_test::make_image(300, 200, Saved::Png, {.alpha = true}), 300ull * 200 * 7},
      {"JPEG 300 x 200", cover_test::make_image(300, 200, Saved::Jpeg), 300ull * 200 * 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cover_detail::image_decode_held_bytes(bytes_of(c.bytes)), c.held);
    const auto fitted = cover_detail::fit_image_to_jpeg(bytes_of(c.bytes), {.box = 320, .enlarge = true, .quality = 74});
    EXPECT_EQ(fitted.has_value(), c.held <= kImageDecodeBudget);
    if (!fitted) {
      EXPECT_EQ(fitted.error(), cover_detail::ImageFailure::Decode);
    }
  }
  EXPECT_EQ(cover_detail::image_decode_held_bytes(bytes_of("no image")), std::nullopt);
  EXPECT_EQ(cover_detail::decode_held_bytes({0xffff'ffff, 0xffff'ffff}, 0xffff'ffff'ffff'ffff), UINT64_MAX);
}

// A file whose pixels stop part way fails every time: the decode's answer never depends on how its threads
// happened to run (with libvips' worker threads, about one decode in seventy of this file came back whole).
TEST(CoverDecode, ADamagedFileFailsEveryTime) {
  const auto png = cover_test::make_image(50, 50, Saved::Png, {.noise = true});
  std::string cut = png.substr(0, png.size() / 2);
  cut.resize(250'000, '\0');
  int decoded = 0;
  for (int i = 0; i < 400; ++i) {
    if (cover_detail::fit_image_to_jpeg(bytes_of(cut), {.box = 320, .enlarge = true, .quality = 74})) ++decoded;
  }
  EXPECT_EQ(decoded, 0);
}

} // namespace
} // namespace vornix
