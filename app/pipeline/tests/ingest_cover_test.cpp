#include "vornix/pipeline/ingest_cover.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vornix/testing/http_stand_in.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {
using testing::HttpResponse;
using testing::HttpStandIn;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(IngestCover, Candidates) {
  const std::string yt = "https://www.youtube.com/watch?v=dQw4w9WgXcQ";
  // The order of the names matters, because the fetch takes the first usable image: the largest
  // size comes first.
  auto std4 = [](std::string_view host) {
    std::vector<std::string> v;
    for (std::string_view s : {"maxresdefault", "sddefault", "hqdefault", "mqdefault"})
      v.push_back("https://" + std::string(host) + "/vi/dQw4w9WgXcQ/" + std::string(s) + ".jpg");
    return v;
  };
  struct Case {
    std::string_view name;
    std::string link;
    std::optional<std::string_view> thumbnail;
    std::vector<std::string> expected;
  };
  auto with_first = [&](std::string first) {
    auto v = std4("i.ytimg.com");
    v.insert(v.begin(), std::move(first));
    return v;
  };
  // The first row is trimmed and its address without a scheme gets https. In the third the http
  // thumbnail equals a standard address once it is on https, so it moves to the front and is not
  // listed twice.
  const Case cases[] = {
      {"youtube with thumbnail", yt, "  //img.test/a.jpg ", with_first("https://img.test/a.jpg")},
      {"youtube without", yt, std::nullopt, std4("i.ytimg.com")},
      {"thumbnail is a standard one", yt, "http://i.ytimg.com/vi/dQw4w9WgXcQ/hqdefault.jpg",
       [&] {
         auto v = std4("i.ytimg.com");
         // Moves the third entry to the front and keeps the order of the others: max, sd, hq, mq
         // becomes hq, max, sd, mq.
         std::rotate(v.begin(), v.begin() + 2, v.begin() + 3);
         return v;
       }()},
      {"blank thumbnail", yt, "   ", std4("i.ytimg.com")},
      {"other platform without", "https://soundcloud.com/a/b", std::nullopt, {}},
      {"other platform with", "https://soundcloud.com/a/b", "https://i1.sndcdn.com/x.jpg", {"https://i1.sndcdn.com/x.jpg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cover_image_candidates(c.link, c.thumbnail), c.expected);
  }
  // The host argument replaces the image host in the standard addresses, which is how a test can
  // point them at its own server.
  EXPECT_EQ(cover_image_candidates(yt, std::nullopt, "img.local"), std4("img.local"));
}

TEST(IngestCover, FirstWholeImageWins) {
  HttpStandIn server;
  // The body is large enough to pass as an image, so only the 404 status can rule it out. The next
  // two routes sit on either side of the size limit: 2047 bytes is refused and 2048 accepted.
  server.route("GET", "/missing.jpg", HttpResponse{.status = 404, .body = std::string(5000, 'n')});
  server.route("GET", "/short.jpg", HttpResponse{.body = std::string(2047, 's')});
  server.route("GET", "/good.jpg", HttpResponse{.body = std::string(2048, 'g')});
  server.route("GET", "/later.jpg", HttpResponse{.body = std::string(4000, 'l')});
  server.route("GET", "/huge.jpg", HttpResponse{.body = std::string(9000, 'h')});
  TempDir work;
  // Both files share the stem of the cover. The old source.jpg has to be replaced, while the audio
  // beside it has to survive.
  write_file(work / "source.webm", "audio");
  write_file(work / "source.jpg", "old");

  const CoverFetchSettings settings;
  const std::vector<std::string> candidates{server.url("/missing.jpg"), server.url("/short.jpg"), server.url("/good.jpg"),
                                            server.url("/later.jpg")};
  auto got = fetch_first_cover(settings, candidates, IngestPlatform::YouTube, work.path());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, work / "source.jpg");
  EXPECT_EQ(read_file(work / "source.jpg"), std::string(2048, 'g'));
  EXPECT_EQ(read_file(work / "source.webm"), "audio");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u); // stops at the first whole image
  for (const auto& r : requests) {
    EXPECT_EQ(r.headers.at("referer"), "https://www.youtube.com/");
    EXPECT_EQ(r.headers.at("user-agent"), kDesktopUserAgent);
  }

  // No Referer for the other platforms; an image past the cap is refused.
  CoverFetchSettings capped;
  capped.max_bytes = 8192;
  // 9000 bytes is over the cap of 8192. The cover from the earlier fetch is still there
  // afterwards, so a refused download does not cost the existing file.
  EXPECT_FALSE(fetch_first_cover(capped, {server.url("/huge.jpg")}, IngestPlatform::SoundCloud, work.path()));
  // Uses count because at() would throw on the missing header that this line expects.
  EXPECT_EQ(server.requests().back().headers.count("referer"), 0u);
  EXPECT_EQ(read_file(work / "source.jpg"), std::string(2048, 'g'));

  // A TikTok cover carries TikTok's Referer; none at all gives nothing.
  ASSERT_TRUE(fetch_first_cover(settings, {server.url("/later.jpg")}, IngestPlatform::TikTok, work.path()));
  EXPECT_EQ(server.requests().back().headers.at("referer"), "https://www.tiktok.com/");
  EXPECT_FALSE(fetch_first_cover(settings, {}, IngestPlatform::TikTok, work.path()));
  // Addresses that are not http(s) are never fetched.
  EXPECT_FALSE(fetch_first_cover(settings, {"file:///etc/passwd"}, IngestPlatform::Generic, work.path()));
  // The 4000 bytes are those of the TikTok fetch, so neither the empty list nor the file address
  // has touched the cover.
  EXPECT_EQ(read_file(work / "source.jpg"), std::string(4000, 'l'));
}

} // namespace
} // namespace vornix

namespace vornix {
namespace {

TEST(IngestCover, YouTubeSizesOverHttps) {
  // This server speaks TLS, and the fetch accepts its certificate through the ca_file set below.
  testing::HttpStandIn server(true);
  server.route("GET", "/vi/dQw4w9WgXcQ/maxresdefault.jpg", testing::HttpResponse{.status = 404});
  server.route("GET", "/vi/dQw4w9WgXcQ/sddefault.jpg", testing::HttpResponse{.body = std::string(3000, 's')});
  server.route("GET", "/meta.jpg", testing::HttpResponse{.body = std::string(100, 'x')}); // too small: skipped
  testing::TempDir work;
  CoverFetchSettings settings;
  settings.youtube_image_host = "127.0.0.1:" + std::to_string(server.port());
  settings.ca_file = server.ca_file();
  // The metadata's http address is asked for over https, like every candidate.
  const auto thumbnail = "http://127.0.0.1:" + std::to_string(server.port()) + "/meta.jpg";
  auto got = fetch_ingest_cover(settings, "https://www.youtube.com/watch?v=dQw4w9WgXcQ", thumbnail, IngestPlatform::YouTube,
                                work.path());
  ASSERT_TRUE(got);
  EXPECT_EQ(testing::read_file(*got), std::string(3000, 's'));
  const auto requests = server.requests();
  // The thumbnail is tried first and skipped at 100 bytes, the largest size answers 404, and the
  // next one delivers 3000 bytes. The two smaller sizes are then never requested.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/meta.jpg");
  EXPECT_EQ(requests[1].path, "/vi/dQw4w9WgXcQ/maxresdefault.jpg");
  EXPECT_EQ(requests[2].path, "/vi/dQw4w9WgXcQ/sddefault.jpg");
  EXPECT_EQ(requests[2].headers.at("referer"), "https://www.youtube.com/");
}

} // namespace
} // namespace vornix
