#pragma once

// An install the system's package manager owns is updated by that manager: the program never replaces files
// dpkg keeps track of (as root it could, and the next upgrade or removal would then disagree with the disk).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vornix::updates {

// Where dpkg lists each installed package's files, one absolute path a line, in <package>.list.
inline constexpr std::string_view kDpkgPackageLists = "/var/lib/dpkg/info";

// The package whose file list holds the program (its real path, links followed); none when no list does, or
// the lists cannot be read.
[[nodiscard]] std::optional<std::string> owning_package(const std::filesystem::path& program,
                                                        const std::filesystem::path& package_lists);

// The answer to «Buscar actualizaciones» and to a download on such an install.
[[nodiscard]] std::string package_managed_text(std::string_view package);

} // namespace vornix::updates
