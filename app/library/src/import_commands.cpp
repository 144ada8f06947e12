// The scan and import runs behind the library's scan and import commands.

#include "vornix/library/import_commands.hpp"

#include <sys/stat.h>

#include "vornix/base/text.hpp"
#include "vornix/db/track_listings.hpp"
#include "vornix/library/library_cache.hpp"
#include "vornix/shell/app_state.hpp"

namespace vornix {
namespace fs = std::filesystem;
namespace {

void report(const ImportProgressSink& progress, std::string_view phase, std::uint64_t done, std::uint64_t total) {
  if (progress) progress(ImportProgress{.phase = std::string(phase), .done = done, .total = total});
}

std::vector<ProbedAudio> probe_with_progress(std::span<const fs::path> files, const ImportProgressSink& progress,
                                             const ImportRunOptions& options) {
  std::vector<ProbedAudio> out;
  out.reserve(files.size());
  const std::size_t step = std::max<std::size_t>(options.progress_step, 1);
  report(progress, "probing", 0, files.size());
  for (std::size_t at = 0; at < files.size(); at += step) {
    auto chunk = probe_audio_with_timeout(files.subspan(at, std::min(step, files.size() - at)), options.probe);
    std::move(chunk.begin(), chunk.end(), std::back_inserter(out));
    report(progress, "probing", out.size(), files.size());
  }
  return out;
}

// Writes the batch under the library lock; the progress shows the outcome either way.
Result<LibraryImportSummary> write_batch(AppState& state, std::span<const ProbedAudio> items, const ImportBatchOptions& batch,
                                         const ImportProgressSink& progress) {
  report(progress, "importing", 0, items.size());
  auto summary = [&]() -> Result<LibraryImportSummary> {
    auto guard = TRY(lock_db(state.db));
    return import_audio_file(*guard, items, batch);
  }();
  if (!summary) {
    report(progress, "error", 0, items.size());
    return summary;
  }
  if (summary->added + summary->removed + summary->updated > 0) invalidate_library_caches();
  report(progress, "done", items.size(), items.size());
  return summary;
}

} // namespace

Result<LibraryImportSummary> scan_library(AppState& state, const ImportProgressSink& progress, const ImportRunOptions&) {
  const fs::path root = TRY(music_root(state));
  report(progress, "scanning", 0, 0);
  const std::vector<fs::path> files = collect_audio_files(root);
  std::unordered_map<std::string, TrackFileStats> known;
  {
    auto guard = TRY(lock_db(state.db));
    known = TRY(list_track_file_stats(*guard));
  }
  const KnownFilesCheck check = check_known_track_files(files, known);
  return write_batch(state, check.outcomes, {.root = root, .scan_mode = true, .removal = {.music_roots = {root}}}, progress);
}

Result<LibraryImportSummary> import_folder(AppState& state, const fs::path& folder, const ImportProgressSink& progress,
                                           const ImportRunOptions& options) {
  if (struct stat st{}; !folder.is_absolute() || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail("Carpeta no encontrada: " + utf8_lossy(folder.native()));
  report(progress, "scanning", 0, 0);
  const std::vector<fs::path> files = collect_audio_files(folder);
  const std::vector<ProbedAudio> items = probe_with_progress(files, progress, options);
  return write_batch(state, items, {.root = folder}, progress);
}

Result<LibraryImportSummary> import_audio_files(AppState& state, std::span<const fs::path> picks,
                                                const ImportProgressSink& progress, const ImportRunOptions& options) {
  report(progress, "scanning", 0, 0);
  // Stored paths are absolute; a relative pick would depend on the process's working folder.
  std::vector<fs::path> absolute;
  for (const fs::path& p : picks)
    if (p.is_absolute()) absolute.push_back(p);
  const std::vector<fs::path> files = collect_import_audio_files(absolute);
  const std::vector<ProbedAudio> items = probe_with_progress(files, progress, options);
  return write_batch(state, items, {}, progress);
}

} // namespace vornix
