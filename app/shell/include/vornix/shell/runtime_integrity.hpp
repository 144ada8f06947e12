#pragma once

// What the program needs at run time, checked at every start and on the user's request: the downloader and the
// converter programs, and the library file.

#include <filesystem>
#include <optional>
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
// Sent with the whole list of start notices when the check at start adds some after the page may have asked.
inline constexpr std::string_view kStartNoticesEvent = "vornix-start-notices";

// What the check at this start found: `checked` false until it has run. Any thread.
struct StartupIntegrity {
  bool checked = false;
  bool healthy = true;
  std::vector<std::string> problems;
};
void record_startup_integrity(const RuntimeIntegrityReport& report);
[[nodiscard]] StartupIntegrity startup_integrity();
// Forgets it (a test's next start).
void clear_startup_integrity();

} // namespace vornix

template <>
struct vornix::json::Record<vornix::RuntimeIntegrityReport> {
  static constexpr std::string_view name = "RuntimeIntegrityReport";
  static constexpr auto fields = std::tuple{json::required("healthy", &RuntimeIntegrityReport::healthy),
                                            json::required("problems", &RuntimeIntegrityReport::problems)};
};

template <>
struct vornix::json::Record<vornix::StartupIntegrity> {
  static constexpr std::string_view name = "StartupIntegrity";
  static constexpr auto fields = std::tuple{json::required("checked", &StartupIntegrity::checked),
                                            json::required("healthy", &StartupIntegrity::healthy),
                                            json::required("problems", &StartupIntegrity::problems)};
};
