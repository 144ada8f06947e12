/*
 * Checks how detect_link_platform sorts links into services, which links it refuses, and what it
 * records for the ones it accepts. A link is trimmed and normalised before its host and path are
 * tested, so tracking pairs and host aliases do not affect the verdict. Refusals are decided
 * before a platform is chosen, and each carries its own text. The last test covers the single
 * error that joins the failures of the two TikTok routes.
 */
#include "vornix/pipeline/link_platform.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vornix {
namespace {

TEST(LinkPlatform, DetectsServicesAndRefusals) {
  // A row with a platform must be accepted with that platform. A row without one must be refused
  // with exactly the text in `error`.
  struct Case {
    std::string_view link;
    std::optional<IngestPlatform> platform; // nothing: refused with `error`
    std::string_view error;
  };
  // On the Apple host the word music decides: the iPad page is Generic, while the same host with a
  // kept pair kind=music is refused. The X host is matched whole, with or without www, so a name
  // that merely ends in it stays Generic.
  const Case cases[] = {
      {"ftp://youtube.com/watch?v=abc", std::nullopt, "URL inválida"},
      {"https://open.spotify.com/track/1", std::nullopt, kSpotifyRefusal},
      {"https://notspotify.community/x", std::nullopt, kSpotifyRefusal}, // a plain substring test
      {"https://evilspotify.com.example/x", std::nullopt, kSpotifyRefusal},
      {"https://music.apple.com/us/album/1", std::nullopt, kAppleMusicRefusal},
      {"https://www.apple.com/es/ipad/", IngestPlatform::Generic, ""},
      {"https://apple.com/x?kind=music", std::nullopt, kAppleMusicRefusal},
      {"https://apple.com/x?feature=music", IngestPlatform::Generic, ""}, // a tracking pair, gone before the test
      {"https://www.deezer.com/track/1", std::nullopt, kDeezerRefusal},
      {"https://youtu.be.spotify.com/x", std::nullopt, kSpotifyRefusal}, // refusals first
      {"https://m.youtube.com/watch?v=dQw4w9WgXcQ", IngestPlatform::YouTube, ""},
      {"https://music.youtube.com/watch?v=dQw4w9WgXcQ", IngestPlatform::YouTube, ""},
      {"https://youtu.be/dQw4w9WgXcQ", IngestPlatform::YouTube, ""},
      {"https://www.youtube-nocookie.com/embed/dQw4w9WgXcQ", IngestPlatform::YouTube, ""},
      {"https://www.tiktok.com/@a/video/1234567890", IngestPlatform::TikTok, ""},
      {"https://vm.tiktok.com/ZM123/", IngestPlatform::TikTok, ""},
      {"https://soundcloud.com/a/b", IngestPlatform::SoundCloud, ""},
      {"https://www.instagram.com/reel/x/", IngestPlatform::Instagram, ""},
      {"https://twitter.com/a/status/1", IngestPlatform::Twitter, ""},
      {"https://x.com/a/status/1", IngestPlatform::Twitter, ""},
      {"https://www.x.com/a/status/1", IngestPlatform::Twitter, ""},
      {"https://api.x.com/a", IngestPlatform::Generic, ""}, // a sub-host of the X host is not it
      {"https://artist.bandcamp.com/album/x", IngestPlatform::Bandcamp, ""},
      {"https://artist.bandcamp.com/track/x", IngestPlatform::Bandcamp, ""},
      {"https://example.com/a", IngestPlatform::Generic, ""},
      // A port on a link that normalisation keeps breaks the ending test but not containment.
      {"https://youtube-nocookie.com:8443/embed/x", IngestPlatform::Generic, ""},
      {"https://tiktok.com:8443/@a", IngestPlatform::TikTok, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    const auto got = detect_link_platform(c.link);
    if (c.platform) {
      // The next line dereferences the result. A failed ASSERT leaves the test function first, so
      // the rows after a failing one are not run.
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(got->platform, *c.platform);
    } else if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().to_string(), c.error);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->platform, IngestPlatform::Generic);
    }
  }
}

TEST(LinkPlatform, RecordOfAYoutubeAndATiktokLink) {
  // Spaces, the mobile host and a t pair are all in the input, so the normalized_url below shows
  // that the record holds the cleaned link and not the text passed in.
  const auto yt = detect_link_platform(" https://m.youtube.com/watch?v=dQw4w9WgXcQ&t=3 ");
  ASSERT_TRUE(yt);
  EXPECT_EQ(yt->display_name, "YouTube");
  EXPECT_EQ(yt->normalized_url, "https://www.youtube.com/watch?v=dQw4w9WgXcQ");
  EXPECT_EQ(yt->default_album, "Singles");
  EXPECT_TRUE(yt->supports_subtitles);
  // Order counts as much as content, because an option's value is the element right after it: 30
  // belongs to --socket-timeout and 3 to --retries. --no-playlist stands alone.
  EXPECT_EQ(yt->extra_args,
            (std::vector<std::string>{"--no-playlist", "--socket-timeout", "30", "--retries", "3", "--concurrent-fragments", "4",
                                      "--extractor-args", "youtube:player_client=android,web"}));
  const auto tt = detect_link_platform("https://www.tiktok.com/@a/video/1234567890?lang=es");
  ASSERT_TRUE(tt);
  EXPECT_EQ(ingest_platform_id(tt->platform), "tiktok");
  EXPECT_EQ(tt->default_album, "TikTok");
  EXPECT_FALSE(tt->supports_subtitles);
  // The size is asserted before indexes 5 and 6 are read. They are the end of the list, an option
  // followed by its value.
  ASSERT_EQ(tt->extra_args.size(), 7u);
  EXPECT_EQ(tt->extra_args[5], "--user-agent");
  EXPECT_EQ(tt->extra_args[6], kDesktopUserAgent);
  const auto x = detect_link_platform("https://x.com/a");
  ASSERT_TRUE(x);
  // The shown name and the album are separate texts: the album is the short "X", not "X /
  // Twitter".
  EXPECT_EQ(x->display_name, "X / Twitter");
  EXPECT_EQ(x->default_album, "X");
  const auto g = detect_link_platform("https://example.com/a");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->display_name, "Enlace web");
}

TEST(LinkPlatform, BothTiktokRoutesFailed) {
  // The native route's error is the first argument and yt-dlp's the second. Both texts are
  // embedded unchanged, which is why yt-dlp appears twice in the result.
  const auto e = tiktok_routes_error(Error("oEmbed TikTok rechazado"), Error("yt-dlp: ERROR: 403"));
  EXPECT_EQ(e.to_string(), "TikTok: nativo (oEmbed TikTok rechazado); yt-dlp (yt-dlp: ERROR: 403)");
}

} // namespace
} // namespace vornix
