#pragma once

// libchromaprint is opened with the first fingerprint made in this process, not at start. Code that can report a
// failure opens it first, so that a missing library becomes its error rather than the end of the process.

#include "vornix/base/error.hpp"

namespace vornix::lazy {

[[nodiscard]] Status open_chromaprint();

} // namespace vornix::lazy
