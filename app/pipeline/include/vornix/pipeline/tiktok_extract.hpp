#pragma once

// The native TikTok extractor: the video page (with a phone's browser identity) and its embedded data,
// TikTok's oEmbed record as the fallback for metadata, and the music track and cover fetched straight
// into a job's work folder. http and https only, redirects included; the media is streamed to disk
// under a cap. Blocking (a worker thread).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "vornix/base/error.hpp"
#include "vornix/pipeline/preflight.hpp"

namespace vornix {

inline constexpr std::string_view kMobileUserAgent =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 "
    "Mobile/15E148 Safari/604.1";

struct TikTokExtractSettings {
  std::string oembed_endpoint = "https://www.tiktok.com/oembed"; // "?url=<link>" is added
  std::string web_origin = "https://www.tiktok.com/";            // the Referer of media requests
  std::string ca_file;                                           // a PEM bundle instead of the system store
  std::chrono::milliseconds page_timeout{20'000};
  std::chrono::milliseconds media_timeout{600'000};
  std::size_t max_media_bytes = std::size_t{1} << 30;
  std::size_t max_image_bytes = 16u << 20;
  std::stop_token stop;
};

struct TikTokPage {
  std::string final_url; // after redirects
  std::string html;
};

// "resolver URL TikTok" around a failed request or a status outside 2xx.
[[nodiscard]] Result<TikTokPage> fetch_tiktok_page(const TikTokExtractSettings& settings, std::string_view link);

// A short or shared TikTok link as its page resolves it: the address reached after redirects,
// normalised, becomes the platform's normalised link when it names a video. Any failure keeps the
// link as it was.
void resolve_tiktok_link(const TikTokExtractSettings& settings, std::string_view link, LinkPlatform& platform);

// The page's embedded item (title, handle, cover, duration), else the oEmbed record (title,
// author_name, thumbnail_url): "oEmbed TikTok rechazado" for a refused request, "parsear oEmbed
// TikTok" for a record that does not read.
[[nodiscard]] Result<TikTokPreflightInfo> fetch_tiktok_oembed(const TikTokExtractSettings& settings, std::string_view link);

// The item's music track as "source.<ext>" (written whole or not at all) and its cover as
// "source.jpg" (best effort). Errors: the page's, "TikTok: sin URL de música (music.playUrl)",
// "descarga TikTok rechazada", "descargar medio TikTok", "leer chunk TikTok".
[[nodiscard]] Status download_tiktok_media(const TikTokExtractSettings& settings, std::string_view link,
                                           const std::filesystem::path& work_folder);

} // namespace vornix
