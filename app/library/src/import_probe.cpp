// Probing candidate files for import, reusing what the library knows of unchanged files, and
// filling in missing stream facts.

#include <sys/stat.h>

#include "vornix/base/text.hpp"
#include "vornix/db/track_import.hpp"
#include "vornix/db/track_listings.hpp"
#include "vornix/db/track_updates.hpp"
#include "vornix/library/import.hpp"

namespace vornix {
namespace fs = std::filesystem;

// Reports are matched to candidates by index alone, so the probe has to give one report for each
// candidate, in the same order. The refusal is derived from the verdict, and a timed-out file is
// not refused.
std::vector<ProbedAudio> probe_audio_with_timeout(std::span<const fs::path> candidates, const ProbeManyOptions& options,
                                                  const ProbeProgress& progress) {
  std::vector<ProbeReport> reports = probe_audio_files_many(candidates, options, progress);
  std::vector<ProbedAudio> out;
  out.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i)
    out.push_back({.path = candidates[i],
                   .tags = std::move(reports[i].tags),
                   .refusal = import_refusal(reports[i].verdict),
                   // FFmpeg giving up on a busy machine says nothing of the tags TagLib read.
                   .tags_read = reports[i].verdict == ProbeVerdict::Audio || reports[i].verdict == ProbeVerdict::TimedOut});
  return out;
}

// Gives one outcome for each candidate, in input order, without probing. Each carries a fresh file
// stamp; a duration is filled in only from a known, unchanged row.
KnownFilesCheck check_known_track_files(std::span<const fs::path> candidates,
                                        const std::unordered_map<std::string, TrackFileStats>& known) {
  KnownFilesCheck out;
  out.outcomes.reserve(candidates.size());
  for (const fs::path& path : candidates) {
    ProbedAudio outcome{.path = path, .stamp = read_file_stamp(path)};
    const FileStamp& stamp = *outcome.stamp;
    const auto it = known.find(path.native());
    // The path must match byte for byte. A stored duration under one second is not reused: a row
    // with 0.4 leaves the outcome without one, just like a changed file.
    if (it != known.end() && !file_changed_since(it->second, stamp) && it->second.duration_secs >= 1.0) {
      outcome.tags.duration_secs = it->second.duration_secs;
      ++out.reused;
    }
    out.outcomes.push_back(std::move(outcome));
  }
  return out;
}

// The database lock is held for the listing and again for each write, but not while a file is
// probed, so slow files do not block other users of the database. A failed lock or write ends the
// run with that error in place of the count; rows updated before it are not rolled back here.
Result<std::uint64_t> backfill_stream_info(const SharedDatabase& db, std::int64_t limit, const StreamFactsProbe& probe) {
  std::vector<std::pair<std::string, std::string>> tracks;
  {
    auto guard = TRY(lock_db(db));
    tracks = TRY(list_tracks_missing_stream_info(*guard, limit));
  }
  std::uint64_t written = 0;
  for (const auto& [id, file_path] : tracks) {
    struct stat st {};
    // stat follows links, so a link to a regular file is probed, while a missing file or a folder
    // is passed over uncounted.
    if (::stat(file_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const TrackAudioFacts facts = probe(file_path);
    // A probe that learned none of the three facts writes nothing; one of them is enough for an
    // update.
    if (!facts.sample_rate && !facts.channels && !facts.musicbrainz_id) continue;
    auto guard = TRY(lock_db(db));
    TRY(update_track_audio_facts(*guard, id, facts));
    ++written;
  }
  return written;
}

// Returns true once at least one release was written, and false when no file needed reading or
// none could be read as audio.
Result<bool> read_missing_track_releases(const SharedDatabase& db, std::span<const std::string> track_ids,
                                         const ProbeManyOptions& options) {
  std::vector<std::string> files;
  {
    auto guard = TRY(lock_db(db));
    files = TRY(files_never_numbered(*guard, track_ids));
  }
  if (files.empty()) return false;
  const std::vector<fs::path> paths(files.begin(), files.end());
  const std::vector<ProbeReport> reports = probe_audio_files_many(paths, options);
  bool wrote = false;
  // Taken only after all probes are done, then kept for the whole run of writes. The first guard
  // ended with its block, so the lock is free while the files are read.
  auto guard = TRY(lock_db(db));
  for (std::size_t i = 0; i < files.size() && i < reports.size(); ++i) {
    // A file that is gone, sealed or cut off now is read again the next time.
    if (reports[i].verdict != ProbeVerdict::Audio) continue;
    TRY(set_track_release(*guard, files[i], release_of(reports[i].tags)));
    wrote = true;
  }
  return wrote;
}

} // namespace vornix
