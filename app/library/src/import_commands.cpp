// The scan and import runs behind the library's scan and import commands.

#include "vornix/library/import_commands.hpp"

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "vornix/base/file_kind.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/base/private_folders.hpp"
#include "vornix/base/text.hpp"
#include "vornix/db/library_reader.hpp"
#include "vornix/db/track_listings.hpp"
#include "vornix/db/watched_roots.hpp"
#include "vornix/fs_util/track_turn.hpp"
#include "vornix/library/audio_probe.hpp"
#include "vornix/library/library_cache.hpp"
#include "vornix/library/tag_editing.hpp"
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

// A found file with the folder it was found under (nothing for a file the user picked itself).
struct Found {
  fs::path path;
  std::optional<fs::path> root;
};

// Files that must not be opened are refused from their metadata alone; the others are probed, and
// refused when the probe finds no sound. The outcomes keep the order found.
std::vector<ProbedAudio> probe_with_progress(std::span<const Found> found, const ImportProgressSink& progress,
                                             const ImportRunOptions& options) {
  std::vector<ProbedAudio> out(found.size());
  std::vector<fs::path> openable;
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < found.size(); ++i) {
    out[i].path = found[i].path;
    out[i].refusal = import_refusal(found[i].path, found[i].root);
    if (out[i].refusal) continue;
    openable.push_back(found[i].path);
    at.push_back(i);
  }
  report(progress, "probing", 0, openable.size());
  const ProbeProgress probe_progress{
      .step = options.progress_step,
      .report = [&](std::size_t done) { report(progress, "probing", done, openable.size()); },
  };
  std::vector<ProbedAudio> probed = probe_audio_with_timeout(openable, options.probe, probe_progress);
  for (std::size_t k = 0; k < probed.size(); ++k) out[at[k]] = std::move(probed[k]);
  return out;
}

std::vector<Found> found_under(std::vector<fs::path> files, const std::optional<fs::path>& root) {
  std::vector<Found> out;
  out.reserve(files.size());
  for (fs::path& f : files) out.push_back({std::move(f), root});
  return out;
}

// The progress shows the outcome of writing a batch either way.
Result<LibraryImportSummary> finish_batch(Result<LibraryImportSummary> summary, std::size_t count,
                                          const ImportProgressSink& progress) {
  if (!summary) {
    report(progress, "error", 0, count);
    return summary;
  }
  // Flags (missing, restored) change what a page shows as much as the counted changes do.
  invalidate_library_caches();
  report(progress, "done", count, count);
  return summary;
}

// Files written per turn of the library (a few tens of milliseconds): a folder of 10,000 files held it for seconds in
// one transaction, and turns much shorter spend the import's time on commits and on the search index's merges.
constexpr std::size_t kImportFilesPerTurn = 256;

// The files a walk or the picks left out for their type, as the batch counts them: skipped, with the reason.
std::vector<ProbedAudio> not_audio_items(std::span<const fs::path> not_taken) {
  std::vector<ProbedAudio> out;
  out.reserve(not_taken.size());
  for (const fs::path& f : not_taken) out.push_back({.path = f, .refusal = kSkipNotAudio});
  return out;
}

void add_to(LibraryImportSummary& total, LibraryImportSummary part) {
  total.added += part.added;
  total.removed += part.removed;
  total.updated += part.updated;
  total.skipped += part.skipped;
  for (auto& f : part.skipped_files)
    if (total.skipped_files.size() < kSkippedFilesListed) total.skipped_files.push_back(std::move(f));
}

// The covers embedded in the files that have no picture beside them, each stored once (by its content) in the data
// folder's cover store, so that a list shows them as it shows a folder's cover. A cover that cannot be stored is
// left out: the track keeps its placeholder, the import goes on.
std::unordered_map<std::string, fs::path> store_embedded_covers(AppState& state, std::span<const ProbedAudio> items) {
  std::unordered_map<std::string, fs::path> out;
  for (const ProbedAudio& item : items) {
    // A file whose tags were read and hold no picture has none to store: it is not opened again.
    if (item.refusal || (item.tags_read && item.tags.pictures.empty())) continue;
    if (auto file = store_embedded_cover(state, item.path)) out.emplace(item.path.native(), std::move(*file));
  }
  return out;
}

