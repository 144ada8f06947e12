#pragma once

// FFmpeg's libraries are opened with their first call, not at start. Code that can report a failure opens them
// first, so that a missing or broken library becomes its error rather than the end of the process.

#include "vornix/base/error.hpp"

namespace vornix::lazy {

// libavutil, libavcodec, libavformat and libswresample: what decoding and probing need.
[[nodiscard]] Status open_ffmpeg();
// Those and libavfilter, for the filters run in this process.
[[nodiscard]] Status open_ffmpeg_filters();

} // namespace vornix::lazy
