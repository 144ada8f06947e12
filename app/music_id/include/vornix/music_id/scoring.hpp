#pragma once

// How a candidate identity is judged against a track, and the one operation that records an
// accepted identity (composition, recording, the track's identity row, its evidence and links).
// The pure rules run anywhere; the recording operations take the locked library handle.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vornix/base/error.hpp"
#include "vornix/music_id/acoustid.hpp"
#include "vornix/music_id/identification.hpp"
#include "vornix/music_id/settings.hpp"

namespace vornix {

struct Database;
struct Track;

// Blank, "unknown", "sin título" (any case), "track …"/"track0…"/"audio …", "untitled", or made of
// digits and "-", "." and "_" only.
[[nodiscard]] bool is_placeholder_text(std::string_view text);
// Letters, digits and white space kept, words joined by single blanks, lower-cased.
[[nodiscard]] std::string normalize_identity_text(std::string_view text);
// Equal or one containing the other once normalized; never for an empty normalized text.
[[nodiscard]] bool same_identity_text(std::string_view a, std::string_view b);
[[nodiscard]] double metadata_match_score(const Track& track, std::string_view title, std::string_view artist);
// 0.3, 0.4 for a link of the video service; + 0.4 with a MusicBrainz id.
[[nodiscard]] double channel_match_score(const Track& track, const MusicIdSettings& settings);
[[nodiscard]] bool is_cover_match(const Track& track, std::string_view title, std::string_view artist, double score);
[[nodiscard]] double duration_match_bonus(double track_secs, double candidate_secs);
// The evidence's duration value of an inherited identity: 0.4 unknown, else 1.0, 0.7, 0.35 or 0.
[[nodiscard]] double duration_match_value(double track_secs, double witness_secs);
// SipHash-1-3 (zero keys) of the bytes and 0xFF, 16 lower-case hex digits: stored ids, never change it.
[[nodiscard]] std::string stable_hash_hex(std::string_view text);
[[nodiscard]] std::string composition_id_of(std::string_view title, std::string_view artist);
[[nodiscard]] std::string recording_id_of(const std::optional<std::string>& musicbrainz_recording_id,
                                          std::string_view composition_id, std::string_view artist, std::string_view album);

// The first candidate with the highest ranking score, when that reaches 0.45.
[[nodiscard]] std::optional<AcoustIdCandidate> pick_acoustid_candidate(const Track& track,
                                                                       std::span<const AcoustIdCandidate> candidates,
                                                                       const MusicIdSettings& settings);

struct IdentityProposal {
  std::string title;
  std::string artist;
  std::string album;
  std::optional<std::string> musicbrainz_recording_id;
  std::optional<std::string> acoustid_id;
  bool is_cover = false;
  double composition_confidence = 0;
  std::string source;
};

// Below 0.45: the unresolved result "Confianza insuficiente", nothing written. Otherwise writes
// composition, recording and identity row (the first failure is the error; rows written stay),
// then evidence and links (failures ignored).
[[nodiscard]] Result<IdentificationResult> record_identification(Database& db, const Track& track,
                                                                 const IdentityProposal& proposal,
                                                                 const MusicIdSettings& settings);
[[nodiscard]] Result<IdentificationResult> record_acoustid_match(Database& db, const Track& track,
                                                                 const AcoustIdCandidate& candidate,
                                                                 const MusicIdSettings& settings);

// The "composition" and "recording" links of an identity, both at `confidence`; failures ignored.
void write_identity_links(Database& db, std::string_view track_id, const std::optional<std::string>& composition_id,
                          const std::optional<std::string>& recording_id, double confidence);

} // namespace vornix
