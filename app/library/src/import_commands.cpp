// The scan and import runs behind the library's scan and import commands.

#include "vornix/library/import_commands.hpp"

#include <malloc.h>
#include <sys/stat.h>

#include "vornix/base/text.hpp"
#include "vornix/db/track_listings.hpp"
#include "vornix/library/library_cache.hpp"
#include "vornix/shell/app_state.hpp"

namespace vornix {
namespace fs = std::filesystem;
namespace {

// Declared first in a run, so that it acts after everything else the run held is freed: glibc keeps
// freed heap memory for later, which left the program tens of megabytes larger after each import or
// scan of a large folder.
struct ReleaseFreedMemoryOnReturn {
  ReleaseFreedMemoryOnReturn() = default;
  ReleaseFreedMemoryOnReturn(const ReleaseFreedMemoryOnReturn&) = delete;
  ReleaseFreedMemoryOnReturn& operator=(const ReleaseFreedMemoryOnReturn&) = delete;
  ~ReleaseFreedMemoryOnReturn() { (void)::malloc_trim(0); }
};

void report(const ImportProgressSink& progress, std::string_view phase, std::uint64_t done, std::uint64_t total) {
  if (progress) progress(ImportProgress{.phase = std::string(phase), .done = done, .total = total});
}

std::vector<ProbedAudio> probe_with_progress(std::span<const fs::path> files, const ImportProgressSink& progress,
                                             const ImportRunOptions& options) {
  report(progress, "probing", 0, files.size());
  const ProbeProgress probe_progress{
      .step = options.progress_step,
      .report = [&](std::size_t done) { report(progress, "probing", done, files.size()); },
  };
  return probe_audio_with_timeout(files, options.probe, probe_progress);
}

// The progress shows the outcome of writing a batch either way.
Result<LibraryImportSummary> finish_batch(Result<LibraryImportSummary> summary, std::size_t count,
                                          const ImportProgressSink& progress) {
  if (!summary) {
    report(progress, "error", 0, count);
    return summary;
  }
  if (summary->added + summary->removed + summary->updated > 0) invalidate_library_caches();
  report(progress, "done", count, count);
  return summary;
}

// Writes the batch under the library lock.
Result<LibraryImportSummary> write_batch(AppState& state, std::span<const ProbedAudio> items, const ImportBatchOptions& batch,
                                         const ImportProgressSink& progress) {
  report(progress, "importing", 0, items.size());
  auto summary = [&]() -> Result<LibraryImportSummary> {
    auto guard = TRY(lock_db(state.db));
    return import_audio_file(*guard, items, batch);
  }();
  return finish_batch(std::move(summary), items.size(), progress);
}

} // namespace

Result<LibraryImportSummary> scan_library(AppState& state, const ImportProgressSink& progress, const ImportRunOptions&) {
  const ReleaseFreedMemoryOnReturn release;
  const fs::path root = TRY(music_root(state));
  report(progress, "scanning", 0, 0);
  const std::vector<fs::path> files = collect_audio_files(root);
  // The stored facts are read under the lock the batch is written under, so none can change between.
  std::optional<Result<LibraryImportSummary>> summary;
  {
    auto guard = TRY(lock_db(state.db));
    const std::unordered_map<std::string, TrackFileStats> known = TRY(list_track_file_stats(*guard));
    const KnownFilesCheck check = check_known_track_files(files, known);
    report(progress, "importing", 0, files.size());
    summary = import_audio_file(*guard, check.outcomes,
                                {.root = root, .scan_mode = true, .removal = {.music_roots = {root}}, .known = &known});
  }
  return finish_batch(std::move(*summary), files.size(), progress);
}

Result<LibraryImportSummary> import_folder(AppState& state, const fs::path& folder, const ImportProgressSink& progress,
                                           const ImportRunOptions& options) {
  const ReleaseFreedMemoryOnReturn release;
  if (struct stat st{}; !folder.is_absolute() || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(std::string(kImportFolderMissing) + utf8_lossy(folder.native()));
  report(progress, "scanning", 0, 0);
  const std::vector<fs::path> files = collect_audio_files(folder);
  const std::vector<ProbedAudio> items = probe_with_progress(files, progress, options);
  return write_batch(state, items, {.root = folder}, progress);
}

Result<LibraryImportSummary> import_audio_files(AppState& state, std::span<const fs::path> picks,
                                                const ImportProgressSink& progress, const ImportRunOptions& options) {
  const ReleaseFreedMemoryOnReturn release;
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
