/*
 * Talks to TikTok over HTTP: it loads a link's page, takes metadata from the JSON embedded there,
 * and saves the music file and cover into a work folder. Page parsing is left to
 * extract_tiktok_item, and everything that varies, such as timeouts, size caps and the stop token,
 * comes from the settings passed to each call. Metadata falls back to the oEmbed service when the
 * page gives nothing usable; the media download has no such fallback, because it needs the music
 * address from the page. Media is streamed to a temporary name and gets its "source." name only
 * once it is complete.
 */
#include "vornix/pipeline/tiktok_extract.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "vornix/base/file_ops.hpp"
#include "vornix/base/json.hpp"
#include "vornix/base/private_folders.hpp"
#include "vornix/base/text.hpp"
#include "vornix/net/http_client.hpp"
#include "vornix/pipeline/link_platform.hpp"
#include "vornix/pipeline/links.hpp"
#include "vornix/pipeline/tiktok_page.hpp"

namespace vornix {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPartialMedia = ".tiktok-media.part";

// Shared by the music and cover downloads, which differ in their address and in the cap on the
// body size.
net::HttpRequest media_request(const TikTokExtractSettings& settings, std::string url, std::size_t cap) {
  net::HttpRequest r{.url = std::move(url),
                     .headers = {{"Referer", settings.web_origin}, {"Accept", "*/*"}},
                     .user_agent = std::string(kDesktopUserAgent),
                     .timeout = settings.media_timeout,
                     .max_body = cap,
                     .ca_file = settings.ca_file,
                     .stop = settings.stop};
  return r;
}

// The extension a music file is kept under: from its media type, else from its address, else "mp3"
// (what TikTok's music addresses serve).
std::string media_extension(const net::HttpResponse& response) {
  // Lower case and prefix tests let parameters and odd spelling through: "Audio/MPEG; x=1" still
  // gives "mp3".
  const auto type = ascii_lower(trim_white_space(response.header("content-type").value_or("")));
  if (type.starts_with("audio/mpeg") || type.starts_with("audio/mp3")) return "mp3";
  if (type.starts_with("audio/mp4") || type.starts_with("audio/x-m4a") || type.starts_with("audio/aac")) return "m4a";
  if (type.starts_with("video/mp4")) return "mp4";
  if (type.starts_with("audio/ogg")) return "ogg";
  if (type.starts_with("audio/webm") || type.starts_with("video/webm")) return "webm";
  std::string_view path = response.effective_url;
  // find returns npos when there is no query, and min turns that into the full length.
  path = path.substr(0, std::min(path.find('?'), path.size()));
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // The dot has to belong to the last path segment: "/music/track.M4A?x=1" gives "m4a", while the
  // dot in "/v1.2/track" is ignored and the result is "mp3".
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const auto ext = ascii_lower(path.substr(dot + 1));
    // This text comes from a remote address and ends up in a file name, so only one to five
    // letters or digits are accepted.
    const bool plain = !ext.empty() && ext.size() <= 5 &&
                       std::ranges::all_of(ext, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
    if (plain) return ext;
  }
  return "mp3";
}

} // namespace

// The final address matters as much as the body, because a short link shows its video only after
// redirects. If the response names no final address, the requested one stands in for it.
Result<TikTokPage> fetch_tiktok_page(const TikTokExtractSettings& settings, std::string_view link) {
  net::HttpRequest r{.url = std::string(trim_white_space(link)),
                     .headers = {{"Accept", "text/html,application/xhtml+xml"}, {"Accept-Language", "es-ES,es;q=0.9,en;q=0.8"}},
                     .user_agent = std::string(kMobileUserAgent),
                     .timeout = settings.page_timeout,
                     .ca_file = settings.ca_file,
                     .stop = settings.stop};
  auto response = TRY_CTX("resolver URL TikTok", net::http_request(r));
  if (!response.ok()) return fail(Error(fmt::format("HTTP {}", response.status)).context("resolver URL TikTok"));
  return TikTokPage{.final_url = response.effective_url.empty() ? r.url : response.effective_url,
                    .html = std::move(response.body)};
}

// A best effort: platform changes only when the page loaded and its final address contains a video
// id. In every other case the caller keeps the address it had and hears of no error.
void resolve_tiktok_link(const TikTokExtractSettings& settings, std::string_view link, LinkPlatform& platform) {
  auto page = fetch_tiktok_page(settings, link);
  if (!page) return;
  std::string resolved = normalize_ingest_url(page->final_url);
  if (extract_tiktok_video_id(resolved)) platform.normalized_url = std::move(resolved);
}

