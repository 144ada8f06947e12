#pragma once

// What are this track's lyrics? The stored row when it still fits the track, else a fetch: the LRC
// sidecar, the embedded tag, the online sources chosen by where the track came from, and last the
// subtitles of the video it was downloaded from. Every result is graded, stored with the identity and
// links it was found under, announced with "vornix-lyrics-ready", and returned with its cues.
//
// Blocking: call from a worker thread. The library database lock is held only around single steps.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vornix/base/error.hpp"
#include "vornix/db/database.hpp"
#include "vornix/lyrics/sources.hpp"
#include "vornix/lyrics/subs.hpp"
#include "vornix/sidecar/sidecar.hpp"

namespace vornix {

class Application;
struct AppState;
class EventSink;
struct EmbeddedTags;
struct Track;
struct TrackLyrics;

inline constexpr std::string_view kLyricsReadyEvent = "vornix-lyrics-ready";
inline constexpr std::string_view kLyricsNetworkFallbackEnv = "VORNIX_LYRICS_NETWORK_FALLBACK";

// What the orchestrator works with: the library, where files are, where events go, the sources' settings
// and the external programs.
struct LyricsServices {
  SharedDatabase db;
  std::filesystem::path music_root; // relative track paths resolve against it
  EventSink* events = nullptr;      // none: nothing is announced
  LyricsSettings settings;
  SidecarLookup programs;
  std::string musicbrainz_site = "https://musicbrainz.org";
  // The embedded tags of an audio file; the in-process probe when empty.
  std::function<EmbeddedTags(const std::filesystem::path&)> probe;
};

// The services of the running application: its library, music folder and events, the sources' settings
// from the environment. Fails while no state is registered or the music folder's lock is poisoned. The
// application must outlive the services (they point at its event hub).
[[nodiscard]] Result<LyricsServices> lyrics_services_for(Application& app);
[[nodiscard]] Result<LyricsServices> lyrics_services_for(AppState& state, EventSink* events);

// What load_or_fetch_track_lyrics answers without a fetch: the stored lyrics when they stand for the track;
// nothing when the sources must be asked. Reads the library only.
[[nodiscard]] Result<std::optional<TrackLyrics>> load_standing_lyrics(const LyricsServices& services, std::string_view track_id);
[[nodiscard]] Result<TrackLyrics> load_or_fetch_track_lyrics(const LyricsServices& services, std::string_view track_id,
                                                             bool force);
// The stored row with its cues; nothing without a row.
[[nodiscard]] Result<std::optional<TrackLyrics>> load_stored_lyrics(const LyricsServices& services, std::string_view track_id);
// LRCLIB, then (unless VORNIX_LYRICS_NETWORK_FALLBACK is "0") Musixmatch, Genius and lyrics.ovh; never fails.
[[nodiscard]] TrackLyrics fetch_network_lyrics(const LyricsServices& services, const Track& track, const LyricsQuery& query);
// Writes the subtitles as the track's sidecar, then the record of source "youtube".
[[nodiscard]] Result<TrackLyrics> lyrics_from_youtube_subtitles(const LyricsServices& services, const Track& track,
                                                                const SubtitleLyrics& subtitles);
[[nodiscard]] TrackLyrics auto_sync_lyrics_record(std::string_view track_id, std::optional<std::string> plain,
                                                  std::optional<std::string> synced, double duration_secs);
// Writes truly timed lyrics (not estimated ones) as the sidecar; a failed write is ignored.
void persist_lrc_sidecar(const LyricsServices& services, const Track& track, const TrackLyrics& lyrics);
void emit_lyrics_ready(EventSink* events, const TrackLyrics& lyrics);
// Provider links of stored lyrics; the caller holds the database lock; errors are ignored.
void record_lyrics_links(Database& db, const Track& track, std::string_view source, const std::optional<std::string>& video_id,
                         std::string_view musicbrainz_site);
[[nodiscard]] Status store_track_lyrics(const LyricsServices& services, const TrackLyrics& lyrics);
[[nodiscard]] TrackLyrics none_lyrics_record(std::string_view track_id);

// The track's confident composition identity, when it has one (confidence 0.45 or more, a titled composition).
struct CompositionIdentity {
  std::string composition_id;
  std::string title;
  std::string artist_credit;
  std::string tier;
  double duration_secs = 0;
  double confidence = 0;
};
[[nodiscard]] std::optional<CompositionIdentity> composition_identity_for_lyrics(Database& db, const Track& track);
// Whether a stored row still answers for the track: it has text, and when the track has a confident
// composition, the row is of engine "2" and its "lyrics_composition" link names that composition (or none).
[[nodiscard]] bool stored_lyrics_match_composition(Database& db, const TrackLyrics& row, const Track& track,
                                                   const std::optional<CompositionIdentity>& identity);

} // namespace vornix
