#pragma once

// libvips is opened with the first picture, not at start. Code that can report a failure opens it first, so that
// a missing or broken library becomes its error rather than the end of the process.

#include "vornix/base/error.hpp"

namespace vornix::lazy {

[[nodiscard]] Status open_vips();

} // namespace vornix::lazy
