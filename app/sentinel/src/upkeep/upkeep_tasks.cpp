/*
 * Carries out the small background jobs of a sentinel pass: semantic tags for untagged tracks, at
 * most one new seek index per call, and integrity stamps. Each job lists its candidates through a
 * LibraryReader, infers or decodes without holding the library lock, and writes each result in a
 * short turn of its own. Tracks whose seek index could not be built or was too short are
 * remembered in SeekIndexSkips, so that later passes move on to others.
 */
#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdio>

#include "upkeep_internal.hpp"
#include "vornix/analysis/analysis_runs.hpp"
#include "vornix/analysis/semantic_tags.hpp"
#include "vornix/base/file_kind.hpp"
#include "vornix/brain/brain_db.hpp"
#include "vornix/curator/listening.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/library_reader.hpp"
#include "vornix/db/tags_store.hpp"
#include "vornix/db/track_data.hpp"
#include "vornix/db/track_listings.hpp"
#include "vornix/db/track_updates.hpp"
#include "vornix/emit/emitters.hpp"
#include "vornix/library/audio_probe.hpp"
#include "vornix/oxe/decoder.hpp"
#include "vornix/sentinel/upkeep.hpp"

namespace vornix {
namespace fs = std::filesystem;

namespace {

// The results nest: the outer one tells whether the library turn was had, the inner one whether
// the work in it succeeded. That is why callers unwrap with a double TRY.
template <class F>
auto locked(Guarded<Database>& db, F&& f) -> Result<std::invoke_result_t<F, Database&>> {
  return library_turn(db, std::forward<F>(f));
}

} // namespace

// ---- semantic tags ----

std::uint32_t tier_batch_size(int tier) { return tier <= 0 ? 10 : tier == 1 ? 3 : 1; }

Result<SemanticBackfillReport> backfill_semantic_tags(EventSink& events, const fs::path& data_dir, Guarded<Database>& db,
                                                      std::uint64_t batch, std::uint32_t minimum) {
  // Counted and listed through connections of our own: each is a walk over the whole library.
  LibraryReader reader(db);
  const auto before = TRY(reader.read([](Database& d) { return count_untagged_tracks(d.writer); }));
  SemanticBackfillReport report{.pending = before};
  // Below the minimum the report carries only the pending count. With the idle minimum of 5, a
  // library with 4 untagged tracks returns pending 4 and processed 0.
  if (before < minimum) return report;
  const auto dictionary = TRY(reader.read([](Database& d) { return load_tag_dictionary(d.writer); }));
  // The listing takes a signed limit, so a larger batch is capped instead of turning negative.
  const auto limit = static_cast<std::int64_t>(std::min<std::uint64_t>(batch, INT64_MAX));
  const auto tracks = TRY(reader.read([&](Database& d) { return list_untagged_tracks(d.writer, limit); }));
  if (tracks.empty()) return report;

  bool brain_touched = false;
  for (const auto& t : tracks) {
    const auto tags = infer_semantic_tags(join_tag_texts(t.title, t.artist, t.album, t.genre), dictionary);
    // Stored even when no tag was inferred, and one turn per track lets other users of the library
    // in between.
    TRY(TRY(locked(db, [&](Database& d) { return set_track_semantic_tags(d.writer, t.id, tags); })));
    ++report.processed;
    if (tags.empty()) continue;
    ++report.tagged;
    // A brain that cannot be opened only loses the seed; the tags are stored.
    if (auto brain = open_brain_db(data_dir)) {
      (void)seed_track_affinity(*brain, t.id, t.artist, t.genre, tags);
      brain_touched = true;
    }
  }
  // One event for the whole batch, sent only if a brain was opened for at least one tagged track.
  if (brain_touched) (void)emit_brain_updated(events);
  auto recount = reader.read([](Database& d) { return count_untagged_tracks(d.writer); });
  // If the recount fails, the figure is estimated: 40 before and 10 processed gives 30. The
  // comparison keeps the unsigned subtraction from wrapping below zero.
  report.pending = recount ? *recount : (before > report.processed ? before - report.processed : 0);
  if (report.processed > 0)
    std::fputs(fmt::format("[sentinel-idle] semantic backfill: processed={} tagged={} pending={}\n", report.processed,
                           report.tagged, report.pending)
                   .c_str(),
               stderr);
  return report;
}

Result<SemanticBackfillReport> idle_semantic_backfill(EventSink& events, const fs::path& data_dir, Guarded<Database>& db,
                                                      int tier) {
  return backfill_semantic_tags(events, data_dir, db, tier_batch_size(tier), 5);
}

// ---- seek indexes ----

bool SeekIndexSkips::contains(const std::string& id, std::int64_t size, std::int64_t mtime) const {
  std::lock_guard lock(mutex_);
  return skipped_.contains({id, size, mtime});
}

// Size and modification time are part of the key, so a track whose file has changed is no longer
// skipped.
void SeekIndexSkips::add(const std::string& id, std::int64_t size, std::int64_t mtime) {
  std::lock_guard lock(mutex_);
  skipped_.insert({id, size, mtime});
}

std::size_t SeekIndexSkips::size() const {
  std::lock_guard lock(mutex_);
  return skipped_.size();
}

SeekIndexSkips& process_seek_index_skips() {
  static SeekIndexSkips skips;
  return skips;
}

std::uint32_t ensure_track_seek_index(Guarded<Database>& db, const fs::path& music_root, SeekIndexSkips& skips) {
  // Enough rows to step over every skipped candidate and still find one to build.
  const auto limit = static_cast<std::int64_t>(skips.size() + 1);
  LibraryReader reader(db);
  auto candidates = reader.read([&](Database& d) { return list_seek_index_candidates(d, limit); });
  if (!candidates) return 0;
  for (const auto& c : *candidates) {
    if (skips.contains(c.track_id, c.file_size, c.file_mtime)) continue;
    const fs::path file = resolve_track_file(music_root, c.file_path);
    if (!is_regular_file_no_follow(file)) continue;
    auto index = build_seek_index(file);
    // A file that cannot be indexed is remembered and the loop goes on, so one call may decode
    // several files before it stores an index.
    if (!index) {
      std::fputs(fmt::format("[sentinel-seek-index] {}: {}\n", c.file_path, index.error().to_string()).c_str(), stderr);
      skips.add(c.track_id, c.file_size, c.file_mtime);
      continue;
    }
    // An index with no entry or a single one is not stored, and the track is skipped from then on.
    if (index->entries.size() < 2) {
      skips.add(c.track_id, c.file_size, c.file_mtime);
      continue;
    }
    const std::string json = serialize_seek_index(*index);
    auto stored = locked(db, [&](Database& d) { return upsert_seek_index(d, c.track_id, c.file_size, c.file_mtime, json); });
    // Ends the call after the first index built, whether or not it was stored. A failed write
    // returns 0 and leaves the track out of the skips, so it can be tried again.
    return stored && *stored ? 1 : 0;
  }
  return 0;
}

// ---- integrity stamps ----

bool audio_file_decodes(const fs::path& file) { return probe_audio_decodes(file).duration_secs.has_value(); }

void stamp_integrity_candidates(Guarded<Database>& db, const fs::path& music_root, const DecodeProbe& probe) {
  LibraryReader reader(db);
  auto due = reader.read([](Database& d) { return list_integrity_probe_candidates(d, 2); });
  if (!due) return;
  for (const auto& t : *due) {
    const fs::path file = resolve_track_file(music_root, t.file_path);
    // An absent file gets no stamp at all, since not being there says nothing about its audio.
    if (!is_regular_file_no_follow(file)) continue;
    // The caller's probe takes precedence; without one, a file is sound when the audio probe finds
    // a duration.
    const bool sound = probe ? probe(file) : audio_file_decodes(file);
    (void)locked(db, [&](Database& d) { return sound ? mark_track_integrity_ok(d, t.id) : mark_track_audio_corrupt(d, t.id); });
  }
}

} // namespace vornix
