/*
 * Checks two functions that need no file and no decoder, each driven by a table of cases: one
 * names an image format from the first bytes, the other works out the size a picture takes inside
 * a square box.
 */
#include <gtest/gtest.h>

#include <string>

#include "image_support.hpp"
#include "vornix/cover/image_fit.hpp"

namespace vornix {
namespace {
using namespace std::string_literals;

TEST(CoverImageFit, FormatComesFromTheSignatureOnly) {
  struct Case {
    std::string bytes;
    std::optional<ImageFormat> format;
  };
  // The s suffix keeps the zero bytes inside a literal, where a plain C string would end at the
  // first one. Two bytes of a JPEG signature are not enough, and a RIFF file counts as WebP by the
  // tag after its length.
  const Case cases[] = {
      {"\x89PNG\r\n\x1a\nrest"s, ImageFormat::Png},
      {"\xff\xd8\xff\xe0"s, ImageFormat::Jpeg},
      {"\xff\xd8"s, std::nullopt},
      {"GIF87a.."s, ImageFormat::Gif},
      {"GIF89a.."s, ImageFormat::Gif},
      {"GIF90a.."s, std::nullopt},
      {"RIFF\x10\0\0\0WEBPVP8 "s, ImageFormat::Webp},
      {"RIFF\x10\0\0\0WAVEfmt "s, std::nullopt},
      {"BM"s, ImageFormat::Bmp},
      {"II*\0"s, std::nullopt},    // TIFF
      {"\0\0\1\0"s, std::nullopt}, // ICO
      {"plain text"s, std::nullopt},
      {""s, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(sniff_image_format(cover_test::as_bytes(c.bytes)), c.format);
  }
}

TEST(CoverImageFit, SidesRoundHalfAwayFromZeroAndNeverVanish) {
  struct Case {
    ImageSize in;
    std::uint32_t box;
    bool enlarge;
    ImageSize out;
  };
  // The longer side goes to the box and the other follows: 3000 × 2000 into 320 gives 2000 × 320 /
  // 3000 = 213.3, so 213. A side that would round to 0, as 1000 × 1 does with 0.32, is held at 1.
  const Case cases[] = {
      {{3000, 2000}, 320, true, {320, 213}},    {{100, 50}, 320, true, {320, 160}},        {{1000, 1}, 320, true, {320, 1}},
      {{320, 320}, 320, true, {320, 320}},      {{320, 100}, 320, true, {320, 100}},       {{2, 3}, 320, true, {213, 320}},
      {{641, 2}, 320, true, {320, 1}}, // 0.998… rounds to 1
      {{3200, 1000}, 1600, false, {1600, 500}}, {{1600, 1600}, 1600, false, {1600, 1600}}, {{100, 50}, 1600, false, {100, 50}},
      {{100000, 1}, 1600, false, {1600, 1}},    {{5000, 3000}, 1600, false, {1600, 960}},  {{1601, 3}, 1600, false, {1600, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in.width << "x" << c.in.height << " into " << c.box);
    EXPECT_EQ(fitted_size(c.in, c.box, c.enlarge), c.out);
  }
}

} // namespace
} // namespace vornix
