/*
 * Carries the outcome of an identification from the matching steps to its JSON form. An outcome
 * starts either from a stored row, completed with reads from the database, or from a bare status
 * code and message that need no database. Both give the same result type, so a caller tells them
 * apart by its contents. Tiers are enumerators in memory and words in JSON, with one pair of
 * functions translating each way.
 */
#pragma once

// The answer of every identification of a track: its confidences and tiers, the composition and
// recording it names, and how it came about (a source, or a status code when there is no identity).

#include <optional>
#include <string>
#include <string_view>

#include "vornix/base/json.hpp"

namespace vornix {

// Names are enough here because the functions below take these types by reference; code that
// touches their members needs the full definitions.
struct Database;
struct Track;
struct TrackIdentity;

// A stored identification is served again only while its engine is "1", so a row carrying another
// value is not reused. It is text, not a number, and new results start with it.
inline constexpr std::string_view kIdentityEngineVersion = "1";

// The strongest tier comes first and has the value zero, so a value-initialised
// IdentityConfidence{} is confirmed. The tier members of the result therefore need their explicit
// unknown.
enum class IdentityConfidence { confirmed, probable, unknown };

// confirmed from 0.75, probable from 0.45, unknown below (NaN too).
[[nodiscard]] IdentityConfidence tier_of(double confidence);
// Must agree with read_tier: a confirmed or probable tier written as any other word would come
// back as unknown.
[[nodiscard]] std::string_view tier_text(IdentityConfidence tier);
// Exactly "confirmed" or "probable"; anything else is unknown.
[[nodiscard]] IdentityConfidence read_tier(std::string_view text);

// Sources of results with an identity.
inline constexpr std::string_view kSourceCache = "cache";
inline constexpr std::string_view kSourceLocalIdentity = "local_identity";
inline constexpr std::string_view kSourceLocalLibrary = "local_library";
inline constexpr std::string_view kSourceAcoustId = "acoustid";
// Status codes and messages of results without one.
inline constexpr std::string_view kStatusFileMissing = "file_missing";
// Both deferrals concern background work; an interactive identification is held back by neither
// the budget nor playback.
inline constexpr std::string_view kStatusDeferredBudget = "deferred_budget";
inline constexpr std::string_view kStatusDeferredPlayback = "deferred_playback";
inline constexpr std::string_view kStatusNoFingerprint = "no_fingerprint";
inline constexpr std::string_view kStatusNoMatch = "no_match";
inline constexpr std::string_view kMessageFileMissing = "Archivo no encontrado en disco";
inline constexpr std::string_view kMessageNoP4Budget = "Identificación diferida: sin presupuesto P4";
// Unlike the message above, this one tells that the library was already searched without a match
// and only the service was put off.
inline constexpr std::string_view kMessageLookupDeferred = "Match local no hallado; AcoustID diferido por presupuesto";
inline constexpr std::string_view kMessageNoFpcalc = "fpcalc no disponible";
inline constexpr std::string_view kMessageNoFingerprint = "No se pudo calcular fingerprint";
inline constexpr std::string_view kMessageNoMatch = "Sin coincidencia AcoustID / biblioteca local";
inline constexpr std::string_view kMessageLowConfidence = "Confianza insuficiente";
inline constexpr std::string_view kMessageFromCache = "Identidad en cache";

// Each confidence and its tier are separate members, and assigning one does not update the other.
// By tier_of, 0.8 belongs with confirmed, 0.5 with probable and 0.3 with unknown.
struct IdentificationResult {
  std::string track_id;
  double confidence = 0;
  IdentityConfidence confidence_tier = IdentityConfidence::unknown;
  double composition_confidence = 0;
  IdentityConfidence composition_tier = IdentityConfidence::unknown;
  double recording_confidence = 0;
  IdentityConfidence recording_tier = IdentityConfidence::unknown;
  // Braces are required: the std::string constructor taking a string_view is explicit, so "="
  // would not compile.
  std::string engine_version{kIdentityEngineVersion};
  bool from_cache = false;
  bool is_cover = false;
  // Null does not prove that there is no identity, since a failed read of the composition or
  // recording also leaves these fields empty.
  std::optional<std::string> composition_id;
  std::optional<std::string> composition_title;
  std::optional<std::string> composition_artist;
  std::optional<std::string> recording_id;
  std::optional<std::string> recording_artist;
  std::optional<std::string> recording_album;
  std::optional<std::string> musicbrainz_recording_id;
  // Holds either a source or a status code, so test it against both groups of constants above.
  std::string source;
  std::string message;

  // Compares every member, confidences exactly: a cached and a fresh result differ by from_cache
  // alone, and a NaN confidence makes a result unequal even to itself.
  friend bool operator==(const IdentificationResult&, const IdentificationResult&) = default;
};

// A stored identification as a result; the composition and recording are read from the store
// (a failed read leaves their fields null). Never fails. The caller holds the database lock.
[[nodiscard]] IdentificationResult result_from_identity_row(Database& db, const TrackIdentity& row, bool from_cache,
                                                            std::string source);

// A result without an identity: every confidence 0, every tier unknown, every optional null.
[[nodiscard]] IdentificationResult unresolved_result(const Track& track, std::string_view code, std::string_view message);
// For a caller that has only the id and no loaded Track.
[[nodiscard]] IdentificationResult unresolved_result(std::string_view track_id, std::string_view code, std::string_view message);

} // namespace vornix

template <>
struct vornix::json::Codec<vornix::IdentityConfidence> {
  static std::string expecting() { return "an identity tier"; }
  // A value that is not a string is refused and leaves out untouched. Any string is accepted:
  // "Confirmed" with a capital reads as unknown, not as an error.
  static bool read(const Value& v, vornix::IdentityConfidence& out, Fail&) {
    if (!v.is_string()) return false;
    out = vornix::read_tier(v.text);
    return true;
  }
  static void write(Writer& w, const vornix::IdentityConfidence& t) { w.string(vornix::tier_text(t)); }
};

template <>
struct vornix::json::Record<vornix::IdentificationResult> {
  using R = IdentificationResult;
  static constexpr std::string_view name = "IdentificationResult";
  // A member added to the struct must also be listed here, otherwise equality sees it but the JSON
  // does not. The quoted keys are the outside names, so renaming a C++ member need not change
  // them.
  static constexpr auto fields = std::tuple{json::member("trackId", &R::track_id),
                                            json::member("confidence", &R::confidence),
                                            json::member("confidenceTier", &R::confidence_tier),
                                            json::member("compositionConfidence", &R::composition_confidence),
                                            json::member("compositionTier", &R::composition_tier),
                                            json::member("recordingConfidence", &R::recording_confidence),
                                            json::member("recordingTier", &R::recording_tier),
                                            json::member("engineVersion", &R::engine_version),
                                            json::member("fromCache", &R::from_cache),
                                            json::member("isCover", &R::is_cover),
                                            json::member("compositionId", &R::composition_id),
                                            json::member("compositionTitle", &R::composition_title),
                                            json::member("compositionArtist", &R::composition_artist),
                                            json::member("recordingId", &R::recording_id),
                                            json::member("recordingArtist", &R::recording_artist),
                                            json::member("recordingAlbum", &R::recording_album),
                                            json::member("musicbrainzRecordingId", &R::musicbrainz_recording_id),
                                            json::member("source", &R::source),
                                            json::member("message", &R::message)};
};
