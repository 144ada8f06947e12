#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vornix {

// The whole file, read with plain reads: nothing when it cannot be opened or a read fails (a /proc file of a
// process that ended meanwhile answers ESRCH). Never throws, unlike a stream iterator over a filebuf.
[[nodiscard]] std::optional<std::string> read_whole_file(const std::filesystem::path& path);

} // namespace vornix
