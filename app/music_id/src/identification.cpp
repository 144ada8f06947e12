/*
 * Converts between stored identity rows and the result handed to callers, and maps confidences to
 * tiers and tiers to text. result_from_identity_row adds the composition and recording details
 * from their tables, while unresolved_result builds the answer for a track that got no identity.
 */
#include "vornix/music_id/identification.hpp"

#include "vornix/db/database.hpp"
#include "vornix/db/identity_store.hpp"
#include "vornix/db/track.hpp"

namespace vornix {

// Both limits belong to the higher tier: 0.75 is confirmed, 0.45 is probable, 0.449 is unknown.
// NaN fails both comparisons and is unknown.
IdentityConfidence tier_of(double confidence) {
  if (confidence >= 0.75) return IdentityConfidence::confirmed;
  if (confidence >= 0.45) return IdentityConfidence::probable;
  return IdentityConfidence::unknown;
}

std::string_view tier_text(IdentityConfidence tier) {
  switch (tier) {
  case IdentityConfidence::confirmed: return "confirmed";
  case IdentityConfidence::probable: return "probable";
  case IdentityConfidence::unknown: return "unknown";
  }
  return "unknown";
}

// The inverse of tier_text, exact to the letter; other text reads as unknown and so never raises a
// tier.
IdentityConfidence read_tier(std::string_view text) {
  if (text == "confirmed") return IdentityConfidence::confirmed;
  if (text == "probable") return IdentityConfidence::probable;
  return IdentityConfidence::unknown;
}

IdentificationResult result_from_identity_row(Database& db, const TrackIdentity& row, bool from_cache, std::string source) {
  IdentificationResult r;
  r.track_id = row.track_id;
  const IdentityConfidence composition_tier = read_tier(row.composition_tier);
  // A row without a usable composition tier falls back to its overall tier; the result then shows
  // the same value in both fields.
  r.composition_tier = composition_tier != IdentityConfidence::unknown ? composition_tier : read_tier(row.confidence_tier);
  r.confidence_tier = r.composition_tier;
  r.recording_tier = read_tier(row.recording_tier);
  // Zero counts as not set: a composition confidence of 0 beside a confidence of 0.6 gives 0.6.
  r.composition_confidence = row.composition_confidence > 0 ? row.composition_confidence : row.confidence;
  r.confidence = r.composition_confidence;
  r.recording_confidence = row.recording_confidence;
  r.engine_version = row.engine_version;
  r.from_cache = from_cache;
  r.composition_id = row.composition_id;
  r.recording_id = row.recording_id;

  std::optional<Composition> composition;
  if (row.composition_id) {
    // A failed or empty read only leaves the details blank; the ids from the row remain in the
    // result.
    if (auto c = get_composition(db.writer, *row.composition_id); c && *c) composition = std::move(**c);
  }
  if (composition) {
    r.composition_title = composition->title;
    r.composition_artist = composition->artist_credit;
  }
  if (row.recording_id) {
    if (auto rec = get_recording(db.writer, *row.recording_id); rec && *rec) {
      r.recording_artist = (*rec)->artist;
      r.recording_album = (*rec)->album;
      r.musicbrainz_recording_id = (*rec)->musicbrainz_recording_id;
      r.is_cover = (*rec)->is_cover;
    }
  }
  // Built after the recording is read, because is_cover chooses the wording.
  if (composition && !composition->title.empty()) {
    r.message = r.is_cover ? "Cover → «" + composition->title + "» (" + composition->artist_credit + ")"
                           : "«" + composition->title + "» · " + composition->artist_credit;
  } else {
    r.message = std::string(kMessageFromCache);
  }
  r.source = std::move(source);
  return r;
}

// The status code travels in the source field; tiers, confidences and ids keep their defaults.
IdentificationResult unresolved_result(std::string_view track_id, std::string_view code, std::string_view message) {
  IdentificationResult r;
  r.track_id = std::string(track_id);
  r.source = std::string(code);
  r.message = std::string(message);
  return r;
}

IdentificationResult unresolved_result(const Track& track, std::string_view code, std::string_view message) {
  return unresolved_result(track.id, code, message);
}

} // namespace vornix
