// libvips' functions that the program calls, each forwarding to the library once it is open. Its operations take
// their optional arguments as a list ended by a null; each is called by name with that list, as libvips' own
// functions of the same names do.

#include <vips/vips.h>

#include <cstdarg>

#include "vornix/lazy/library.hpp"
#include "vornix/lazy/vips.hpp"

namespace vornix::lazy {
namespace {

// The build names the file the headers belong to; its version must be theirs.
static_assert(soname_major_is(VORNIX_SONAME_VIPS, VIPS_LIBRARY_CURRENT - VIPS_LIBRARY_AGE));

constinit Library vips{VORNIX_SONAME_VIPS};

// Runs the operation called `name` with its required arguments and the caller's optional ones.
template <class... Required>
int call(const char* name, va_list optional, Required... required) {
  static const auto split = reinterpret_cast<decltype(&::vips_call_split)>(vips.address("vips_call_split"));
  return split(name, optional, required...);
}

} // namespace

Status open_vips() { return vips.open(); }

} // namespace vornix::lazy

using vornix::lazy::call;
using vornix::lazy::vips;

VORNIX_LAZY_FUNCTION(vips, int, vips_init, (const char* argv0), (argv0))
VORNIX_LAZY_FUNCTION(vips, void, vips_block_untrusted_set, (gboolean state), (state))
VORNIX_LAZY_FUNCTION(vips, void, vips_cache_set_max, (int max), (max))
VORNIX_LAZY_FUNCTION(vips, void, vips_concurrency_set, (int concurrency), (concurrency))
VORNIX_LAZY_FUNCTION(vips, void, vips_error_clear, (void), ())
VORNIX_LAZY_FUNCTION(vips, guint64, vips_format_sizeof, (VipsBandFormat format), (format))
VORNIX_LAZY_FUNCTION(vips, VipsImage*, vips_image_copy_memory, (VipsImage * image), (image))
VORNIX_LAZY_FUNCTION(vips, int, vips_image_get_bands, (const VipsImage* image), (image))
VORNIX_LAZY_FUNCTION(vips, VipsBandFormat, vips_image_get_format, (const VipsImage* image), (image))
VORNIX_LAZY_FUNCTION(vips, int, vips_image_get_height, (const VipsImage* image), (image))
VORNIX_LAZY_FUNCTION(vips, int, vips_image_get_width, (const VipsImage* image), (image))
VORNIX_LAZY_FUNCTION(vips, VipsInterpretation, vips_image_get_interpretation, (const VipsImage* image), (image))
VORNIX_LAZY_FUNCTION(vips, VipsImage*, vips_image_new_from_memory,
                     (const void* data, size_t size, int width, int height, int bands, VipsBandFormat format),
                     (data, size, width, height, bands, format))
VORNIX_LAZY_FUNCTION(vips, VipsBlob*, vips_blob_new, (VipsCallbackFn free, const void* data, size_t length), (free, data, length))
VORNIX_LAZY_FUNCTION(vips, void, vips_area_unref, (VipsArea * area), (area))
VORNIX_LAZY_FUNCTION(vips, VipsArrayImage*, vips_array_image_new, (VipsImage * *images, int n), (images, n))

// The operations: required arguments, then the optional ones as name and value pairs ended by a null.
#define VORNIX_VIPS_OPERATION(name, operation, params, last, ...)                                                                \
  extern "C" int name params {                                                                                                   \
    va_list optional;                                                                                                            \
    va_start(optional, last);                                                                                                    \
    const int result = call(operation, optional, __VA_ARGS__);                                                                   \
    va_end(optional);                                                                                                            \
    return result;                                                                                                               \
  }

VORNIX_VIPS_OPERATION(vips_copy, "copy", (VipsImage * in, VipsImage** out, ...), out, in, out)
VORNIX_VIPS_OPERATION(vips_cast, "cast", (VipsImage * in, VipsImage** out, VipsBandFormat format, ...), format, in, out, format)
VORNIX_VIPS_OPERATION(vips_colourspace, "colourspace", (VipsImage * in, VipsImage** out, VipsInterpretation space, ...), space,
                      in, out, space)
VORNIX_VIPS_OPERATION(vips_extract_band, "extract_band", (VipsImage * in, VipsImage** out, int band, ...), band, in, out, band)
VORNIX_VIPS_OPERATION(vips_resize, "resize", (VipsImage * in, VipsImage** out, double scale, ...), scale, in, out, scale)
VORNIX_VIPS_OPERATION(vips_embed, "embed", (VipsImage * in, VipsImage** out, int x, int y, int width, int height, ...), height,
                      in, out, x, y, width, height)

// Several images in: the operation takes them as one array.
extern "C" int vips_bandjoin(VipsImage** in, VipsImage** out, int n, ...) {
  VipsArrayImage* images = vips_array_image_new(in, n);
  va_list optional;
  va_start(optional, n);
  const int result = call("bandjoin", optional, images, out);
  va_end(optional);
  vips_area_unref(VIPS_AREA(images));
  return result;
}

// A buffer in: the loader reads the caller's bytes through a blob that neither copies nor frees them.
#define VORNIX_VIPS_BUFFER_LOAD(name, operation)                                                                                 \
  extern "C" int name(void* buf, size_t len, VipsImage** out, ...) {                                                             \
    VipsBlob* blob = vips_blob_new(nullptr, buf, len);                                                                           \
    va_list optional;                                                                                                            \
    va_start(optional, out);                                                                                                     \
    const int result = call(operation, optional, blob, out);                                                                     \
    va_end(optional);                                                                                                            \
    vips_area_unref(VIPS_AREA(blob));                                                                                            \
    return result;                                                                                                               \
  }

VORNIX_VIPS_BUFFER_LOAD(vips_pngload_buffer, "pngload_buffer")
VORNIX_VIPS_BUFFER_LOAD(vips_jpegload_buffer, "jpegload_buffer")
VORNIX_VIPS_BUFFER_LOAD(vips_gifload_buffer, "gifload_buffer")
VORNIX_VIPS_BUFFER_LOAD(vips_webpload_buffer, "webpload_buffer")

// A buffer out: the caller owns the encoded bytes and frees them with g_free.
extern "C" int vips_jpegsave_buffer(VipsImage* in, void** buf, size_t* len, ...) {
  VipsArea* area = nullptr;
  va_list optional;
  va_start(optional, len);
  const int result = call("jpegsave_buffer", optional, in, &area);
  va_end(optional);
  if (result == 0 && area != nullptr) {
    if (buf != nullptr) {
      *buf = area->data;
      area->free_fn = nullptr; // the bytes are the caller's now
    }
    if (len != nullptr) *len = area->length;
    vips_area_unref(area);
  }
  return result;
}
