#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "vornix/analysis/loudness.hpp"

namespace vornix {

struct LoudnessPasses {
  std::optional<double> integrated_lufs;
  std::optional<SignalLevels> levels;
};

// The integrated loudness and the level figures of one decode of `path`, read as the ffmpeg program's
// "ebur128=framelog=verbose" and "astats=metadata=1:reset=1" passes report them. Blocks while it decodes; a file
// that cannot be read, or a decode past `limit`, leaves both absent.
[[nodiscard]] LoudnessPasses measure_loudness_passes(const std::filesystem::path& path, std::chrono::milliseconds limit);

} // namespace vornix
