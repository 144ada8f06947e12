// libebur128's functions that the program calls, each forwarding to the library once it is open.

#include <ebur128.h>

#include "vornix/lazy/ebur128.hpp"
#include "vornix/lazy/library.hpp"

namespace vornix::lazy {
namespace {

// The build names the file the header belongs to; its major version must be the header's.
static_assert(soname_major_is(VORNIX_SONAME_EBUR128, EBUR128_VERSION_MAJOR));

constinit Library ebur128{VORNIX_SONAME_EBUR128};

} // namespace

Status open_ebur128() { return ebur128.open(); }

} // namespace vornix::lazy

using vornix::lazy::ebur128;

VORNIX_LAZY_FUNCTION(ebur128, ebur128_state*, ebur128_init, (unsigned int channels, unsigned long samplerate, int mode),
                     (channels, samplerate, mode))
VORNIX_LAZY_FUNCTION(ebur128, void, ebur128_destroy, (ebur128_state * *st), (st))
VORNIX_LAZY_FUNCTION(ebur128, int, ebur128_set_channel, (ebur128_state * st, unsigned int channel_number, int value),
                     (st, channel_number, value))
VORNIX_LAZY_FUNCTION(ebur128, int, ebur128_add_frames_float, (ebur128_state * st, const float* src, size_t frames),
                     (st, src, frames))
VORNIX_LAZY_FUNCTION(ebur128, int, ebur128_loudness_global, (ebur128_state * st, double* out), (st, out))
VORNIX_LAZY_FUNCTION(ebur128, int, ebur128_true_peak, (ebur128_state * st, unsigned int channel_number, double* out),
                     (st, channel_number, out))
