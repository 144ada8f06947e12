/*
 * Finds a cover picture for a link and stores it in the work folder. A list of addresses is built,
 * best first, and tried in order until one gives a large enough body that can also be written.
 * Failures are not reported one by one: the caller gets a path or nullopt.
 */
#include "vornix/pipeline/ingest_cover.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vornix/base/file_ops.hpp"
#include "vornix/net/http_client.hpp"
#include "vornix/pipeline/links.hpp"
#include "vornix/pipeline/preflight.hpp"

namespace vornix {
namespace fs = std::filesystem;

std::vector<std::string> cover_image_candidates(std::string_view link, std::optional<std::string_view> thumbnail,
                                                std::string_view youtube_image_host) {
  std::vector<std::string> out;
  auto add = [&](std::string url) {
    // The given thumbnail is often one of the sizes added below; a repeat is dropped so that the
    // same address is not fetched twice.
    if (std::ranges::find(out, url) == out.end()) out.push_back(std::move(url));
  };
  if (auto tidy = normalize_thumbnail_url(thumbnail)) add(std::move(*tidy));
  // Larger pictures come first. A video may lack the larger sizes, and the request for a missing
  // one fails and moves on to the next.
  if (auto id = extract_youtube_video_id(link))
    for (std::string_view size : {"maxresdefault", "sddefault", "hqdefault", "mqdefault"})
      add(fmt::format("https://{}/vi/{}/{}.jpg", youtube_image_host, *id, size));
  return out;
}

std::optional<fs::path> fetch_ingest_cover(const CoverFetchSettings& settings, std::string_view link,
                                           std::optional<std::string_view> thumbnail, IngestPlatform platform,
                                           const fs::path& work_folder) {
  return fetch_first_cover(settings, cover_image_candidates(link, thumbnail, settings.youtube_image_host), platform, work_folder);
}

std::optional<fs::path> fetch_first_cover(const CoverFetchSettings& settings, const std::vector<std::string>& candidates,
                                          IngestPlatform platform, const fs::path& work_folder) {
  std::optional<std::string> referer;
  switch (platform) {
  case IngestPlatform::YouTube: referer = fmt::format("https://{}/", settings.youtube_web_host); break;
  case IngestPlatform::TikTok: referer = fmt::format("https://{}/", settings.tiktok_web_host); break;
  case IngestPlatform::Instagram: referer = fmt::format("https://{}/", settings.instagram_web_host); break;
  default: break;
  }
  // The name is fixed whatever the picture's type, so ".jpg" says nothing about the content.
  const auto target = work_folder / "source.jpg";
  for (const auto& url : candidates) {
    // Checked before each request, so a stop does not start the next download; the request itself
    // gets the same token.
    if (settings.stop.stop_requested()) return std::nullopt;
    net::HttpRequest request{.url = url,
                             .user_agent = std::string(kDesktopUserAgent),
                             .timeout = settings.timeout,
                             .max_body = settings.max_bytes,
                             .ca_file = settings.ca_file,
                             .stop = settings.stop};
    if (referer) request.headers.emplace_back("Referer", *referer);
    auto response = net::http_request(request);
    // A very small body is taken for a placeholder or an error page, even with a good status.
    if (!response || !response->ok() || response->body.size() < kMinCoverBytes) continue;
    if (write_file_with_retry(target, response->body)) return target;
  }
  return std::nullopt;
}

} // namespace vornix
