#pragma once

// The library scan and the folder and file imports as the commands run them: walk, probe, write the
// batch under the library lock, and report progress as they go.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <tuple>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"
#include "vornix/library/import.hpp"

namespace vornix {

struct AppState;

inline constexpr std::string_view kLibraryImportProgressEvent = "library-import-progress";
// Followed by the folder as given.
inline constexpr std::string_view kImportFolderMissing = "Carpeta no encontrada: ";
inline constexpr std::string_view kImportNotAFolder = "No es una carpeta: ";

// phase: "scanning" (walking folders), "probing" (done of total files read), "importing" (writing
// the batch), "done", or "error".
struct ImportProgress {
  std::string phase;
  std::uint64_t done = 0;
  std::uint64_t total = 0;

  friend bool operator==(const ImportProgress&, const ImportProgress&) = default;
};
using ImportProgressSink = std::function<void(const ImportProgress&)>;

// The cover embedded in a file that has no picture beside it, stored once (by its content) in the data
// folder's cover store ("covers/embedded/<sha256>.<jpg|png>"), so that a list shows it as it shows a
// folder's cover; nothing when it has none or it cannot be stored.
[[nodiscard]] std::optional<std::filesystem::path> store_embedded_cover(AppState& state, const std::filesystem::path& audio);

struct ImportRunOptions {
  ProbeManyOptions probe;
  // Files probed between two progress reports.
  std::size_t progress_step = 32;
};

// The library root: an unchanged known file keeps what is stored (its duration with it); a file the
// library does not hold is probed, and skipped with its reason when no sound is found; one whose size or
// time is not the stored stamp is probed and read again (reread_track_file); tracks whose files are
// definitely gone are removed. What killed rewrites left beside
// the tracks is removed on the way.
[[nodiscard]] Result<LibraryImportSummary> scan_library(AppState& state, const ImportProgressSink& progress,
                                                        const ImportRunOptions& options = {});
// Every audio file below the folder, probed, with the folder as the root of artist and album names.
[[nodiscard]] Result<LibraryImportSummary> import_folder(AppState& state, const std::filesystem::path& folder,
                                                         const ImportProgressSink& progress,
                                                         const ImportRunOptions& options = {});
// The user's picks (files and folders), probed, without a root.
[[nodiscard]] Result<LibraryImportSummary> import_audio_files(AppState& state, std::span<const std::filesystem::path> picks,
                                                              const ImportProgressSink& progress,
                                                              const ImportRunOptions& options = {});

} // namespace vornix

template <>
struct vornix::json::Record<vornix::ImportProgress> {
  static constexpr std::string_view name = "ImportProgress";
  static constexpr auto fields = std::tuple{json::required("phase", &ImportProgress::phase),
                                            json::required("done", &ImportProgress::done),
                                            json::required("total", &ImportProgress::total)};
};
