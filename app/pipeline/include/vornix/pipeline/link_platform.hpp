#pragma once

// Which service a link comes from, with what the pipeline does differently for it (default album,
// extra yt-dlp arguments, subtitles), and the music-streaming services it refuses. Pure functions;
// any thread. (The source of a library track is the library's: detect_track_platform.)

#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"

namespace vornix {

enum class IngestPlatform { YouTube, TikTok, SoundCloud, Instagram, Twitter, Bandcamp, Generic };

// The identifier reported to the front-end ("youtube", "tiktok", …, "generic").
[[nodiscard]] std::string_view ingest_platform_id(IngestPlatform platform);
// "YouTube", "TikTok", "SoundCloud", "Instagram", "X / Twitter", "Bandcamp", "Enlace web".
[[nodiscard]] std::string_view ingest_platform_display_name(IngestPlatform platform);

// The desktop browser identity that TikTok runs and thumbnail requests present.
inline constexpr std::string_view kDesktopUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/140.0.0.0 Safari/537.36";

struct LinkPlatform {
  IngestPlatform platform = IngestPlatform::Generic;
  std::string display_name;
  std::string normalized_url;
  std::string default_album;
  std::vector<std::string> extra_args; // one element per argument, flag and value apart
  bool supports_subtitles = false;
};

inline constexpr std::string_view kSpotifyRefusal =
    "Spotify no permite descarga directa. Busca el mismo audio en YouTube o TikTok y pega ese enlace.";
inline constexpr std::string_view kAppleMusicRefusal =
    "Apple Music no permite descarga directa. Usa un enlace de YouTube, TikTok o SoundCloud.";
inline constexpr std::string_view kDeezerRefusal =
    "Deezer no permite descarga directa. Usa un enlace de YouTube, TikTok o SoundCloud.";

// "URL inválida", one of the three refusals, or the link's platform record.
[[nodiscard]] Result<LinkPlatform> detect_link_platform(std::string_view link);

// "TikTok: nativo (<native>); yt-dlp (<yt-dlp>)".
[[nodiscard]] Error tiktok_routes_error(const Error& native, Error ytdlp);

} // namespace vornix