// Writes the batch in short turns of the library, one transaction each; a failed turn leaves the turns
// before it written (their files are known tracks at the next import) and nothing of itself. Progress, when asked
// for, counts the `before` files written earlier of `total`.
Result<LibraryImportSummary> write_turns(AppState& state, std::span<const ProbedAudio> items, const ImportBatchOptions& batch,
                                         const ImportProgressSink& progress, std::uint64_t before, std::uint64_t total) {
  std::vector<ProbedAudio> ordered;
  ordered.reserve(items.size());
  for (std::size_t i : import_write_order(items, batch.root)) ordered.push_back(items[i]);
  items = ordered;
  LibraryImportSummary written;
  std::size_t from = 0;
  do {
    const auto part = items.subspan(from, std::min(kImportFilesPerTurn, items.size() - from));
    // Read outside the library's turn: the files are opened while other writers go on.
    const auto covers = store_embedded_covers(state, part);
    ImportBatchOptions options = batch;
    options.embedded_covers = &covers;
    add_to(written, TRY(TRY(library_turn(state.db, [&](Database& db) { return import_audio_file(db, part, options); }))));
    from += part.size();
    if (before + from < total) report(progress, "importing", before + from, total);
  } while (from < items.size());
  return written;
}

Result<LibraryImportSummary> write_batch(AppState& state, std::span<const ProbedAudio> items, const ImportBatchOptions& batch,
                                         const ImportProgressSink& progress) {
  report(progress, "importing", 0, items.size());
  return finish_batch(write_turns(state, items, batch, progress, 0, items.size()), items.size(), progress);
}

// Whole folders of at least kProbeChunkFiles files each, in order: a chunk is probed while the one before it is written.
constexpr std::size_t kProbeChunkFiles = 1024;

std::vector<std::span<const Found>> folder_chunks(std::span<const Found> files) {
  std::vector<std::span<const Found>> out;
  std::size_t from = 0;
  while (from < files.size()) {
    std::size_t end = std::min(files.size(), from + kProbeChunkFiles);
    while (end < files.size() && files[end].path.parent_path() == files[end - 1].path.parent_path()) ++end;
    out.push_back(files.subspan(from, end - from));
    from = end;
  }
  return out;
}

} // namespace

std::optional<fs::path> store_embedded_cover(AppState& state, const fs::path& audio) {
  if (find_cover_beside_file(audio)) return std::nullopt;
  auto picture = read_embedded_picture(audio);
  if (!picture) return std::nullopt;
  const fs::path store = active_data_dir(state) / "covers" / "embedded";
  const fs::path file = store /
                        (sha256_hex(std::span<const std::uint8_t>(picture->bytes)) + "." + std::string(picture->extension));
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    make_private_directories(store, ec);
    if (!write_json_atomic(file, std::span<const std::uint8_t>(picture->bytes))) return std::nullopt;
  }
  return file;
}

