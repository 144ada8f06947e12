/*
 * Judges how well a proposed title and artist fit a track, and stores the identity that results.
 * Text, duration and source comparisons each give a small score; pick_acoustid_candidate weighs
 * them to choose a candidate, and record_acoustid_match weighs them again into a composition
 * confidence. record_identification then derives stable ids and writes composition, recording,
 * identity map, evidence and links, in that order. A composition stands for the work and a
 * recording for one performance of it, so a cover shares the composition but has its own artist
 * and a lower recording confidence.
 */
#include "vornix/music_id/scoring.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "vornix/base/siphash.hpp"
#include "vornix/base/text.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/identity_store.hpp"
#include "vornix/db/metadata_links_store.hpp"
#include "vornix/db/track.hpp"
#include "vornix/db/track_updates.hpp"

namespace vornix {

// True for text that names nothing: blank, a stock word, or only digits and the marks "-", "." and
// "_". "Track 07" and "Track07" both count, but "Track12" does not, since only "track " and
// "track0" are prefixes. A title made of digits alone, such as "1979", is a placeholder too.
bool is_placeholder_text(std::string_view text) {
  const std::string t = unicode_lower(trim_white_space(text));
  if (t.empty() || t == "unknown" || t == "sin título") return true;
  if (t.size() >= 6) {
    if (t.starts_with("track ") || t.starts_with("track0") || t.starts_with("audio ")) return true;
    if (t.size() == 8 && t == "untitled") return true;
  }
  return std::all_of(t.begin(), t.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_'; });
}

// Text without a single search term gives an empty string, which same_identity_text treats as
// matching nothing.
std::string normalize_identity_text(std::string_view text) {
  // The search terms are exactly the runs of letters and digits between white space.
  std::string joined;
  for (const std::string& word : split_search_terms(text)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return unicode_lower(joined);
}

bool same_identity_text(std::string_view a, std::string_view b) {
  const std::string na = normalize_identity_text(a);
  const std::string nb = normalize_identity_text(b);
  // Needed because an empty string is found inside every string, so a blank name would otherwise
  // match them all.
  if (na.empty() || nb.empty()) return false;
  // Containment counts in either direction, so "song" matches "song live". It works on characters
  // and not on whole words: "art" also matches "heart".
  return na == nb || na.find(nb) != std::string::npos || nb.find(na) != std::string::npos;
}

// Rates the proposed names against the track's own tags, from 0 to 1. Both matching gives 0.9 +
// 0.3, clamped to 1.0; a matching title with a placeholder artist gives 0.7; two real but
// different names give 0.5. An artist that differs neither adds nor subtracts, and two
// placeholders end at 0.
double metadata_match_score(const Track& track, std::string_view title, std::string_view artist) {
  // The title part of a placeholder is one step above 0.15 so that, with the artist's 0.3, the sum
  // is the double nearest 0.45 and passes that threshold.
  double score = is_placeholder_text(track.title)         ? std::nextafter(0.15, 1.0)
                 : same_identity_text(track.title, title) ? 0.9
                                                          : 0.5;
  const std::string_view own_artist = track.artist;
  if (is_placeholder_text(own_artist)) score -= 0.2;
  else if (same_identity_text(own_artist, artist)) score += 0.3;
  return std::clamp(score, 0.0, 1.0);
}

// Rates the track's origin without looking at any candidate. The base of 0.3 becomes 0.4 for a
// video address, and a known MusicBrainz id adds 0.4, so the results are 0.3, 0.4, 0.7 or 0.8.
double channel_match_score(const Track& track, const MusicIdSettings& settings) {
  double score = 0.3;
  if (track.source_url) {
    const std::string& url = *track.source_url;
    const bool video = url.find("youtube") != std::string::npos ||
                       (!settings.youtube_short_host.empty() && url.find(settings.youtube_short_host) != std::string::npos);
    if (video) score = 0.4;
  }
  if (track.musicbrainz_id) score += 0.4;
  return std::min(score, 1.0);
}

// A cover needs a real artist on the track that differs from the proposed one. With that given, a
// score of 0.6 is enough if the titles agree or the track's title is a placeholder; if the titles
// differ, the score must reach 0.8.
bool is_cover_match(const Track& track, std::string_view title, std::string_view artist, double score) {
  if (score < 0.55) return false;
  const std::string_view own_artist = track.artist;
  if (is_placeholder_text(own_artist) || same_identity_text(own_artist, artist)) return false;
  return same_identity_text(track.title, title) || score >= 0.8 || is_placeholder_text(track.title);
}

namespace {

// The larger of the two ratios; d/c when they do not compare (NaN).
double duration_ratio(double d, double c) {
  const double a = d / c, b = c / d;
  return a < b ? b : a;
}

} // namespace

// Adds up to 0.15 to a candidate's ranking for a similar length. For 200 and 220 seconds the ratio
// is 1.1, which earns 0.105. An unknown length gives 0.06, slightly more than the loosest matching
// step, so missing data costs less than a clear mismatch. A NaN ratio fails each comparison and
// gives 0.
double duration_match_bonus(double track_secs, double candidate_secs) {
  if (track_secs <= 0 || candidate_secs <= 0) return 0.06;
  const double q = duration_ratio(track_secs, candidate_secs);
  if (q <= 1.08) return 0.15;
  if (q <= 1.15) return 0.105;
  if (q <= 1.25) return 0.0525;
  return 0;
}

// Uses the same steps as duration_match_bonus on a scale from 0 to 1; each bonus is 0.15 times the
// value here, for example 0.15 * 0.7 = 0.105. A change to the limits in one belongs in the other
// too if they are to stay in step.
double duration_match_value(double track_secs, double witness_secs) {
  if (track_secs <= 0 || witness_secs <= 0) return 0.4;
  const double q = duration_ratio(track_secs, witness_secs);
  if (q <= 1.08) return 1.0;
  if (q <= 1.15) return 0.7;
  if (q <= 1.25) return 0.35;
  return 0;
}

// Ids in the database are built from this text, so a change to the hash, its keys, the appended
// byte or the padding would give the same song a new id and cut it off from rows already stored.
std::string stable_hash_hex(std::string_view text) {
  std::string bytes(text);
  bytes.push_back('\xff');
  return fmt::format("{:016x}", siphash13(0, 0, bytes));
}

std::string composition_id_of(std::string_view title, std::string_view artist) {
  std::string key = normalize_identity_text(title);
  // The zero byte marks where the title ends; without it "ab" with "c" and "a" with "bc" would
  // share one id.
  key.push_back('\0');
  key += normalize_identity_text(artist);
  return "comp_" + stable_hash_hex(key);
}

// A MusicBrainz id identifies the recording by itself, and artist and album are then ignored.
// Otherwise they are hashed as given, not normalized as in composition_id_of, so a different
// spelling of the album makes another recording of the same composition.
std::string recording_id_of(const std::optional<std::string>& musicbrainz_recording_id, std::string_view composition_id,
                            std::string_view artist, std::string_view album) {
  if (musicbrainz_recording_id) return "mbr_" + *musicbrainz_recording_id;
  std::string key(composition_id);
  key.push_back('\0');
  key += artist;
  key.push_back('\0');
  key += album;
  return "rec_" + stable_hash_hex(key);
}

// Returns the candidate with the highest ranking, or nothing if it stays below 0.45. A service
// score of 0.9 with equal durations, matching names and a channel score of 0.3 ranks at 0.45 +
// 0.15 + 0.1 + 0.015 = 0.715. Candidates without a title are passed over, and on a tie the earlier
// one stays.
std::optional<AcoustIdCandidate> pick_acoustid_candidate(const Track& track, std::span<const AcoustIdCandidate> candidates,
                                                         const MusicIdSettings& settings) {
  const double channel = channel_match_score(track, settings);
  const AcoustIdCandidate* best = nullptr;
  double best_score = 0;
  for (const AcoustIdCandidate& c : candidates) {
    if (!c.title || c.title->empty()) continue;
    // A candidate without a duration is compared with the track's own, so it earns the full 0.15
    // when the track's length is known. The channel part is the same for all candidates and
    // matters only for the threshold.
    const double ranking = 0.5 * c.score + duration_match_bonus(track.duration_secs, c.duration.value_or(track.duration_secs)) +
                           0.1 * metadata_match_score(track, *c.title, c.artist.value_or("")) + 0.05 * channel;
    if (best == nullptr || ranking > best_score) {
      best = &c;
      best_score = ranking;
    }
  }
  // Written as a negation so that a NaN ranking is rejected as well.
  if (best == nullptr || !(best_score >= 0.45)) return std::nullopt;
  return *best;
}

// Writes one link per id that is present, so passing nullopt for the other id updates a single
// link. Errors are dropped: the links are extras and must not fail an identification.
void write_identity_links(Database& db, std::string_view track_id, const std::optional<std::string>& composition_id,
                          const std::optional<std::string>& recording_id, double confidence) {
  if (composition_id) {
    (void)upsert_track_metadata_link(db.writer, TrackMetadataLink{.track_id = std::string(track_id),
                                                                  .provider = "composition",
                                                                  .external_id = *composition_id,
                                                                  .confidence = confidence});
  }
  if (recording_id) {
    (void)upsert_track_metadata_link(db.writer, TrackMetadataLink{.track_id = std::string(track_id),
                                                                  .provider = "recording",
                                                                  .external_id = *recording_id,
                                                                  .confidence = confidence});
  }
}

// Stores the proposal and returns what was stored. Composition, recording and identity map must
// succeed, or the error goes back to the caller; evidence, links and audio facts are written
// afterwards with their errors ignored. Earlier writes are not undone here when a later one fails.
Result<IdentificationResult> record_identification(Database& db, const Track& track, const IdentityProposal& p,
                                                   const MusicIdSettings& settings) {
  const double e = p.composition_confidence;
  // Low or NaN confidence returns before anything is written.
  if (!(e >= 0.45)) return unresolved_result(track, p.source, kMessageLowConfidence);
  double r = 0;
  // The recording is less certain than the composition. With e = 0.9 a cover gets 0.495, a match
  // without a MusicBrainz id 0.792, and one with such an id 0.882.
  if (p.is_cover) r = std::clamp(0.55 * e, 0.0, 0.72);
  else if (!p.musicbrainz_recording_id) r = std::min(0.88 * e, 0.95);
  else r = std::min(0.98 * e, 0.99);

  const std::string composition_id = composition_id_of(p.title, p.artist);
  const std::string recording_id = recording_id_of(p.musicbrainz_recording_id, composition_id, p.artist, p.album);
  const std::string_view own_artist = track.artist;
  // For a cover the performer is the track's own artist, while the composition keeps the proposed
  // one.
  const std::string recording_artist = p.is_cover && !is_placeholder_text(own_artist) ? std::string(own_artist) : p.artist;

  // The composition goes first because the recording and the identity map refer to its id.
  TRY(upsert_composition(db.writer, Composition{.id = composition_id, .title = p.title, .artist_credit = p.artist}));
  TRY(upsert_recording(db.writer, Recording{.id = recording_id,
                                            .composition_id = composition_id,
                                            .artist = recording_artist,
                                            .album = p.album,
                                            .musicbrainz_recording_id = p.musicbrainz_recording_id,
                                            .is_cover = p.is_cover}));
  std::optional<std::string> fingerprint_hash;
  if (track.acoustic_fingerprint) fingerprint_hash = stable_hash_hex(*track.acoustic_fingerprint);
  const std::string tier_e(tier_text(tier_of(e)));
  TRY(upsert_track_identity_map(db.writer, TrackIdentity{.track_id = track.id,
                                                         .recording_id = recording_id,
                                                         .composition_id = composition_id,
                                                         .confidence = e,
                                                         .confidence_tier = tier_e,
                                                         .composition_confidence = e,
                                                         .composition_tier = tier_e,
                                                         .recording_confidence = r,
                                                         .recording_tier = std::string(tier_text(tier_of(r))),
                                                         .fingerprint_hash = fingerprint_hash,
                                                         .user_marked_incorrect = false,
                                                         .engine_version = std::string(kIdentityEngineVersion)}));

  const double metadata = metadata_match_score(track, p.title, p.artist);
  (void)upsert_identity_evidence(db.writer, IdentityEvidence{.track_id = track.id,
                                                             .composition_id = composition_id,
                                                             .recording_id = recording_id,
                                                             .local_fingerprint_match = p.source == kSourceLocalLibrary ? e : 0,
                                                             .acoustid_match = p.source == kSourceAcoustId ? e : 0,
                                                             .duration_match = 1.0,
                                                             .metadata_match = metadata,
                                                             .channel_match = channel_match_score(track, settings),
                                                             .lyrics_match = 0,
                                                             .composition_confidence = e,
                                                             .recording_confidence = r,
                                                             .engine_version = std::string(kIdentityEngineVersion)});

  write_identity_links(db, track.id, composition_id, recording_id, e);
  if (p.musicbrainz_recording_id) {
    (void)upsert_track_metadata_link(db.writer, TrackMetadataLink{.track_id = track.id,
                                                                  .provider = "musicbrainz",
                                                                  .external_id = *p.musicbrainz_recording_id,
                                                                  .url = settings.musicbrainz_site + "/recording/" +
                                                                         *p.musicbrainz_recording_id,
                                                                  .confidence = e});
    (void)update_track_audio_facts(db, track.id, TrackAudioFacts{.musicbrainz_id = p.musicbrainz_recording_id});
  }
  if (p.acoustid_id) {
    (void)upsert_track_metadata_link(db.writer, TrackMetadataLink{.track_id = track.id,
                                                                  .provider = "acoustid",
                                                                  .external_id = *p.acoustid_id,
                                                                  .confidence = e});
    write_identity_links(db, track.id, composition_id, std::nullopt, e);
    // An AcoustID match writes its recording link once more, this time with r: for e = 0.8 and a
    // MusicBrainz id that is 0.784 in place of 0.8.
    write_identity_links(db, track.id, std::nullopt, recording_id, r);
  }

  IdentificationResult out;
  out.track_id = track.id;
  out.confidence = e;
  out.confidence_tier = tier_of(e);
  out.composition_confidence = e;
  out.composition_tier = tier_of(e);
  out.recording_confidence = r;
  out.recording_tier = tier_of(r);
  out.from_cache = false;
  out.is_cover = p.is_cover;
  out.composition_id = composition_id;
  out.composition_title = p.title;
  out.composition_artist = p.artist;
  out.recording_id = recording_id;
  out.recording_artist = recording_artist;
  out.recording_album = p.album;
  out.musicbrainz_recording_id = p.musicbrainz_recording_id;
  out.source = p.source;
  out.message = p.is_cover ? "Cover → «" + p.title + "» (" + p.artist + ")" : "Identificado: «" + p.title + "» · " + p.artist;
  return out;
}

// Turns a chosen candidate into a proposal, filling a missing title or artist from the track. With
// the track's own artist filled in, the artists normally agree and the match is not taken for a
// cover.
Result<IdentificationResult> record_acoustid_match(Database& db, const Track& track, const AcoustIdCandidate& c,
                                                   const MusicIdSettings& settings) {
  IdentityProposal p;
  p.title = c.title.value_or(track.title);
  p.artist = c.artist ? *c.artist : std::string(static_cast<std::string_view>(track.artist));
  p.album = c.album.value_or("");
  p.musicbrainz_recording_id = c.id;
  p.acoustid_id = c.id;
  const double duration = duration_match_bonus(track.duration_secs, c.duration.value_or(track.duration_secs));
  const double metadata = metadata_match_score(track, p.title, p.artist);
  const double channel = channel_match_score(track, settings);
  p.is_cover = is_cover_match(track, p.title, p.artist, c.score);
  // The same weights as in pick_acoustid_candidate plus 0.12, so a ranking of 0.715 becomes 0.835.
  // A candidate picked there for the same track and settings has at least about 0.57 and clears
  // the 0.45 limit of record_identification.
  p.composition_confidence = std::clamp(0.12 + 0.5 * c.score + duration + 0.1 * metadata + 0.05 * channel, 0.0, 0.99);
  p.source = std::string(kSourceAcoustId);
  return record_identification(db, track, p, settings);
}

} // namespace vornix