// The page is tried first since it also gives a duration, which the oEmbed answer does not fill
// in. A failed fetch and a page that cannot be read both fall through to oEmbed without a message.
Result<TikTokPreflightInfo> fetch_tiktok_oembed(const TikTokExtractSettings& settings, std::string_view link) {
  if (auto page = fetch_tiktok_page(settings, link)) {
    if (auto item = extract_tiktok_item(page->html))
      return TikTokPreflightInfo{.title = item->title,
                                 .author_name = item->artist,
                                 .cover_url = item->cover_url,
                                 .duration_secs = item->duration_secs};
  }
  // The link becomes a query value, so its own "?" and "&" have to be encoded or they would split
  // the query.
  net::HttpRequest r{.url = fmt::format("{}?url={}", settings.oembed_endpoint, net::url_encode(trim_white_space(link))),
                     .user_agent = std::string(kDesktopUserAgent),
                     .timeout = settings.page_timeout,
                     .ca_file = settings.ca_file,
                     .stop = settings.stop};
  auto response = TRY_CTX("oEmbed TikTok rechazado", net::http_request(r));
  if (!response.ok()) return fail(Error(fmt::format("HTTP {}", response.status)).context("oEmbed TikTok rechazado"));
  auto doc = json::parse(response.body);
  if (!doc) return fail(doc.error().context("parsear oEmbed TikTok"));
  if (!doc->is_object()) return fail("parsear oEmbed TikTok");
  // A missing key and a value of the wrong type are treated alike, so title and author fall back
  // to "TikTok" and the cover stays empty.
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    const auto* v = doc->find(key);
    return v && v->is_string() ? std::optional(v->text) : std::nullopt;
  };
  TikTokPreflightInfo info;
  info.title = text("title").value_or("TikTok");
  info.author_name = text("author_name").value_or("TikTok");
  info.cover_url = text("thumbnail_url");
  return info;
}

// The status speaks for the music alone. On failure the partial file is removed, so the work
// folder gains no "source." file from a broken download.
Status download_tiktok_media(const TikTokExtractSettings& settings, std::string_view link, const fs::path& work_folder) {
  auto page = TRY(fetch_tiktok_page(settings, link));
  auto item = TRY(extract_tiktok_item(page.html));
  if (!item.music_url) return fail("TikTok: sin URL de música (music.playUrl)");

  std::error_code ec;
  make_private_directories(work_folder, ec);
  const auto partial = work_folder / kPartialMedia;
  fs::remove(partial, ec);
  std::ofstream out(partial, std::ios::binary | std::ios::trunc);
  if (!out) return fail(Error("no se pudo crear el archivo").context("leer chunk TikTok"));
  auto request = media_request(settings, *item.music_url, settings.max_media_bytes);
  bool write_failed = false;
  // Chunks go straight to disk, so the media never has to fit in memory. Returning false stops the
  // transfer, and the flag later tells a disk failure from a network one.
  request.on_body = [&](std::string_view chunk) {
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    write_failed = !out;
    return !write_failed;
  };
  auto response = net::http_request(request);
  // Closing flushes what the stream still buffers, so it has to come before the rename.
  out.close();
  auto discard = [&] {
    std::error_code e;
    fs::remove(partial, e);
  };
  if (!response) {
    discard();
    // Separates a download that broke off partway, or could not be written, from one that failed
    // at another stage; only the wording of the error depends on it.
    const bool mid_body = net::failure_of(response.error()) == net::HttpFailure::transfer || write_failed;
    return fail(std::move(response.error()).context(mid_body ? "leer chunk TikTok" : "descargar medio TikTok"));
  }
  if (!response->ok() || write_failed) {
    discard();
    if (write_failed) return fail("leer chunk TikTok");
    return fail(Error(fmt::format("HTTP {}", response->status)).context("descarga TikTok rechazada"));
  }
  // The extension is known only now, as it depends on the response's media type and final address.
  // An "audio/mp4" response ends up as "source.m4a".
  const auto target = work_folder / ("source." + media_extension(*response));
  fs::rename(partial, target, ec);
  if (ec) {
    discard();
    return fail(Error::from_code(ec, path_to_text(target)).context("leer chunk TikTok"));
  }

  // The cover is optional: a failed request, an empty body or a failed write leaves the result a
  // success. It is saved as "source.jpg" whatever type the server sent.
  if (item.cover_url) {
    auto cover = net::http_request(media_request(settings, *item.cover_url, settings.max_image_bytes));
    if (cover && cover->ok() && !cover->body.empty()) (void)write_file_with_retry(work_folder / "source.jpg", cover->body);
  }
  return {};
}

} // namespace vornix