namespace {

// "a/b/" is the folder "a/b".
fs::path folder_form(const fs::path& p) {
  fs::path out = p.lexically_normal();
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

bool lies_under(const fs::path& p, const fs::path& root) {
  auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
  return r == root.end();
}

// The folders the library keeps beside its music folder that a scan reads too: those that are folders now
// (one out of reach is left as it is: its tracks are not judged gone), each once, none inside another.
Result<std::vector<fs::path>> kept_scan_roots(AppState& state, const fs::path& music) {
  std::vector<fs::path> present{folder_form(music)};
  {
    auto db = TRY(lock_db(state.db));
    for (const std::string& p : TRY(list_watched_roots(*db)))
      if (is_directory_no_follow(p)) present.push_back(folder_form(p));
  }
  std::vector<fs::path> out;
  for (std::size_t i = 1; i < present.size(); ++i) {
    const fs::path& r = present[i];
    const bool inside = std::ranges::any_of(present, [&](const fs::path& o) { return o != r && lies_under(r, o); });
    if (!inside && std::ranges::find(out, r) == out.end()) out.push_back(r);
  }
  return out;
}

struct RootScan {
  LibraryImportSummary summary;
  std::size_t count = 0;
};

// One root of the scan; the tracks removed are those whose files are definitely gone under any of `roots`.
Result<RootScan> scan_root(AppState& state, const fs::path& root, const std::vector<fs::path>& roots,
                           const ImportProgressSink& progress, const ImportRunOptions& options) {
  report(progress, "scanning", 0, 0);
  LibraryWalk walk = walk_library_folder(root);
  // What a killed rewrite left beside a track is finished or undone, then goes (a live one's is left alone).
  for (const fs::path& leftover : walk.work) {
    if (leftover.filename() == kTagWorkFolder) {
      std::error_code ec;
      std::vector<fs::path> writes;
      for (fs::directory_iterator it(leftover, ec), end; !ec && it != end; it.increment(ec)) writes.push_back(it->path());
      for (const fs::path& write : writes)
        if (is_directory_no_follow(write)) (void)recover_tag_rewrite_folder(write, library_rewrite_finisher(*state.db));
    }
    (void)sweep_track_work_leftover(leftover);
  }
  std::vector<fs::path> files = std::move(walk.audio);
  // What must not be opened (FIFOs, devices, links out of the root) is left out from its metadata alone.
  std::vector<ProbedAudio> refused = not_audio_items(walk.not_taken);
  std::erase_if(files, [&](const fs::path& f) {
    const auto why = import_refusal(f, root);
    if (why) refused.push_back({.path = f, .refusal = why});
    return why.has_value();
  });
  // Only a file the library does not hold yet, or one changed since the library last read it, is read,
  // without the lock: one in which no sound is found is skipped with its reason, never a silent track.
  std::unordered_map<std::string, ProbedAudio> fresh;
  std::vector<ProbedAudio> new_files; // of those, the files no track holds
  {
    std::vector<Found> unread;
    std::unordered_map<std::string, TrackFileStats> known;
    {
      auto guard = TRY(lock_db(state.db));
      known = TRY(list_track_file_stats(*guard));
    }
    for (const fs::path& f : files) {
      const auto held = known.find(f.native());
      if (held == known.end() || file_changed_since(held->second, read_file_stamp(f))) unread.push_back({f, root});
    }
    for (ProbedAudio& probed : probe_with_progress(unread, progress, options)) {
      std::string key = probed.path.native();
      if (!known.contains(key)) new_files.push_back(probed);
      fresh.emplace(std::move(key), std::move(probed));
    }
  }
  const auto covers = store_embedded_covers(state, new_files);
  // The stored facts are read under the lock the batch is written under, so none can change between.
  std::optional<Result<LibraryImportSummary>> summary;
  {
    auto guard = TRY(lock_db(state.db));
    const std::unordered_map<std::string, TrackFileStats> known = TRY(list_track_file_stats(*guard));
    KnownFilesCheck check = check_known_track_files(files, known);
    for (ProbedAudio& outcome : check.outcomes) {
      const auto probed = fresh.find(outcome.path.native());
      if (probed == fresh.end()) continue;
      std::optional<FileStamp> stamp = outcome.stamp;
      outcome = std::move(probed->second);
      outcome.stamp = stamp;
    }
    for (ProbedAudio& r : refused) check.outcomes.push_back(std::move(r));
    report(progress, "importing", 0, check.outcomes.size());
    summary = import_audio_file(
        *guard, check.outcomes,
        {.root = root, .scan_mode = true, .removal = {.music_roots = roots}, .known = &known, .embedded_covers = &covers});
  }
  return RootScan{.summary = TRY(std::move(*summary)), .count = files.size() + refused.size()};
}

} // namespace

Result<LibraryImportSummary> scan_library(AppState& state, const ImportProgressSink& progress, const ImportRunOptions& options) {
  const ReleaseFreedMemoryOnReturn release;
  const fs::path music = TRY(music_root(state));
  // The folders the user gave the library are read as its music folder is.
  auto kept = kept_scan_roots(state, music);
  if (!kept) return finish_batch(fail(kept.error()), 0, progress);
  std::vector<fs::path> roots{music};
  roots.insert(roots.end(), kept->begin(), kept->end());
  LibraryImportSummary total;
  std::size_t count = 0;
  for (const fs::path& root : roots) {
    auto part = scan_root(state, root, roots, progress, options);
    if (!part) return finish_batch(fail(part.error()), count, progress);
    add_to(total, std::move(part->summary));
    count += part->count;
  }
  return finish_batch(std::move(total), count, progress);
}

Result<LibraryImportSummary> import_folder(AppState& state, const fs::path& folder, const ImportProgressSink& progress,
                                           const ImportRunOptions& options) {
  const ReleaseFreedMemoryOnReturn release;
  if (struct stat st{}; !folder.is_absolute() || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(std::string(kImportFolderMissing) + utf8_lossy(folder.native()));
  report(progress, "scanning", 0, 0);
  using SteadyClock = std::chrono::steady_clock;
  const auto seconds = [](SteadyClock::duration d) { return std::chrono::duration<double>(d).count(); };
  const auto walk_start = SteadyClock::now();
  LibraryWalk walk = walk_library_folder(folder);
  std::vector<fs::path> paths = std::move(walk.audio);
  // By path, so that a folder's files are together and the folders come in the order they are written.
  std::ranges::sort(paths);
  const std::vector<Found> files = found_under(std::move(paths), folder);
  const auto probe_start = SteadyClock::now();
  ProbeTimes times;
  ImportRunOptions timed = options;
  if (timed.probe.probe.times == nullptr) timed.probe.probe.times = &times;
  // The chunks are written last first, each in the batch's own order, so that the first folder's first track is
  // written last and shows first; the next chunk is probed meanwhile (reading tags and writing the library use
  // different cores). The progress counts the probes, then the writes left after the last probe.
  const auto chunks = folder_chunks(files);
  const auto probe_chunk = [&](std::span<const Found> chunk, std::size_t before) {
    const ImportProgressSink overall = [&, before](const ImportProgress& p) {
      report(progress, p.phase, before + p.done, files.size());
    };
    return probe_with_progress(chunk, progress ? overall : ImportProgressSink{}, timed);
  };
  std::optional<SteadyClock::time_point> probes_end;
  SteadyClock::duration writing{};
  if (chunks.empty()) report(progress, "probing", 0, 0);
  // One prober for the whole run, at most one chunk ahead of the writing.
  std::mutex lock;
  std::condition_variable changed;
  std::optional<std::vector<ProbedAudio>> ready;
  std::jthread prober([&](std::stop_token stop) {
    std::size_t before = 0;
    for (std::size_t k = chunks.size(); k-- > 0 && !stop.stop_requested();) {
      std::vector<ProbedAudio> probed = probe_chunk(chunks[k], before);
      before += chunks[k].size();
      std::unique_lock hold(lock);
      changed.wait(hold, [&] { return !ready || stop.stop_requested(); });
      ready = std::move(probed);
      changed.notify_all();
    }
  });
  auto summary = [&]() -> Result<LibraryImportSummary> {
    LibraryImportSummary total;
    std::uint64_t written = 0;
    for (std::size_t k = chunks.size(); k-- > 0;) {
      std::vector<ProbedAudio> items;
      {
        std::unique_lock hold(lock);
        changed.wait(hold, [&] { return ready.has_value(); });
        items = std::move(*ready);
        ready.reset();
        changed.notify_all();
      }
      const bool last_probe = k == 0;
      if (last_probe) {
        probes_end = SteadyClock::now();
        report(progress, "importing", written, files.size());
      }
      const auto write_start = SteadyClock::now();
      // A failure leaves the chunks before it written; the prober stops after the chunk it is on.
      add_to(total, TRY(write_turns(state, items, {.root = folder}, last_probe ? progress : ImportProgressSink{}, written,
                                    files.size())));
      writing += SteadyClock::now() - write_start;
      written += items.size();
    }
    // The files left out for their type are counted as the batch counts any refused file.
    if (!walk.not_taken.empty())
      add_to(total, TRY(write_turns(state, not_audio_items(walk.not_taken), {.root = folder}, {}, written, files.size())));
    return total;
  }();
  {
    // Under the lock, so that a prober about to wait cannot miss it.
    std::lock_guard hold(lock);
    prober.request_stop();
  }
  changed.notify_all();
  prober.join();
  const auto end = SteadyClock::now();
  summary = finish_batch(std::move(summary), files.size(), progress);
  // What the import's time went to, for the benchmark that asks for it: the thread time of the tag reads and
  // the probes spread over the workers that shared it; the writing beside the probes, and what was left after them.
  if (std::getenv("VORNIX_IMPORT_PARTS") != nullptr) {
    const unsigned workers = timed.probe.parallel != 0 ? timed.probe.parallel : usable_processors();
    const double ns_per_worker = 1e9 * std::max(1u, std::min<unsigned>(workers, static_cast<unsigned>(
                                                                                    std::max<std::size_t>(1, files.size()))));
    const auto probed = probes_end.value_or(end);
    std::fprintf(stderr,
                 "vornix-import-parts files=%zu workers=%u walk_s=%.3f probing_s=%.3f tag_read_s=%.3f probe_s=%.3f "
                 "database_s=%.3f writing_s=%.3f\n",
                 files.size(), workers, seconds(probe_start - walk_start), seconds(probed - probe_start),
                 static_cast<double>(times.tag_read_ns.load()) / ns_per_worker,
                 static_cast<double>(times.probe_ns.load()) / ns_per_worker, seconds(end - probed), seconds(writing));
  }
  return summary;
}

Result<LibraryImportSummary> import_audio_files(AppState& state, std::span<const fs::path> picks,
                                                const ImportProgressSink& progress, const ImportRunOptions& options) {
  const ReleaseFreedMemoryOnReturn release;
  report(progress, "scanning", 0, 0);
  // Stored paths are absolute; a relative pick would depend on the process's working folder.
  std::vector<fs::path> absolute;
  for (const fs::path& p : picks)
    if (p.is_absolute()) absolute.push_back(p);
  // A file found inside a picked folder may not lead out of it; a file picked itself was chosen as it is.
  std::vector<Found> files;
  std::vector<fs::path> not_taken;
  for (fs::path& f : collect_import_audio_files(absolute, &not_taken)) {
    std::optional<fs::path> root;
    for (const fs::path& pick : absolute) {
      if (std::error_code ec; !fs::is_directory(pick, ec)) continue;
      const fs::path within = f.lexically_relative(pick);
      if (!within.empty() && *within.begin() != "..") {
        root = pick;
        break;
      }
    }
    files.push_back({std::move(f), std::move(root)});
  }
  std::vector<ProbedAudio> items = probe_with_progress(files, progress, options);
  for (ProbedAudio& refused : not_audio_items(not_taken)) items.push_back(std::move(refused));
  return write_batch(state, items, {}, progress);
}

} // namespace vornix
