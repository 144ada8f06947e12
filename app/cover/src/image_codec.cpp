#include "image_codec.hpp"

#include <vips/vips.h>

#include <limits>
#include <memory>
#include <mutex>

#include "bmp_decode.hpp"
#include "vornix/lazy/vips.hpp"

namespace vornix::cover_detail {
namespace {

// Opens libvips with the first picture and sets it up once; false when it cannot be opened.
bool start_vips() {
  if (!lazy::open_vips()) return false;
  static std::once_flag once;
  std::call_once(once, [] {
    (void)vips_init("vornix");
    // Only the loaders fuzzed for hostile input; ImageMagick and the like stay shut.
    vips_block_untrusted_set(TRUE);
    // Buffer loads are keyed by the buffer's address, which a later call may reuse for other bytes.
    vips_cache_set_max(0);
    // One worker per pipeline: with more, a load that fails part way sometimes came back whole (its error lost
    // between the threads). Covers are small; callers decode on threads of their own.
    vips_concurrency_set(1);
    // A damaged cover is an ordinary outcome (nothing comes back); libvips' own warnings about it are not shown.
    g_log_set_handler(
        "VIPS", G_LOG_LEVEL_WARNING, [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
  });
  return true;
}

struct Unref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
using Image = std::unique_ptr<VipsImage, Unref>;

// One step of the pipeline: the new image, or nothing (the error buffer is cleared, never shown).
template <class Step>
Image step(Step&& run) {
  VipsImage* out = nullptr;
  if (run(&out) != 0) {
    if (out != nullptr) g_object_unref(out);
    vips_error_clear();
    return nullptr;
  }
  return Image(out);
}

// The RGB image the scaler reads whole: three bytes a pixel.
constexpr std::uint64_t kWorkingBytesPerPixel = 3;
// Our BMP pixels are RGB already.
constexpr std::uint64_t kBmpBytesPerPixel = 3;

Image load_header(std::span<const std::uint8_t> bytes, ImageFormat format) {
  // The loaders read the header only; pixels come when the pipeline asks for them.
  void* data = const_cast<std::uint8_t*>(bytes.data());
  const std::size_t size = bytes.size();
  switch (format) {
  case ImageFormat::Png:
    return step([&](VipsImage** out) {
      return vips_pngload_buffer(data, size, out, "fail_on", VIPS_FAIL_ON_ERROR, "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
    });
  case ImageFormat::Jpeg:
    return step([&](VipsImage** out) {
      return vips_jpegload_buffer(data, size, out, "fail_on", VIPS_FAIL_ON_ERROR, "autorotate", FALSE, "access",
                                  VIPS_ACCESS_SEQUENTIAL, nullptr);
    });
  case ImageFormat::Gif:
    return step([&](VipsImage** out) {
      return vips_gifload_buffer(data, size, out, "fail_on", VIPS_FAIL_ON_ERROR, "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
    });
  case ImageFormat::Webp:
    return step([&](VipsImage** out) {
      return vips_webpload_buffer(data, size, out, "fail_on", VIPS_FAIL_ON_ERROR, "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
    });
  case ImageFormat::Bmp: break;
  }
  return nullptr;
}

std::uint64_t held_bytes(VipsImage* image) {
  const ImageSize size{static_cast<std::uint32_t>(vips_image_get_width(image)),
                       static_cast<std::uint32_t>(vips_image_get_height(image))};
  return decode_held_bytes(size, static_cast<std::uint64_t>(vips_image_get_bands(image)) *
                                     vips_format_sizeof(vips_image_get_format(image)));
}

// The image with its header read; a BMP is decoded here, after its header was checked against the budget.
Image load(std::span<const std::uint8_t> bytes, ImageFormat format, RgbPixels& bmp) {
  if (format != ImageFormat::Bmp) {
    auto image = load_header(bytes, format);
    if (!image || held_bytes(image.get()) > kImageDecodeBudget) return nullptr;
    return image;
  }
  const auto dims = bmp_dimensions(bytes);
  if (!dims || decode_held_bytes({dims->first, dims->second}, kBmpBytesPerPixel) > kImageDecodeBudget) return nullptr;
  auto decoded = decode_bmp(bytes, kImageDecodeBudget);
  if (!decoded) return nullptr;
  bmp = std::move(*decoded);
  auto raw = step([&](VipsImage** out) {
    *out = vips_image_new_from_memory(bmp.rgb.data(), bmp.rgb.size(), static_cast<int>(bmp.width), static_cast<int>(bmp.height),
                                      3, VIPS_FORMAT_UCHAR);
    return *out == nullptr ? -1 : 0;
  });
  if (!raw) return nullptr;
  return step([&](VipsImage** out) { return vips_copy(raw.get(), out, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr); });
}

} // namespace

std::uint64_t decode_held_bytes(ImageSize size, std::uint64_t source_bytes_per_pixel) {
  const unsigned __int128 held = static_cast<unsigned __int128>(size.width) * size.height *
                                 (static_cast<unsigned __int128>(source_bytes_per_pixel) + kWorkingBytesPerPixel);
  return held > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                          : static_cast<std::uint64_t>(held);
}

std::optional<std::uint64_t> image_decode_held_bytes(std::span<const std::uint8_t> bytes) {
  const auto format = sniff_image_format(bytes);
  if (!format) return std::nullopt;
  if (*format == ImageFormat::Bmp) {
    const auto dims = bmp_dimensions(bytes);
    if (!dims) return std::nullopt;
    return decode_held_bytes({dims->first, dims->second}, kBmpBytesPerPixel);
  }
  if (!start_vips()) return std::nullopt;
  auto image = load_header(bytes, *format);
  if (!image) return std::nullopt;
  return held_bytes(image.get());
}

std::expected<std::string, ImageFailure> fit_image_to_jpeg(std::span<const std::uint8_t> bytes, const JpegFit& fit) {
  const auto format = sniff_image_format(bytes);
  if (!format || !start_vips()) return std::unexpected(ImageFailure::Decode);
  RgbPixels bmp; // the pixels a BMP image reads from; outlives the pipeline
  Image image = load(bytes, *format, bmp);
  if (!image) return std::unexpected(ImageFailure::Decode);

  const ImageSize size{static_cast<std::uint32_t>(vips_image_get_width(image.get())),
                       static_cast<std::uint32_t>(vips_image_get_height(image.get()))};
  const ImageSize target = fitted_size(size, fit.box, fit.enlarge);

  // 8-bit sRGB first (grey becomes three channels), alpha dropped as it is, then scaled.
  if (vips_image_get_interpretation(image.get()) != VIPS_INTERPRETATION_sRGB ||
      vips_image_get_format(image.get()) != VIPS_FORMAT_UCHAR) {
    image = step([&](VipsImage** out) { return vips_colourspace(image.get(), out, VIPS_INTERPRETATION_sRGB, nullptr); });
    if (!image) return std::unexpected(ImageFailure::Decode);
  }
  if (const int bands = vips_image_get_bands(image.get()); bands != 3) {
    image = step([&](VipsImage** out) { return vips_extract_band(image.get(), out, 0, "n", bands > 3 ? 3 : 1, nullptr); });
    if (image && bands < 3) {
      image = step([&](VipsImage** out) {
        VipsImage* grey[3] = {image.get(), image.get(), image.get()};
        return vips_bandjoin(grey, out, 3, nullptr);
      });
    }
  }
  if (!image) return std::unexpected(ImageFailure::Decode);
  if (vips_image_get_format(image.get()) != VIPS_FORMAT_UCHAR) {
    image = step([&](VipsImage** out) { return vips_cast(image.get(), out, VIPS_FORMAT_UCHAR, nullptr); });
    if (!image) return std::unexpected(ImageFailure::Decode);
  }
  if (target != size) {
    // A triangle filter whose support widens with the reduction; no box pre-shrink ("gap" 0).
    const double h = static_cast<double>(target.width) / size.width;
    const double v = static_cast<double>(target.height) / size.height;
    image = step([&](VipsImage** out) {
      return vips_resize(image.get(), out, h, "vscale", v, "kernel", VIPS_KERNEL_LINEAR, "gap", 0.0, nullptr);
    });
    if (!image) return std::unexpected(ImageFailure::Decode);
    if (static_cast<std::uint32_t>(vips_image_get_width(image.get())) != target.width ||
        static_cast<std::uint32_t>(vips_image_get_height(image.get())) != target.height) {
      image = step([&](VipsImage** out) {
        return vips_embed(image.get(), out, 0, 0, static_cast<int>(target.width), static_cast<int>(target.height), "extend",
                          VIPS_EXTEND_COPY, nullptr);
      });
      if (!image) return std::unexpected(ImageFailure::Decode);
    }
  }

  // Pixels are computed here, so a damaged source fails as a decoding error, not as the encoder's.
  image = step([&](VipsImage** out) {
    *out = vips_image_copy_memory(image.get());
    return *out == nullptr ? -1 : 0;
  });
  if (!image) return std::unexpected(ImageFailure::Decode);

  void* jpeg = nullptr;
  std::size_t length = 0;
  const int saved = vips_jpegsave_buffer(image.get(), &jpeg, &length, "Q", fit.quality, "strip", TRUE, "interlace", FALSE,
                                         "optimize_coding", FALSE, nullptr);
  if (saved != 0) {
    vips_error_clear();
    if (jpeg != nullptr) g_free(jpeg);
    return std::unexpected(ImageFailure::Encode);
  }
  std::string out(static_cast<const char*>(jpeg), length);
  g_free(jpeg);
  if (out.empty()) return std::unexpected(ImageFailure::Encode);
  return out;
}

} // namespace vornix::cover_detail
