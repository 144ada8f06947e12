#pragma once

// What a whole-file copy must show before it may replace the file: the same audio streams (codec,
// rate, channels), the same duration and the same first audio packet as the source, as FFmpeg reads
// them (an independent reader of the container, not the one that wrote it).

#include <filesystem>

#include "vornix/base/error.hpp"

namespace vornix::tags_detail {

[[nodiscard]] Status check_same_audio(const std::filesystem::path& source, const std::filesystem::path& copy);

} // namespace vornix::tags_detail
