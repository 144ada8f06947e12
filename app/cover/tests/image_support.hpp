#pragma once
// Images made at test time with libvips, and what a result decodes to.

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/ids.hpp"

namespace vornix::cover_test {

inline void start_vips() {
  static const bool started = vips_init("cover-tests") == 0;
  ASSERT_TRUE(started);
}

enum class Saved { Png, Jpeg, Tiff, Webp, Gif };

struct Look {
  std::array<double, 3> rgb{40, 90, 200};
  bool noise = false;       // grain over the colour, so the file does not compress to nothing
  bool alpha = false;       // a fourth band, fully transparent
  bool grey = false;        // one band
  bool rotated = false;     // an EXIF orientation of 90° clockwise (JPEG)
  bool progressive = false; // JPEG
};

// A w × h picture in the given format.
inline std::string make_image(int w, int h, Saved format, const Look& look = {}) {
  start_vips();
  VipsImage* base = nullptr;
  const int bands = look.grey ? 1 : 3;
  if (look.noise) {
    VipsImage* layers[3] = {};
    for (int b = 0; b < bands; ++b) {
      VipsImage* n = nullptr;
      // Seeded: the same bytes every run, so a file cut in half is cut at the same place in the same stream.
      EXPECT_EQ(vips_gaussnoise(&n, w, h, "mean", look.rgb[b], "sigma", 60.0, "seed", 17 + b, nullptr), 0);
      layers[b] = n;
    }
    EXPECT_EQ(vips_bandjoin(layers, &base, bands, nullptr), 0);
    for (int b = 0; b < bands; ++b) g_object_unref(layers[b]);
  } else {
    VipsImage* black = nullptr;
    EXPECT_EQ(vips_black(&black, w, h, "bands", bands, nullptr), 0);
    double zero[3] = {1, 1, 1};
    double add[3] = {look.rgb[0], look.rgb[1], look.rgb[2]};
    EXPECT_EQ(vips_linear(black, &base, zero, add, bands, nullptr), 0);
    g_object_unref(black);
  }
  VipsImage* image = nullptr;
  EXPECT_EQ(vips_cast(base, &image, VIPS_FORMAT_UCHAR, nullptr), 0);
  g_object_unref(base);
  if (look.alpha) {
    VipsImage* with_alpha = nullptr;
    EXPECT_EQ(vips_bandjoin_const1(image, &with_alpha, 0.0, nullptr), 0);
    g_object_unref(image);
    image = with_alpha;
  }
  VipsImage* tagged = nullptr;
  EXPECT_EQ(vips_copy(image, &tagged, "interpretation", look.grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB, nullptr),
            0);
  g_object_unref(image);
  void* buf = nullptr;
  std::size_t len = 0;
  int rc = -1;
  switch (format) {
  case Saved::Png: rc = vips_pngsave_buffer(tagged, &buf, &len, "compression", 1, nullptr); break;
  case Saved::Jpeg:
    if (look.rotated) vips_image_set_int(tagged, VIPS_META_ORIENTATION, 6);
    rc = vips_jpegsave_buffer(tagged, &buf, &len, "Q", 90, "interlace", look.progressive ? TRUE : FALSE, nullptr);
    break;
  case Saved::Tiff: rc = vips_tiffsave_buffer(tagged, &buf, &len, nullptr); break;
  case Saved::Webp: rc = vips_webpsave_buffer(tagged, &buf, &len, "lossless", TRUE, nullptr); break;
  case Saved::Gif: rc = vips_gifsave_buffer(tagged, &buf, &len, nullptr); break;
  }
  g_object_unref(tagged);
  EXPECT_EQ(rc, 0) << vips_error_buffer();
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

struct Decoded {
  int width = 0;
  int height = 0;
  int bands = 0;
  std::string loader;
  bool has_exif = false;
  bool has_icc = false;
  bool progressive = false;
  std::array<double, 4> mean{}; // per band
  // Mean of each band over the columns [x0, x1).
  std::array<double, 4> mean_of_columns(int x0, int x1) const {
    std::array<double, 4> m{};
    for (int b = 0; b < bands; ++b) {
      double sum = 0;
      for (int y = 0; y < height; ++y)
        for (int x = x0; x < x1; ++x) sum += pixels[(static_cast<std::size_t>(y) * width + x) * bands + b];
      m[b] = sum / (static_cast<double>(height) * (x1 - x0));
    }
    return m;
  }
  std::vector<std::uint8_t> pixels;
};

inline std::optional<Decoded> decode(std::string_view bytes) {
  start_vips();
  VipsImage* image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  if (image == nullptr) {
    vips_error_clear();
    return std::nullopt;
  }
  Decoded d;
  d.width = vips_image_get_width(image);
  d.height = vips_image_get_height(image);
  d.bands = vips_image_get_bands(image);
  const char* loader = nullptr;
  if (vips_image_get_string(image, "vips-loader", &loader) == 0) d.loader = loader;
  d.has_exif = vips_image_get_typeof(image, VIPS_META_EXIF_NAME) != 0;
  d.has_icc = vips_image_get_typeof(image, VIPS_META_ICC_NAME) != 0;
  int interlaced = 0;
  d.progressive = vips_image_get_int(image, "interlaced", &interlaced) == 0 && interlaced != 0;
  vips_error_clear();
  std::size_t size = 0;
  void* mem = vips_image_write_to_memory(image, &size);
  g_object_unref(image);
  if (mem == nullptr) return std::nullopt;
  d.pixels.assign(static_cast<std::uint8_t*>(mem), static_cast<std::uint8_t*>(mem) + size);
  g_free(mem);
  d.mean = d.mean_of_columns(0, d.width);
  return d;
}

// The bytes of a "data:<mime>;base64,…" text, with its MIME type.
struct DataUrl {
  std::string mime;
  std::string bytes;
};
inline std::optional<DataUrl> parse_data_url(std::string_view url) {
  if (!url.starts_with("data:")) return std::nullopt;
  const auto comma = url.find(";base64,");
  if (comma == std::string_view::npos) return std::nullopt;
  auto bytes = base64_decode(url.substr(comma + 8));
  if (!bytes) return std::nullopt;
  return DataUrl{std::string(url.substr(5, comma - 5)), std::string(bytes->begin(), bytes->end())};
}

// The first three entries (zig-zag order) of a JPEG's first quantization table: 8, 6, 6 at quality 74 and
// 4, 3, 3 at quality 88 with the standard tables scaled as libjpeg does.
inline std::vector<int> first_quantizers(std::string_view jpeg) {
  const auto at = jpeg.find("\xff\xdb");
  if (at == std::string_view::npos || at + 8 > jpeg.size()) return {};
  return {static_cast<unsigned char>(jpeg[at + 5]), static_cast<unsigned char>(jpeg[at + 6]),
          static_cast<unsigned char>(jpeg[at + 7])};
}

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

} // namespace vornix::cover_test
