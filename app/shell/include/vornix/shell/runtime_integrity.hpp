#pragma once

// What the program needs at run time, checked at every start and on the user's request: the downloader and the
// converter programs, and the library file.

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "vornix/base/json.hpp"

namespace vornix {

struct RuntimeIntegrityReport {
  bool healthy = true;
  std::vector<std::string> problems;
};

// yt-dlp and ffmpeg are found (the data folder's own copies first, then PATH) and the library file passes its quick
// check. Runs no program. Any thread; the check reads the whole library file, so never on the command thread.
[[nodiscard]] RuntimeIntegrityReport check_runtime_integrity(const std::filesystem::path& data_dir,
                                                             const std::filesystem::path& library_file);

inline constexpr std::string_view kStartupIntegrityTag = "startup_integrity";
inline constexpr std::string_view kStartupCheckThreadName = "vornix-startup-check";

} // namespace vornix

template <>
struct vornix::json::Record<vornix::RuntimeIntegrityReport> {
  static constexpr std::string_view name = "RuntimeIntegrityReport";
  static constexpr auto fields = std::tuple{json::required("healthy", &RuntimeIntegrityReport::healthy),
                                            json::required("problems", &RuntimeIntegrityReport::problems)};
};
