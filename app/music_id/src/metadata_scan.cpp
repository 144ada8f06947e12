/*
 * Gives nameless tracks the tags of another library track with the same acoustic fingerprint. A
 * pass takes a bounded batch under the library lock, then handles its tracks one by one: it reuses
 * or computes the fingerprint, stores it, looks for a well-named donor and copies the donor's
 * tags. The lock is taken anew for each database step and is not held while audio is
 * fingerprinted. The report counts the tracks examined and lists the old and new names of those
 * changed.
 */
#include "vornix/music_id/metadata_scan.hpp"

#include <algorithm>

#include "vornix/analysis/acoustic_fingerprint.hpp"
#include "vornix/analysis/chromaprint.hpp"
#include "vornix/db/track.hpp"
#include "vornix/db/track_listings.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/db/track_updates.hpp"
#include "vornix/library/library_cache.hpp"
#include "vornix/library/track_filter.hpp"
#include "vornix/music_id/engine.hpp"
#include "vornix/music_id/scoring.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/references.hpp"

namespace vornix {
namespace {

constexpr std::uint32_t kDefaultScanLimit = 12;
constexpr std::uint32_t kMaxScanLimit = 40;

bool names_real_track(const Track& t) { return !is_placeholder_text(t.title) && !is_placeholder_text(t.artist); }

bool year_in_range(std::int32_t year) { return year >= 1900 && year <= 2100; }

} // namespace

std::uint32_t acoustic_scan_limit(std::optional<std::uint32_t> limit) {
  if (!limit) return kDefaultScanLimit;
  // An explicit 0 becomes 1 and 100 becomes 40, so a caller can neither ask for an empty batch nor
  // exceed the cap.
  return std::clamp<std::uint32_t>(*limit, 1, kMaxScanLimit);
}

Result<AcousticScanReport> scan_acoustic_metadata(AppState& state, std::optional<std::uint32_t> limit,
                                                  const SidecarLookup& programs, std::stop_token stop) {
  std::vector<Track> batch;
  {
    // While the vault is locked its tracks are neither examined nor lend their names to another track.
    auto guard = TRY(lock_library(state.db));
    const auto vault = TRY(vault_filter_for(state, *guard));
    batch = TRY(list_tracks_needing_identification(*guard, acoustic_scan_limit(limit), vault.get()));
  }
  const auto root = TRY(canonical_music_root(state));

  AcousticScanReport report;
  for (const Track& t : batch) {
    ++report.scanned;
    std::string fingerprint;
    if (t.acoustic_fingerprint && !t.acoustic_fingerprint->empty()) {
      fingerprint = *t.acoustic_fingerprint;
    } else {
      // Silent or tiny excerpts all hash alike; they must not lend each other tags.
      auto fp = fingerprint_audio_file(programs, resolve_track_file(root, t.file_path), {.distinctive_only = true}, stop);
      // A file that can't be fingerprinted counts as scanned but doesn't end the pass, whereas a
      // failed TRY returns at once and drops the report.
      if (!fp || fp->empty()) continue;
      fingerprint = std::move(*fp);
    }

    std::optional<Track> donor;
    {
      auto guard = TRY(lock_library(state.db));
      // Stored before the name check below, so a track that needs no tags itself can still be
      // found as a donor later.
      TRY(set_track_acoustic_fingerprint(*guard, t.id, fingerprint));
      if (names_real_track(t)) continue;
      // The filter is fetched again because the lock was released since the batch was listed.
      const auto vault = TRY(vault_filter_for(state, *guard));
      const auto candidates = TRY(
          drop_filtered_tracks(*guard, vault.get(), TRY(find_tracks_with_fingerprint(*guard, fingerprint, t.id))));
      for (const Track& c : candidates) {
        if (names_real_track(c)) {
          donor = c;
          break;
        }
      }
    }
    if (!donor) continue;

    TrackMetadataUpdate update{.title = donor->title, .artist = donor->artist.str(), .album = donor->album.str()};
    if (donor->genre) update.genre = donor->genre->str();
    // A year outside 1900 to 2100 is left out of the update; the other tags are still copied.
    if (donor->year && year_in_range(*donor->year)) update.year = donor->year;
    {
      auto guard = TRY(lock_library(state.db));
      (void)TRY(update_track_tags(*guard, t.id, update));
    }
    invalidate_library_caches();
    ++report.matched;
    report.repairs.push_back(AcousticRepair{.track_id = t.id,
                                            .old_title = t.title,
                                            .new_title = donor->title,
                                            .new_artist = donor->artist.str(),
                                            .new_album = donor->album.str(),
                                            .fingerprint = fingerprint});
  }
  return report;
}

} // namespace vornix
