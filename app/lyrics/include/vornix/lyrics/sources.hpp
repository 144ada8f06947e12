#pragma once

// The online lyrics sources: LRCLIB (timed or plain lyrics by track data), and the plain-text fallbacks
// Genius, lyrics.ovh and Musixmatch. Every call builds its own request settings (4 s per request, 3 s
// to connect) and blocks its thread; the hosts are settings. Errors are what the transport gave; a
// source that found nothing answers nothing.

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/lyrics/text.hpp"
#include "vornix/music_id/settings.hpp"

namespace vornix {

inline constexpr std::string_view kMusixmatchTokenEnv = "VORNIX_MUSIXMATCH_TOKEN";

struct LyricsSettings {
  std::string lrclib_base = "https://lrclib.net";
  std::string genius_base = "https://genius.com";
  std::string ovh_base = "https://api.lyrics.ovh";
  std::string musixmatch_base = "https://api.musixmatch.com";
  std::string contact_address;
  std::string ca_file; // a CA bundle to trust instead of the system store (tests)
  std::chrono::milliseconds request_limit{4000};
  std::chrono::milliseconds connect_limit{3000};
  std::chrono::milliseconds retry_pause{400};
  // When set, no request waits past it (a caller's overall limit over several sources).
  std::optional<std::chrono::steady_clock::time_point> deadline;
  SettingsEnv env; // where the Musixmatch token is read at each call; empty: the process environment
};

// Hosts from VORNIX_LRCLIB_BASE, VORNIX_GENIUS_BASE, VORNIX_LYRICS_OVH_BASE and VORNIX_MUSIXMATCH_BASE when
// set and not blank; the contact address as identification reads it.
[[nodiscard]] LyricsSettings read_lyrics_settings(const SettingsEnv& env = {});
// "Vornix/0.1.0 (<contact>)".
[[nodiscard]] std::string lyrics_user_agent(const LyricsSettings& settings);

struct LrcLibRecord {
  std::optional<std::string> track_name;
  std::optional<std::string> artist_name;
  std::optional<std::string> album_name;
  std::optional<double> duration;
  std::optional<std::string> plain_lyrics;
  std::optional<std::string> synced_lyrics;
  std::optional<bool> instrumental;
};

// A text longer than kMaxLrcFileBytes (the import's limit) is read as absent.
[[nodiscard]] Result<LrcLibRecord> read_lrclib_record(std::string_view body);
[[nodiscard]] Result<std::vector<LrcLibRecord>> read_lrclib_records(std::string_view body);

[[nodiscard]] double score_lrclib_candidate(const LrcLibRecord& record, const LyricsQuery& query);
[[nodiscard]] bool accept_lrclib_candidate(const LrcLibRecord& record, const LyricsQuery& query);
// At most five free-text searches, in the order they are sent.
[[nodiscard]] std::vector<std::string> lyrics_search_queries(const LyricsQuery& query);

[[nodiscard]] Result<std::optional<LrcLibRecord>> fetch_lrclib_lyrics(const LyricsSettings& settings, const LyricsQuery& query,
                                                                      std::stop_token stop = {});

struct GeniusHitSong {
  std::string url;
  std::string title;
  std::string artist; // empty without a primary artist
};
// The songs of the "song" sections of a search reply; other sections are skipped unread.
[[nodiscard]] Result<std::vector<GeniusHitSong>> read_genius_song_hits(std::string_view body);
struct MxmLyricsBody {
  std::string lyrics_body;
};
[[nodiscard]] Result<MxmLyricsBody> read_musixmatch_body(std::string_view body);
[[nodiscard]] Result<std::optional<std::string>> read_ovh_lyrics(std::string_view body);

[[nodiscard]] Result<std::optional<std::string>> fetch_genius_lyrics(const LyricsSettings& settings, const LyricsQuery& query,
                                                                     std::stop_token stop = {});
[[nodiscard]] Result<std::optional<std::string>> fetch_lyrics_ovh(const LyricsSettings& settings, const LyricsQuery& query,
                                                                  std::stop_token stop = {});
// Nothing, and no request, without a token in VORNIX_MUSIXMATCH_TOKEN. The token travels only as the
// "apikey" query value; no error text carries it.
[[nodiscard]] Result<std::optional<std::string>> fetch_musixmatch_lyrics(const LyricsSettings& settings, const LyricsQuery& query,
                                                                         std::stop_token stop = {});

} // namespace vornix
