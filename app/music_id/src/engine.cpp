/*
 * Identifies one track by trying the cheapest source first: the stored identity, then a local
 * match with a short fingerprint, then one with a longer fingerprint, and last the AcoustID
 * service. identify_track answers from the cache or times a call of run_identification, which does
 * the remaining steps and stops at the first that gives a result. The library lock is taken anew
 * for each database step and is not held while fpcalc or the network lookup runs. Budget and
 * playback can defer the work; an interactive request ignores both.
 */
#include "vornix/music_id/engine.hpp"

#include <cmath>
#include <cstdio>
#include <string>
#include <sys/stat.h>

#include "vornix/analysis/chromaprint.hpp"
#include "vornix/base/text.hpp"
#include "vornix/db/identity_store.hpp"
#include "vornix/db/track.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/db/track_updates.hpp"
#include "vornix/governor/budget.hpp"
#include "vornix/library/library_cache.hpp"
#include "vornix/music_id/local_match.hpp"
#include "vornix/music_id/pipeline_metrics.hpp"
#include "vornix/music_id/scoring.hpp"

namespace vornix {
namespace fs = std::filesystem;

namespace {

// Seconds of audio to fingerprint, kept as text because they go straight into fpcalc's arguments.
// The short run feeds the first local match, the long one the second match and the service.
constexpr std::string_view kShortLength = "20";
constexpr std::string_view kLookupLength = "120";

// stat follows symbolic links, so a link to a file passes; a directory, a missing path or one that
// cannot be examined does not.
bool names_regular_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A stored value in another format, or hardly longer than nothing, counts as absent and is
// computed again.
bool is_stored_chromaprint(const std::optional<std::string>& fp) {
  return fp && fp->size() > 2 && fp->starts_with(kChromaprintPrefix);
}

// Two forms of the same audio: chromaprint is stored and compared locally, compressed is what the
// service takes. The last two fields stay empty when the plain run fails.
struct LookupFingerprint {
  std::string chromaprint;
  std::optional<std::uint32_t> duration_secs;
  std::optional<std::string> compressed;
};

// fpcalc's plain output (the compressed fingerprint the service reads). Exit 3 only says the file
// ended before the length, as in the JSON route.
std::optional<FpcalcPlainRecord> plain_fingerprint(const IdentifyEnv& env, const fs::path& file) {
  const std::vector<std::string> args{"-length", std::string(kLookupLength), local_path_argument(file)};
  auto out = run_fpcalc(env.programs, args, env.stop);
  if (!out || !(out->success || out->exit_code == 3)) return std::nullopt;
  return parse_fpcalc_plain_output(utf8_lossy(out->stdout_bytes));
}

// Only a failure to get the lock is an error. A failed write is ignored and the run goes on with
// the fingerprint in the caller's track.
Status store_fingerprint(const SharedDatabase& db, Track& track, const std::string& fingerprint) {
  auto guard = TRY(lock_library(db));
  (void)set_track_acoustic_fingerprint(*guard, track.id, fingerprint);
  track.acoustic_fingerprint = fingerprint;
  return {};
}

Result<std::optional<IdentificationResult>> match_locally(const IdentifyEnv& env, const SharedDatabase& db, const Track& track,
                                                          std::string_view fingerprint) {
  auto guard = TRY(lock_library(db));
  return match_local_library(*guard, track, fingerprint, env.settings);
}

} // namespace

// A null handle becomes an error here, so callers can pass one without checking it.
Result<DbGuard> lock_library(const SharedDatabase& db) {
  if (!db) return fail("no hay base de datos abierta");
  return db->lock();
}

// Whole seconds from 1 to the largest 32-bit value: 215.5 gives 216, 0.4 gives 1. The negated test
// also sends NaN to 1, and the upper limit avoids an undefined conversion. Zero must not come out,
// since lookup_acoustid would then ask nothing.
std::uint32_t acoustid_lookup_duration(double secs) {
  const double r = std::round(secs);
  if (!(r >= 1)) return 1;
  if (r >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(r);
}

// The stored identity if it still holds, else nothing, which means identify again. A row is passed
// over when the user marked it incorrect, another engine version wrote it, both tiers are unknown,
// or it belongs to a different fingerprint.
Result<std::optional<IdentificationResult>> load_cached_identity(Database& db, std::string_view track_id) {
  auto row = TRY(get_track_identity(db.writer, track_id));
  if (!row) return std::nullopt;
  std::optional<std::string> current_hash;
  if (auto track = get_track_by_id(db, track_id); track && *track && (*track)->acoustic_fingerprint)
    current_hash = stable_hash_hex(*(*track)->acoustic_fingerprint);
  if (row->user_marked_incorrect) return std::nullopt;
  if (row->engine_version != kIdentityEngineVersion) return std::nullopt;
  if (row->composition_tier == "unknown" && row->confidence_tier == "unknown") return std::nullopt;
  // The hashes are compared only when both exist: a row without one, or a track that has no
  // fingerprint or cannot be read, does not invalidate the identity.
  if (row->fingerprint_hash && !row->fingerprint_hash->empty() && current_hash && *current_hash != *row->fingerprint_hash)
    return std::nullopt;
  return result_from_identity_row(db, *row, true, std::string(kSourceCache));
}

Result<IdentificationResult> identify_track(const IdentifyEnv& env, const SharedDatabase& db, const fs::path& music_root,
                                            std::string_view track_id, IdentifyOptions options) {
  if (!options.force) {
    auto guard = TRY(lock_library(db));
    auto cached = TRY(load_cached_identity(*guard, track_id));
    // Tier texts that read_tier does not recognise get past the text comparison in
    // load_cached_identity and come out as unknown; they are caught here.
    if (cached && cached->confidence_tier != IdentityConfidence::unknown) {
      // Counts the hit with a time near zero, since the timer starts after the row has been read.
      LookupTimer(LookupKind::id, true).finish();
      return std::move(*cached);
    }
  }
  // Its destructor records the sample on every way out, errors included.
  LookupTimer timer(LookupKind::id, false);
  return run_identification(env, db, music_root, track_id, options.interactive);
}

Result<IdentificationResult> run_identification(const IdentifyEnv& env, const SharedDatabase& db, const fs::path& music_root,
                                                std::string_view track_id, bool interactive) {
  // The row is copied out so that the lock can be released before the slow steps.
  Track track;
  {
    auto guard = TRY(lock_library(db));
    auto row = TRY(get_track_by_id(*guard, track_id));
    if (!row) return fail("track not found");
    track = std::move(*row);
  }
  const fs::path file = resolve_track_file(music_root, track.file_path);
  if (!names_regular_file(file)) return unresolved_result(track, kStatusFileMissing, kMessageFileMissing);

  // Chooses only which status a deferred lookup reports; whether it is deferred is decided by the
  // budget.
  const bool playback_deferral = is_audio_playing() && !interactive;
  const TivBudget budget = background_budget();
  const bool may_fingerprint = interactive || budget.allows_p4_light;
  const bool may_lookup = interactive || budget.allows_p5_heavy;

  std::optional<std::string> fingerprint;
  if (is_stored_chromaprint(track.acoustic_fingerprint)) {
    fingerprint = track.acoustic_fingerprint;
  } else if (!may_fingerprint) {
    return unresolved_result(track, kStatusDeferredBudget, kMessageNoP4Budget);
  } else {
    LookupTimer fp_timer(LookupKind::fingerprint, false);
    auto text = fpcalc_fingerprint_text(env.programs, file, kShortLength, env.stop);
    // Stopped before the store, so that waiting for the library lock is not counted as fingerprint
    // time.
    fp_timer.finish();
    if (text) {
      TRY(store_fingerprint(db, track, *text));
      fingerprint = std::move(text);
    }
  }
  // Comes before the lookup check, so a track can be resolved from the library even when the
  // budget forbids the rest. A failed short run is not final either; the long one may still
  // succeed.
  if (fingerprint) {
    if (auto local = TRY(match_locally(env, db, track, *fingerprint))) return std::move(*local);
  }

  if (!may_lookup)
    return unresolved_result(track, playback_deferral ? kStatusDeferredPlayback : kStatusDeferredBudget, kMessageLookupDeferred);

  std::optional<LookupFingerprint> lookup_fp;
  {
    // One sample covers both long fpcalc runs.
    LookupTimer fp_timer(LookupKind::fingerprint, false);
    if (auto text = fpcalc_fingerprint_text(env.programs, file, kLookupLength, env.stop)) {
      lookup_fp = LookupFingerprint{.chromaprint = std::move(*text)};
      if (auto plain = plain_fingerprint(env, file)) {
        lookup_fp->duration_secs = plain->duration_secs;
        lookup_fp->compressed = std::move(plain->fingerprint);
      }
    }
  }
  if (lookup_fp) {
    // The longer fingerprint replaces the stored one and is matched again, as it may find tracks
    // that the short one did not.
    TRY(store_fingerprint(db, track, lookup_fp->chromaprint));
    if (auto local = TRY(match_locally(env, db, track, lookup_fp->chromaprint))) return std::move(*local);
  }

  if (lookup_fp && lookup_fp->compressed) {
    // The length fpcalc measured is preferred to the one in the library.
    const double secs = lookup_fp->duration_secs ? static_cast<double>(*lookup_fp->duration_secs) : track.duration_secs;
    const std::uint32_t duration = acoustid_lookup_duration(secs);
    auto candidates = env.lookup ? env.lookup(env.settings, *lookup_fp->compressed, duration)
                                 : lookup_acoustid(env.settings, *lookup_fp->compressed, duration, {.stop = env.stop});
    // A failing service is logged and treated as having no candidates, so the caller gets "no
    // match" instead of an error.
    if (!candidates) {
      std::fprintf(stderr, "[music_id] AcoustID: %s\n", candidates.error().to_string().c_str());
      candidates = std::vector<AcoustIdCandidate>{};
    }
    if (auto chosen = pick_acoustid_candidate(track, *candidates, env.settings)) {
      auto guard = TRY(lock_library(db));
      auto recorded = record_acoustid_match(*guard, track, *chosen, env.settings);
      // The track's MusicBrainz id may have changed, which the library's pages show.
      if (recorded && chosen->id) invalidate_library_caches();
      return recorded;
    }
    return unresolved_result(track, kStatusNoMatch, kMessageNoMatch);
  }
  // Reached without a compressed fingerprint; the message tells a missing fpcalc from one that
  // gave nothing usable.
  if (!locate_fpcalc(env.programs)) return unresolved_result(track, kStatusNoFingerprint, kMessageNoFpcalc);
  return unresolved_result(track, kStatusNoFingerprint, kMessageNoFingerprint);
}

} // namespace vornix
