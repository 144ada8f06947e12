/*
 * Recognises which service a link belongs to and gathers what the download needs for it: names, a
 * default album and extra yt-dlp arguments. detect_link_platform validates and normalises the
 * link, tests the host, refuses the services it does not support, and fills the result from the
 * table in row_of.
 */
#include "vornix/pipeline/link_platform.hpp"

#include <array>

#include <fmt/format.h>

#include "service_hosts.hpp"
#include "vornix/base/text.hpp"
#include "vornix/pipeline/links.hpp"

namespace vornix {
namespace {

using namespace hosts;

struct PlatformRow {
  std::string_view id, display, album;
  std::vector<std::string_view> extra;
  bool subtitles;
};

// The enum's value is the index, without a bounds check, so the rows must stay in the order of the
// enumerators and a new platform needs its row here. The table lives as long as the program, which
// lets the accessors below return views into it.
const PlatformRow& row_of(IngestPlatform p) {
  static const std::array<PlatformRow, 7> rows = {{
      {"youtube",
       "YouTube",
       "Singles",
       {"--no-playlist", "--socket-timeout", "30", "--retries", "3", "--concurrent-fragments", "4", "--extractor-args",
        "youtube:player_client=android,web"},
       true},
      {"tiktok",
       "TikTok",
       "TikTok",
       {"--no-playlist", "--extractor-retries", "3", "--socket-timeout", "30", "--user-agent", kDesktopUserAgent},
       false},
      {"soundcloud", "SoundCloud", "SoundCloud", {"--no-playlist", "--socket-timeout", "25"}, false},
      {"instagram", "Instagram", "Instagram", {"--no-playlist"}, false},
      {"twitter", "X / Twitter", "X", {"--no-playlist"}, false},
      {"bandcamp", "Bandcamp", "Singles", {"--no-playlist"}, false},
      {"generic", "Enlace web", "Singles", {"--no-playlist"}, false},
  }};
  return rows[static_cast<std::size_t>(p)];
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Everything between "//" and the first "/" of an http(s) link, user part and port included.
std::string host_test_text(std::string_view normalized) {
  const auto t = trim_white_space(normalized);
  std::string_view rest;
  if (t.starts_with("https://")) rest = t.substr(8);
  else if (t.starts_with("http://")) rest = t.substr(7);
  else return {};
  rest = rest.substr(0, rest.find('/'));
  if (rest.empty()) return {};
  std::string h = unicode_lower(rest);
  while (h.starts_with("www.")) h.erase(0, 4);
  return h;
}

} // namespace

std::string_view ingest_platform_id(IngestPlatform platform) { return row_of(platform).id; }
std::string_view ingest_platform_display_name(IngestPlatform platform) { return row_of(platform).display; }

Result<LinkPlatform> detect_link_platform(std::string_view link) {
  TRY(validate_http_url(link));
  std::string normalized = normalize_ingest_url(link);
  const std::string h = host_test_text(normalized);
  IngestPlatform p = IngestPlatform::Generic;
  // Refusals come before the platform tests, so that such a link gets its own message and does not
  // end up as Generic. An Apple link is refused when "music" occurs anywhere in it; other Apple
  // pages go on.
  if (contains(h, kSpotifyDomain)) return fail(std::string(kSpotifyRefusal));
  if (contains(h, kAppleDomain) && contains(normalized, "music")) return fail(std::string(kAppleMusicRefusal));
  if (contains(h, kDeezerDomain)) return fail(std::string(kDeezerRefusal));
  // The domain tests use the end of the host, so subdomains match too. kXHost further down is
  // compared whole, because a short host name can be part of an unrelated longer one.
  if (contains(h, kYoutubeShortHost) || h.ends_with(kYoutubeDomain) || h.ends_with(kYoutubeNoCookieDomain))
    p = IngestPlatform::YouTube;
  else if (contains(h, kTiktokDomain)) p = IngestPlatform::TikTok;
  else if (contains(h, kSoundcloudDomain)) p = IngestPlatform::SoundCloud;
  else if (contains(h, kInstagramDomain)) p = IngestPlatform::Instagram;
  else if (contains(h, kTwitterDomain) || h == kXHost) p = IngestPlatform::Twitter;
  else if (contains(h, kBandcampDomain)) p = IngestPlatform::Bandcamp;

  const auto& row = row_of(p);
  LinkPlatform out;
  out.platform = p;
  out.display_name = std::string(row.display);
  // h is a string of its own, so moving normalized away here leaves nothing dangling.
  out.normalized_url = std::move(normalized);
  out.default_album = std::string(row.album);
  out.extra_args.assign(row.extra.begin(), row.extra.end());
  out.supports_subtitles = row.subtitles;
  return out;
}

// Keeps both reasons in one message, as either route may hold the useful one.
Error tiktok_routes_error(const Error& native, Error ytdlp) {
  return Error(fmt::format("TikTok: nativo ({}); yt-dlp ({})", native.to_string(), ytdlp.to_string()));
}

} // namespace vornix
