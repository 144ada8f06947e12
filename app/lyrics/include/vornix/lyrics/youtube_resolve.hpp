#pragma once

// Lyrics for a track that came from a video: the four online sources asked at once (2.2 s each, 2.8 s
// in all), each answer scored, the most trustworthy kept together with the identity it was filed under.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vornix/db/identity_store.hpp"
#include "vornix/lyrics/sources.hpp"

namespace vornix {

struct Track;
struct TrackLyrics;

struct ResolutionCandidate {
  std::string text;
  std::string title;
  std::string artist;
  std::optional<std::string> synced;
  std::string source;
  double title_similarity = 0;
  double artist_similarity = 0;
  double duration_factor = 0;
  double confidence = 0;
  bool plain_only = true;
};

[[nodiscard]] LyricsQuery youtube_resolution_query(const Track& track, const std::optional<ResolvedIdentity>& hint);
[[nodiscard]] std::optional<ResolutionCandidate> lrclib_resolution_candidate(const LrcLibRecord& record,
                                                                             const LyricsQuery& query);
// `source` is "genius", "lyrics_ovh" or "musixmatch".
[[nodiscard]] std::optional<ResolutionCandidate> text_resolution_candidate(std::string_view text, std::string_view source,
                                                                           const LyricsQuery& query);
[[nodiscard]] std::optional<ResolutionCandidate> select_resolution_candidate(std::vector<ResolutionCandidate> candidates,
                                                                             bool meaningful_artist);
[[nodiscard]] TrackLyrics lyrics_from_resolution_candidate(const Track& track, const ResolutionCandidate& candidate);
// The stored form of an identity found for a track.
[[nodiscard]] ResolvedIdentity resolved_identity_row(std::string_view track_id, const ResolvedIdentity& identity,
                                                     std::optional<std::string> video_id);

[[nodiscard]] std::optional<std::pair<TrackLyrics, ResolvedIdentity>> resolve_youtube_lyrics(
    const LyricsSettings& settings, const std::optional<ResolvedIdentity>& hint, const Track& track);

} // namespace vornix
