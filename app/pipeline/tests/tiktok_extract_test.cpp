/*
 * Runs the page, oEmbed, link and media functions against a local HTTP server and checks the
 * values they extract, the message each failure carries and the files they leave. Platform sets up
 * the shared routes, and its main video page points back at the same server for music and cover,
 * so a download follows those links locally. Tests that need another answer register it on their
 * own Platform before the call, and the recorded requests then show what was asked and in which
 * order.
 */
#include "vornix/pipeline/tiktok_extract.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "vornix/net/http_client.hpp"
#include "vornix/testing/http_stand_in.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {
namespace fs = std::filesystem;
using testing::HttpResponse;
using testing::HttpStandIn;
using testing::read_file;
using testing::TempDir;

// Wraps the item in the script element and the nesting in which the extractor finds it. The text
// is spliced in unescaped, so it must be valid JSON by itself; the four closing braces match the
// four objects opened before it.
std::string video_page(std::string_view item_json) {
  return "<html><script id=\"__UNIVERSAL_DATA_FOR_REHYDRATION__\" type=\"application/json\">"
         R"({"__DEFAULT_SCOPE__":{"webapp.video-detail":{"itemInfo":{"itemStruct":)" +
         std::string(item_json) + "}}}}</script></html>";
}

struct Platform {
  HttpStandIn server;
  TikTokExtractSettings settings;
  Platform() {
    settings.oembed_endpoint = server.url("/oembed");
    // The id carries an "@" on purpose: the metadata test expects the author name "ana" without
    // it.
    const auto item = R"({"desc":"Baile","author":{"uniqueId":"@ana"},"video":{"duration":15,"cover":")" +
                      server.url("/cover.jpg") + R"("},"music":{"playUrl":")" + server.url("/music") + R"("}})";
    server.route("GET", "/@ana/video/1234567890", HttpResponse{.body = video_page(item)});
    // Has a video address but no music entry, which is what makes the media download fail for this
    // page.
    server.route("GET", "/@ana/video/1111111111",
                 HttpResponse{.body = video_page(R"({"video":{"playAddr":"https://v.test/x"}})")});
    server.route("GET", "/short", HttpResponse{.status = 302, .headers = {{"Location", server.url("/@ana/video/1234567890")}}});
    server.route("GET", "/music", HttpResponse{.headers = {{"Content-Type", "audio/mpeg"}}, .body = std::string(5000, 'm')});
    server.route("GET", "/cover.jpg", HttpResponse{.headers = {{"Content-Type", "image/jpeg"}}, .body = std::string(3000, 'c')});
  }
};

TEST(TikTokExtract, PageAndMetadata) {
  Platform p;
  auto page = fetch_tiktok_page(p.settings, p.server.url("/short"));
  ASSERT_TRUE(page) << page.error().to_string();
  EXPECT_EQ(page->final_url, p.server.url("/@ana/video/1234567890"));
  // back() is the request made after the redirect, so this shows that the mobile user agent is
  // still sent on the second hop.
  EXPECT_EQ(p.server.requests().back().headers.at("user-agent"), kMobileUserAgent);

  // Platform registers no /oembed route, so these values have to come from the page itself.
  auto info = fetch_tiktok_oembed(p.settings, p.server.url("/@ana/video/1234567890"));
  ASSERT_TRUE(info) << info.error().to_string();
  EXPECT_EQ(info->title, "Baile");
  EXPECT_EQ(info->author_name, "ana");
  EXPECT_EQ(info->cover_url, p.server.url("/cover.jpg"));
  EXPECT_EQ(info->duration_secs, 15);

  auto missing = fetch_tiktok_page(p.settings, p.server.url("/@x/video/404"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "resolver URL TikTok");
}

TEST(TikTokExtract, ShortLinksResolveToTheVideoTheyReach) {
  Platform p;
  // This request succeeds, but the address it ends at names no video, so success alone must not
  // replace the normalized URL.
  p.server.route("GET", "/nowhere", HttpResponse{.status = 302, .headers = {{"Location", p.server.url("/@ana/about")}}});
  p.server.route("GET", "/@ana/about", HttpResponse{.body = "<html></html>"});
  struct Case {
    std::string_view name;
    std::string link;
    std::string normalized; // after resolution
  };
  const std::string before = "https://vm.tiktok.com/ZMabc/";
  const Case cases[] = {
      {"redirect to a video", p.server.url("/short"), p.server.url("/@ana/video/1234567890")},
      {"page that names no video", p.server.url("/nowhere"), before},
      {"failed request", p.server.url("/missing"), before},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkPlatform platform{.normalized_url = before};
    // Works on platform in place. A link that cannot be resolved shows here only as a
    // normalized_url that kept its earlier value.
    resolve_tiktok_link(p.settings, c.link, platform);
    EXPECT_EQ(platform.normalized_url, c.normalized);
  }
}

TEST(TikTokExtract, OembedFallback) {
  struct Case {
    std::string_view name;
    HttpResponse oembed;
    std::string error; // empty: succeeds
  };
  const Case cases[] = {
      {"record", HttpResponse{.body = R"({"title":"Desde oEmbed","author_name":"bea","thumbnail_url":"https://t/1.jpg"})"}, ""},
      {"refused", HttpResponse{.status = 403, .body = "no"}, "oEmbed TikTok rechazado"},
      {"not JSON", HttpResponse{.body = "<html>"}, "parsear oEmbed TikTok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Platform p;
    p.server.route("GET", "/oembed", c.oembed);
    const auto link = p.server.url("/@bea/video/2222222222"); // no page: 404
    auto info = fetch_tiktok_oembed(p.settings, link);
    if (!c.error.empty()) {
      ASSERT_FALSE(info);
      EXPECT_EQ(info.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(info) << info.error().to_string();
    EXPECT_EQ(info->title, "Desde oEmbed");
    EXPECT_EQ(info->author_name, "bea");
    EXPECT_EQ(info->cover_url, "https://t/1.jpg");
    // The oEmbed record has no duration, and 0 stands for an unknown one.
    EXPECT_EQ(info->duration_secs, 0);
    // The link has its own colon and slashes, so it must be encoded to travel as one query value.
    EXPECT_EQ(p.server.requests().back().target, "/oembed?url=" + net::url_encode(link));
  }
}

TEST(TikTokExtract, MediaIntoTheWorkFolder) {
  Platform p;
  TempDir work;
  auto ok = download_tiktok_media(p.settings, p.server.url("/@ana/video/1234567890"), work.path());
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(read_file(work / "source.mp3"), std::string(5000, 'm'));
  EXPECT_EQ(read_file(work / "source.jpg"), std::string(3000, 'c'));
  // Request 0 is the page, so index 1 also fixes that the music is fetched directly after it.
  const auto music = p.server.requests().at(1);
  EXPECT_EQ(music.path, "/music");
  EXPECT_EQ(music.headers.at("referer"), "https://www.tiktok.com/");

  // The folder still holds the files of the first download, so only the error can be checked here.
  auto no_music = download_tiktok_media(p.settings, p.server.url("/@ana/video/1111111111"), work.path());
  ASSERT_FALSE(no_music);
  EXPECT_EQ(no_music.error().to_string(), "TikTok: sin URL de música (music.playUrl)");

  // Refused and oversized media leave nothing under a source name.
  struct Case {
    std::string_view name;
    HttpResponse music;
    // The refused case has a cap far above its 9-byte body, so only the status can make it fail;
    // in the other case 70,000 bytes exceed 65,536 although the status is fine.
    std::size_t cap;
    std::string error;
  };
  const Case cases[] = {
      {"refused", HttpResponse{.status = 403, .body = "forbidden"}, 1u << 20, "descarga TikTok rechazada"},
      {"over the cap", HttpResponse{.body = std::string(70'000, 'b')}, 65'536, "descargar medio TikTok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Platform q;
    q.server.route("GET", "/music", c.music);
    q.settings.max_media_bytes = c.cap;
    TempDir empty;
    auto r = download_tiktok_media(q.settings, q.server.url("/@ana/video/1234567890"), empty.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    // Checks the whole folder rather than source.mp3 alone, so a partial file under another name
    // or a cover without its music would fail the test too.
    EXPECT_TRUE(fs::is_empty(empty.path()));
  }
}

} // namespace
} // namespace vornix
