#pragma once

// Whole-file reads and replacing writes of the release tools and the updater.

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "vornix/base/error.hpp"

namespace vornix::update {

// The whole file; a folder or a file larger than max_size is refused before it is read.
[[nodiscard]] Result<std::vector<std::uint8_t>> read_whole_file(
    const std::string& path, std::uint64_t max_size = std::numeric_limits<std::uint64_t>::max());
// Writes a temporary file of its own beside the path (never following a link planted there), flushes
// it and renames it over the path; on failure the path keeps what it held.
[[nodiscard]] Status replace_file(const std::string& path, std::span<const std::uint8_t> bytes, unsigned mode);

} // namespace vornix::update
