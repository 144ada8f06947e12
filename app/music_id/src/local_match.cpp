/*
 * Identifies a track from another one in the library that sounds the same. match_local_library
 * takes the candidates sharing the fingerprint's bucket and keeps the most similar as witness. If
 * the witness has a usable identity, inherit_identity copies it to the track; otherwise the
 * witness's title and artist become a proposal for record_identification. Both ways write to the
 * database, so the caller must hold the library lock throughout.
 */
#include "vornix/music_id/local_match.hpp"

#include <algorithm>

#include "vornix/analysis/chromaprint.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/duplicates_store.hpp"
#include "vornix/db/identity_store.hpp"
#include "vornix/db/track.hpp"
#include "vornix/music_id/scoring.hpp"

namespace vornix {
namespace {

// Points into the candidate list, which must stay alive and unchanged while the witness is used.
struct Witness {
  const Track* track = nullptr;
  float similarity = 0;
};

// The row must come from the current engine version, have a known overall tier and name at least
// one of the two ids, since otherwise there is nothing to pass on.
bool trusted_identity(const std::optional<TrackIdentity>& row) {
  return row && row->engine_version == kIdentityEngineVersion && row->confidence_tier != "unknown" &&
         (row->recording_id || row->composition_id);
}

Result<IdentificationResult> inherit_identity(Database& db, const Track& track, const Track& witness, const TrackIdentity& row,
                                              double s, std::string_view fingerprint, const MusicIdSettings& settings) {
  const double d = duration_match_bonus(track.duration_secs, witness.duration_secs);
  // Similarity gives up to half, and 0.35 is added because the witness is already identified. A
  // similarity of 0.9 without a duration bonus gives 0.45 + 0.35 = 0.80, which is confirmed; the
  // cap keeps an inherited identity below certainty.
  const double c = std::min(0.5 * s + d + 0.35, 0.98);
  const double scaled = 0.85 * c;
  // The larger of the witness's recording confidence and 0.85 of c: with c at 0.80 a witness at
  // 0.5 gives 0.68, one at 0.9 keeps 0.9.
  const double r = row.recording_confidence < scaled ? scaled : row.recording_confidence;
  const std::string tier_c(tier_text(tier_of(c)));
  // The ids are the witness's, but the hash is of this track's fingerprint, which
  // load_cached_identity later compares with the stored one.
  TrackIdentity mine{.track_id = track.id,
                     .recording_id = row.recording_id,
                     .composition_id = row.composition_id,
                     .confidence = c,
                     .confidence_tier = tier_c,
                     .composition_confidence = c,
                     .composition_tier = tier_c,
                     .recording_confidence = r,
                     .recording_tier = std::string(tier_text(tier_of(r))),
                     .fingerprint_hash = stable_hash_hex(fingerprint),
                     .user_marked_incorrect = false,
                     .engine_version = std::string(kIdentityEngineVersion)};
  // This row is the identity itself, so its failure is returned; evidence and links only support
  // it and may fail unnoticed.
  TRY(upsert_track_identity_map(db.writer, mine));
  (void)upsert_identity_evidence(db.writer,
                                 IdentityEvidence{.track_id = track.id,
                                                  .composition_id = row.composition_id,
                                                  .recording_id = row.recording_id,
                                                  .local_fingerprint_match = s,
                                                  .acoustid_match = 0,
                                                  .duration_match = duration_match_value(track.duration_secs,
                                                                                         witness.duration_secs),
                                                  .metadata_match = metadata_match_score(track, witness.title, witness.artist),
                                                  .channel_match = channel_match_score(track, settings),
                                                  .lyrics_match = 0,
                                                  .composition_confidence = c,
                                                  .recording_confidence = r,
                                                  .engine_version = std::string(kIdentityEngineVersion)});
  write_identity_links(db, track.id, row.composition_id, row.recording_id, c);
  return result_from_identity_row(db, mine, false, std::string(kSourceLocalIdentity));
}

} // namespace

// Nothing means that no local answer was found and the caller should try its next source; an error
// means that a required database step failed.
Result<std::optional<IdentificationResult>> match_local_library(Database& db, const Track& track, std::string_view fingerprint,
                                                                const MusicIdSettings& settings) {
  // An unreadable fingerprint is no match rather than an error.
  const auto words = parse_chromaprint_text(fingerprint);
  if (!words) return std::nullopt;
  const auto candidates = TRY(find_fp_bucket_candidates(db, chromaprint_bucket_key(*words), track.id, kLocalMatchCandidates));

  Witness witness;
  for (const Track& candidate : candidates) {
    const auto& text = candidate.acoustic_fingerprint;
    // Sharing a bucket does not guarantee a comparable fingerprint, so each candidate's text is
    // checked and parsed, and unusable ones are skipped.
    if (!text || text->size() <= 2 || !text->starts_with(kChromaprintPrefix)) continue;
    const auto other = parse_chromaprint_text(*text);
    if (!other) continue;
    const auto similarity = chromaprint_similarity(*words, *other);
    if (!similarity || *similarity < kLocalMatchThreshold) continue;
    // Strictly greater, so that of equally similar candidates the first one stays.
    if (witness.track == nullptr || *similarity > witness.similarity) witness = {&candidate, *similarity};
  }
  if (witness.track == nullptr) return std::nullopt;
  const Track& w = *witness.track;
  const double s = static_cast<double>(witness.similarity);

  // A failed read is treated like a missing identity: the match goes on with the witness's own
  // title and artist.
  auto row = get_track_identity(db.writer, w.id);
  if (row && trusted_identity(*row)) return TRY(inherit_identity(db, track, w, **row, s, fingerprint, settings));

  // Placeholder names would otherwise spread from one track to another as an identity.
  if (is_placeholder_text(w.title) || is_placeholder_text(w.artist)) return std::nullopt;
  const double d = duration_match_bonus(track.duration_secs, w.duration_secs);
  const double m = metadata_match_score(track, w.title, w.artist);
  const double h = channel_match_score(track, settings);
  // Similarity and duration lead, metadata and channel only tip the balance. With s at 0.9, no
  // duration bonus, m at 0 and h at 0.3 the sum is 0.45 + 0.015 = 0.465, just enough to be
  // probable.
  const double o = std::clamp(0.5 * s + d + 0.1 * m + 0.05 * h, 0.0, 0.95);
  // Returns nothing instead of letting record_identification answer "unresolved", because
  // run_identification takes any result as final and would not go on to the service.
  if (o < 0.45) return std::nullopt;
  const bool cover = is_cover_match(track, w.title, w.artist, s);
  const std::string_view own_artist = track.artist;
  // A cover takes the witness's artist, as does a track whose own artist is a placeholder;
  // otherwise the track's own artist is kept.
  IdentityProposal p{.title = w.title,
                     .artist = cover || is_placeholder_text(own_artist) ? std::string(w.artist.str()) : std::string(own_artist),
                     .album = w.album.str(),
                     .musicbrainz_recording_id = w.musicbrainz_id,
                     .acoustid_id = std::nullopt,
                     .is_cover = cover,
                     .composition_confidence = o,
                     .source = std::string(kSourceLocalLibrary)};
  return TRY(record_identification(db, track, p, settings));
}

} // namespace vornix
