/*
 * Follows a cover file through cover_data_url, which turns a path into a data URL: a small file
 * with a known extension goes out as it is, and other pictures are decoded and fitted into 320 ×
 * 320 as JPEG. Tests of the picture decode the URL again and look at its size, colours and
 * metadata. Tests of the cache read the hit and miss counters and step a manual clock. The cache,
 * its clock and the counters outlive a single test, so the fixture resets the first two and the
 * counters are compared as differences.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "image_support.hpp"
#include "vornix/base/clock.hpp"
#include "vornix/cover/thumbs.hpp"
#include "vornix/library/library_cache.hpp"
#include "vornix/testing/audio_fixtures.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {
namespace fs = std::filesystem;
using cover_test::Look;
using cover_test::Saved;
using testing::write_file;

// Pads a picture with zero bytes after its end to exactly `size` bytes (decoders stop at the image's end).
std::string padded(std::string bytes, std::size_t size) {
  // A longer picture would be cut by the resize without notice, so that is reported as a failure.
  EXPECT_LE(bytes.size(), size);
  bytes.resize(size, '\0');
  return bytes;
}

// Starts each test with an empty thumbnail cache and a clock that moves only when the test
// advances it.
class CoverThumbs : public ::testing::Test {
protected:
  void SetUp() override {
    set_library_cache_clock(&clock);
    invalidate_cover_thumb_cache();
  }
  void TearDown() override {
    // The clock is a member and dies with the fixture, so the cache must let go of its pointer
    // here.
    set_library_cache_clock(nullptr);
    invalidate_cover_thumb_cache();
  }
  fs::path put(const std::string& name, const std::string& bytes) {
    const auto path = dir / name;
    write_file(path, bytes);
    return path;
  }
  static std::uint64_t misses() { return cache_lookup_counters().misses.load(); }
  static std::uint64_t hits() { return cache_lookup_counters().hits.load(); }

  // The thumbnail a path gives, decoded.
  static cover_test::Decoded thumb_of(const fs::path& path) {
    // The ASSERT_ macros need a function returning void, so failures are recorded with EXPECT_.
    // Without a URL the caller gets an empty Decoded, whose width of 0 fails its own checks too.
    auto url = cover_data_url(path.native());
    EXPECT_TRUE(url);
    if (!url) return {};
    auto parsed = cover_test::parse_data_url(*url);
    EXPECT_TRUE(parsed);
    EXPECT_EQ(parsed->mime, "image/jpeg");
    auto decoded = cover_test::decode(parsed->bytes);
    EXPECT_TRUE(decoded);
    EXPECT_EQ(decoded->loader, "jpegload_buffer");
    return decoded ? *decoded : cover_test::Decoded{};
  }

  ManualClock clock;
  testing::TempDir dir;
};

TEST_F(CoverThumbs, SmallFilesWithAKnownExtensionGoAsTheyAre) {
  struct Case {
    std::string name;
    std::size_t size;
    std::string mime;
  };
  const Case cases[] = {
      {"Cover.PNG", 150'000, "image/png"}, // JPEG bytes under a PNG name: the name decides
      {"a.jpg", 200'000, "image/jpeg"},    {"b.JFIF", 10, "image/jpeg"}, {"c.Jpeg", 1, "image/jpeg"},
      {"d.gif", 500, "image/gif"},         {"e.bmp", 500, "image/bmp"},  {"f.WebP", 500, "image/webp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sizes below the picture's own cut it, larger ones pad it. A file of one byte is no picture
    // and still goes out, which shows that nothing is decoded on this path. The letter case of the
    // extension does not matter.
    const auto bytes = padded(cover_test::make_image(64, 64, Saved::Jpeg).substr(0, c.size), c.size);
    const auto url = cover_data_url(put(c.name, bytes).native());
    ASSERT_TRUE(url);
    EXPECT_EQ(*url, "data:" + c.mime + ";base64," + base64_encode(bytes));
  }
}

TEST_F(CoverThumbs, OtherCoversAreFittedInto320AsJpeg) {
  struct Case {
    std::string name;
    Saved format;
    int w, h;
    int out_w, out_h;
  };
  // Unknown or absent extensions send even small files through the decoder, and the PNG named
  // cover.tiff shows that the content decides the format there. Sizes scale both ways: 40 × 400
  // shrinks to 32 × 320, and 100 × 50 grows to 320 × 160.
  const Case cases[] = {
      {"big.png.x", Saved::Png, 3000, 2000, 320, 213}, {"cover.tiff", Saved::Png, 600, 400, 320, 213},
      {"noext", Saved::Png, 600, 400, 320, 213},       {"small.webp.bin", Saved::Webp, 100, 50, 320, 160},
      {"line.dat", Saved::Png, 1000, 1, 320, 1},       {"square.img", Saved::Jpeg, 320, 320, 320, 320},
      {"tall.gif.x", Saved::Gif, 40, 400, 32, 320},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = put(c.name, cover_test::make_image(c.w, c.h, c.format));
    const auto d = thumb_of(path);
    EXPECT_EQ(d.width, c.out_w);
    EXPECT_EQ(d.height, c.out_h);
    EXPECT_EQ(d.bands, 3);
  }
}

TEST_F(CoverThumbs, SourceMetadataIsNeitherAppliedNorCarried) {
  const auto source = cover_test::make_image(600, 400, Saved::Jpeg, {.rotated = true, .progressive = true});
  // The source is checked first: if it had no EXIF data or were not progressive, the absence of
  // both in the thumbnail would prove nothing.
  const auto decoded_source = cover_test::decode(source);
  ASSERT_TRUE(decoded_source);
  ASSERT_TRUE(decoded_source->has_exif);
  ASSERT_TRUE(decoded_source->progressive);
  const auto d = thumb_of(put("rotated.jpeg.x", source));
  // Turned by 90° the picture would be 400 × 600 and its thumbnail 213 × 320.
  EXPECT_EQ(d.width, 320) << "the orientation is not applied";
  EXPECT_EQ(d.height, 213);
  EXPECT_FALSE(d.has_exif);
  EXPECT_FALSE(d.has_icc);
  EXPECT_FALSE(d.progressive) << "baseline";
  const auto jpeg = cover_test::parse_data_url(*cover_data_url((dir / "rotated.jpeg.x").native()));
  EXPECT_EQ(cover_test::first_quantizers(jpeg->bytes), (std::vector<int>{8, 6, 6})) << "quality 74";
}

TEST_F(CoverThumbs, ColoursSurviveAndGreyBecomesColour) {
  struct Case {
    std::string name;
    Saved format;
    Look look;
    std::array<double, 3> expected;
  };
  // A grey picture takes only the first value of rgb, so 120 is expected in all three bands of the
  // result.
  const Case cases[] = {
      {"blue.png.x", Saved::Png, {.rgb = {40, 90, 200}}, {40, 90, 200}},
      {"grey.png.x", Saved::Png, {.rgb = {120, 0, 0}, .grey = true}, {120, 120, 120}},
      {"blue.webp.x", Saved::Webp, {.rgb = {40, 90, 200}}, {40, 90, 200}},
      {"blue.gif.x", Saved::Gif, {.rgb = {40, 90, 200}}, {40, 90, 200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = thumb_of(put(c.name, cover_test::make_image(400, 300, c.format, c.look)));
    ASSERT_EQ(d.bands, 3);
    // JPEG coding shifts the values a little, so the means may differ by up to 6 levels.
    for (int b = 0; b < 3; ++b) EXPECT_NEAR(d.mean[b], c.expected[b], 6.0) << "band " << b;
  }
}

TEST_F(CoverThumbs, AlphaIsDroppedShowingTheStoredColour) {
  // Red in every pixel, every pixel fully transparent.
  const auto image = cover_test::make_image(1200, 800, Saved::Png, {.rgb = {255, 0, 0}, .alpha = true});
  const auto d = thumb_of(put("clear.png.x", image));
  ASSERT_EQ(d.bands, 3);
  // Blending by alpha would show the background alone, for instance 0, 0, 0 over black or 255,
  // 255, 255 over white, both far from red.
  EXPECT_NEAR(d.mean[0], 255, 6);
  EXPECT_NEAR(d.mean[1], 0, 6);
  EXPECT_NEAR(d.mean[2], 0, 6);
}

TEST_F(CoverThumbs, SizeLimitsAndUnknownContentGiveNothing) {
  const auto png = cover_test::make_image(50, 50, Saved::Png, {.noise = true});
  const auto tiff = cover_test::make_image(400, 400, Saved::Tiff, {.noise = true});
  // At 200,000 bytes or fewer, tiff.png would go out unread because of its extension, and its
  // content would never be tested.
  ASSERT_GT(tiff.size(), 200'000u);
  struct Case {
    std::string name;
    std::string bytes;
  };
  // Apart from the empty file, each is too large to go out as it is, so a known extension does not
  // help it. huge.png holds a sound picture, so only its size can be the reason for its refusal.
  const Case cases[] = {
      {"empty.png", ""},
      {"huge.png", padded(png, 12'000'001)},
      {"tiff.png", tiff},
      {"tiff.tiff", tiff},
      {"text.jpg", std::string(300'000, 'x')},
      {"ico.png", padded(std::string("\0\0\1\0", 4), 250'000)},
      {"broken.png", padded(png.substr(0, png.size() / 2), 250'000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = put(c.name, c.bytes);
    const auto before = misses();
    EXPECT_FALSE(cover_data_url(path.native()));
    EXPECT_FALSE(cover_data_url(path.native())) << "a failure is never cached";
    // Both calls count as misses, so the second did not find the first one's failure in the cache.
    EXPECT_EQ(misses(), before + 2);
  }
  EXPECT_EQ(cover_thumb_cache_entries(), 0u);
}

TEST_F(CoverThumbs, FileOneByteOverTheLimitIsReEncoded) {
  const auto jpeg = cover_test::make_image(100, 100, Saved::Jpeg);
  // The same 100 × 100 picture, one byte apart: at 200,000 the file goes out as it is, at 200,001
  // it is decoded and enlarged to 320 × 320.
  const auto exact = put("a.jpg", padded(jpeg, 200'000));
  const auto over = put("b.jpg", padded(jpeg, 200'001));
  EXPECT_EQ(*cover_data_url(exact.native()), "data:image/jpeg;base64," + base64_encode(padded(jpeg, 200'000)));
  const auto d = thumb_of(over);
  EXPECT_EQ(d.width, 320);
  EXPECT_EQ(d.height, 320);
}

TEST_F(CoverThumbs, MissingFilesAndFoldersGiveNothingAndCountAMissEachTime) {
  const auto before = misses();
  EXPECT_FALSE(cover_data_url((dir / "none.jpg").native()));
  EXPECT_FALSE(cover_data_url((dir / "none.jpg").native()));
  EXPECT_FALSE(cover_data_url(dir.path().native()));
  // The length argument keeps the zero byte in the path; a C string would end after "a" and name
  // another file.
  EXPECT_FALSE(cover_data_url(std::string("a\0b", 3)));
  EXPECT_EQ(misses(), before + 4);
  EXPECT_EQ(cover_thumb_cache_entries(), 0u);
}

TEST_F(CoverThumbs, EntriesLive45SecondsUnlessInvalidated) {
  const auto path = put("c.png", cover_test::make_image(10, 10, Saved::Png, {.rgb = {1, 2, 3}}));
  const auto first = cover_data_url(path.native());
  ASSERT_TRUE(first);
  // A small PNG goes out as its own bytes, so the new colour changes the URL as soon as the file
  // is read again.
  write_file(path, cover_test::make_image(10, 10, Saved::Png, {.rgb = {200, 2, 3}}));

  clock.advance(std::chrono::seconds(44));
  const auto hits_before = hits();
  EXPECT_EQ(cover_data_url(path.native()), first) << "a hit is not checked against the file";
  EXPECT_EQ(hits(), hits_before + 1);

  // Now 46 seconds after the entry was made but only 2 after the hit: the changed URL shows that a
  // hit does not lengthen an entry's life.
  clock.advance(std::chrono::seconds(2));
  const auto second = cover_data_url(path.native());
  EXPECT_NE(second, first);

  // The file has not changed since, so the URL stays the same and only the miss count shows that
  // it was read again.
  const auto misses_before = misses();
  invalidate_cover_thumb_cache();
  EXPECT_EQ(cover_data_url(path.native()), second);
  EXPECT_EQ(misses(), misses_before + 1);
}

TEST_F(CoverThumbs, TwoSpellingsOfOneFileAreTwoEntriesAndTheCacheStaysBounded) {
  const auto path = put("s.png", cover_test::make_image(10, 10, Saved::Png));
  ASSERT_TRUE(cover_data_url(path.native()));
  // The key is the path as written, not the file it resolves to, so "/./" makes a second entry.
  ASSERT_TRUE(cover_data_url((dir.path() / "." / "s.png").native()));
  EXPECT_EQ(cover_thumb_cache_entries(), 2u);
  std::string spelling = dir.path().native() + "/";
  // Each turn adds another "./". The first turn repeats the spelling used above, so 121 different
  // ones are seen in all, and the final count equals the capacity only while that is no more than
  // 121.
  for (int i = 0; i < 120; ++i) {
    spelling += "./";
    ASSERT_TRUE(cover_data_url(spelling + "s.png"));
  }
  EXPECT_EQ(cover_thumb_cache_entries(), kCoverThumbCacheCapacity);
}

TEST_F(CoverThumbs, ConcurrentCallersAgree) {
  // Grain keeps the PNG far above 200,000 bytes, so the threads meet in the decoder and not just
  // in a file read.
  const auto path = put("shared.png", cover_test::make_image(900, 600, Saved::Png, {.noise = true}));
  std::vector<std::optional<std::string>> results(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it. Each thread writes only its own
    // slot of a vector sized beforehand, so the results need no lock.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) results[t] = cover_data_url(path.native());
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, *results[0]);
  }
}

// BMP is read by our own decoder: every pixel layout ffmpeg writes must look like ffmpeg's own reading
// of it (a PNG converted from the same file).
TEST_F(CoverThumbs, BmpLayoutsDecodeLikeFfmpegReadsThem) {
  struct Case {
    std::string pix;
    double tolerance; // mean difference per channel value
  };
  // rgb444le gets a wider tolerance because v × 17 and v × 16 differ by v itself: 0 to 15, or 7.5
  // on average over evenly spread values.
  const Case cases[] = {
      {"bgr24", 2}, {"bgra", 2}, {"rgb555le", 2},  {"rgb565le", 2}, {"pal8", 2}, {"gray", 2},
      {"monob", 2}, {"rgb8", 2}, {"rgb4_byte", 2}, {"rgb444le", 9}, // ffmpeg widens a 4-bit channel as v × 16, we as v × 17 (15 →
                                                                    // 255)
  };
  for (const auto& [pix, tolerance] : cases) {
    SCOPED_TRACE(pix);
    const auto bmp = dir / (pix + ".bmp");
    const auto png = dir / (pix + ".png");
    ASSERT_EQ(testing::run_program({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=400x300", "-frames:v", "1",
                                    "-pix_fmt", pix, bmp.native()}),
              0);
    // The reference is made from the BMP and not from the test pattern, so both sides have lost
    // the same colour precision and only the reading of the file is compared.
    ASSERT_EQ(testing::run_program({"ffmpeg", "-v", "error", "-y", "-i", bmp.native(), "-pix_fmt", "rgb24", png.native()}), 0);
    // Names without a known extension: both go through the decoder whatever their size.
    fs::rename(bmp, dir / (pix + ".bmp.x"));
    fs::rename(png, dir / (pix + ".png.x"));
    const auto a = thumb_of(dir / (pix + ".bmp.x"));
    const auto b = thumb_of(dir / (pix + ".png.x"));
    ASSERT_EQ(a.width, 320);
    ASSERT_EQ(a.height, 240);
    // The loop below indexes both by the length of a, so the sizes must match first.
    ASSERT_EQ(a.pixels.size(), b.pixels.size());
    double diff = 0;
    // The bytes are widened to int before the subtraction, so a negative difference does not wrap
    // round.
    for (std::size_t i = 0; i < a.pixels.size(); ++i) diff += std::abs(a.pixels[i] - b.pixels[i]);
    EXPECT_LT(diff / a.pixels.size(), tolerance);
  }
}

TEST_F(CoverThumbs, DamagedOrOversizedBmpGivesNothing) {
  // 24 bits, 40-byte header, claiming 30000 × 30000 pixels (2.7 GB decoded): refused from the header.
  std::string header = std::string("BM", 2) + std::string(8, '\0') + std::string("\x36\0\0\0", 4) + std::string("\x28\0\0\0", 4) +
                       std::string("\x30\x75\0\0", 4) + std::string("\x30\x75\0\0", 4) + std::string("\1\0\x18\0", 4) +
                       std::string(24, '\0');
  // The fields are little-endian: 0x7530 is 30000 for each side and 0x18 is 24 bits. The header
  // ends at byte 54, the pixel offset 0x36 it states.
  const auto huge = put("huge.bmp.x", padded(header, 300'000));
  EXPECT_FALSE(cover_data_url(huge.native()));
  // A real BMP cut short: its rows no longer fit.
  const auto bmp = dir / "cut.bmp";
  ASSERT_EQ(testing::run_program(
                {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=400x300", "-frames:v", "1", bmp.native()}),
            0);
  const auto whole = testing::read_file(bmp);
  EXPECT_FALSE(cover_data_url(put("cut.bmp.x", whole.substr(0, whole.size() - 100)).native()));
  // RLE-compressed: refused.
  std::string rle = whole;
  // Byte 30 is the low byte of the compression field: 14 bytes of file header, then 16 into the
  // info header. The rest of the file is whole, so this field alone leads to the refusal.
  rle[30] = 1;
  EXPECT_FALSE(cover_data_url(put("rle.bmp.x", rle).native()));
}

} // namespace
} // namespace vornix
