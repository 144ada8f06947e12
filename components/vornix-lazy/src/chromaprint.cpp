// libchromaprint's functions that the program calls, each forwarding to the library once it is open.

#include <chromaprint.h>

#include "vornix/lazy/chromaprint.hpp"
#include "vornix/lazy/library.hpp"

namespace vornix::lazy {
namespace {

// The build names the file the header belongs to; its major version must be the header's.
static_assert(soname_major_is(VORNIX_SONAME_CHROMAPRINT, CHROMAPRINT_VERSION_MAJOR));

constinit Library chromaprint{VORNIX_SONAME_CHROMAPRINT};

} // namespace

Status open_chromaprint() { return chromaprint.open(); }

} // namespace vornix::lazy

using vornix::lazy::chromaprint;

VORNIX_LAZY_FUNCTION(chromaprint, ChromaprintContext*, chromaprint_new, (int algorithm), (algorithm))
VORNIX_LAZY_FUNCTION(chromaprint, void, chromaprint_free, (ChromaprintContext * ctx), (ctx))
VORNIX_LAZY_FUNCTION(chromaprint, int, chromaprint_get_num_channels, (ChromaprintContext * ctx), (ctx))
VORNIX_LAZY_FUNCTION(chromaprint, int, chromaprint_get_sample_rate, (ChromaprintContext * ctx), (ctx))
VORNIX_LAZY_FUNCTION(chromaprint, int, chromaprint_start, (ChromaprintContext * ctx, int sample_rate, int num_channels),
                     (ctx, sample_rate, num_channels))
VORNIX_LAZY_FUNCTION(chromaprint, int, chromaprint_feed, (ChromaprintContext * ctx, const int16_t* data, int size),
                     (ctx, data, size))
VORNIX_LAZY_FUNCTION(chromaprint, int, chromaprint_finish, (ChromaprintContext * ctx), (ctx))
VORNIX_LAZY_FUNCTION(chromaprint, int, chromaprint_get_raw_fingerprint,
                     (ChromaprintContext * ctx, uint32_t** fingerprint, int* size), (ctx, fingerprint, size))
VORNIX_LAZY_FUNCTION(chromaprint, void, chromaprint_dealloc, (void* ptr), (ptr))
