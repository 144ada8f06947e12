/*
 * Pins down the text rules for ingest links: which are accepted, how they are rewritten to one
 * stable form, and which ids, equivalent spellings and playlist verdicts are read from them.
 * Normalisation is the centre, since links that mean the same resource must end as the same text,
 * and a normalised link must not change when it is normalised again. The functions take text and
 * return values, so the tests need no network or files and do not depend on each other's order.
 */
#include "vornix/pipeline/links.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vornix {
namespace {

TEST(IngestLinks, ValidateHttpUrl) {
  struct Case {
    // An owning string, because one row holds a NUL byte and the overlong rows are built at run
    // time.
    std::string link;
    bool ok;
  };
  // The prefix has 18 characters, so this link is 18 + 204800 = 204818 bytes long. Cut to
  // kMaxLinkBytes it passes, which shows that the limit itself is still allowed.
  const std::string huge = "https://x.test/?q=" + std::string(200 * 1024, 'a');
  // Spaces around a link are trimmed, but one inside it is refused, the no-break space included.
  // The scheme must be in lower case. The row with the NUL byte gives its length, 18, explicitly:
  // without it the string would end after 16 characters and be a valid link.
  const Case cases[] = {
      {"  https://x.test/a  ", true},
      {"http://x", true},
      {"https://x.test/a b", false},
      {"x.test/a", false},
      {"ftp://x.test/a", false},
      {"HTTPS://x.test", false},
      {"https://", false},
      {"https://x\u00a0y", false},
      // A link names a host: these name a path, a port or a user only.
      {"http:///etc/passwd", false},
      {"https://:443/x", false},
      {"http://user@/x", false},
      {"http://?x", false},
      {"http://[::1]:8080/a", true},
      {"http://u:p@x.test:81/a", true},
      // No link is longer than a download program's argument may be.
      {huge, false},
      {huge.substr(0, kMaxLinkBytes), true},
      // A control character is no part of a link: a download program would be given another one.
      {std::string("https://x.test/a\0b", 18), false},
      {"https://x.test/a\x1b[0mb", false},
      {"https://x.test/a\x7f", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    const auto s = validate_http_url(c.link);
    EXPECT_EQ(static_cast<bool>(s), c.ok);
    // The refusal text is the same whichever rule failed, so a caller cannot tell a missing host
    // from an overlong link by it.
    if (!s) {
      EXPECT_EQ(s.error().to_string(), "URL inválida");
    }
  }
}

TEST(IngestLinks, Normalize) {
  struct Case {
    std::string_view link, normalized;
  };
  // YouTube watch, shorts and embed links fold into one www watch form that keeps only v, and a v
  // pair is taken in place of the id in an embed path. The short-link host keeps its form and
  // loses just the tracking pair: si goes, t=10 stays. A TikTok video link loses its whole query.
  // For other hosts the name is lower-cased, port 443 and the fragment go, an empty path becomes a
  // slash, and a bare b is written as b= with an equals sign.
  const Case cases[] = {
      {"  plain word ", "plain word"},
      {"   ", ""},
      {"https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=42&list=PL1#x", "https://www.youtube.com/watch?v=dQw4w9WgXcQ"},
      {"https://m.youtube.com/watch?v=dQw4w9WgXcQ", "https://www.youtube.com/watch?v=dQw4w9WgXcQ"},
      {"https://music.youtube.com/watch?v=dQw4w9WgXcQ", "https://www.youtube.com/watch?v=dQw4w9WgXcQ"},
      {"https://youtube.com/shorts/abcdef123", "https://www.youtube.com/watch?v=abcdef123"},
      {"https://www.youtube.com/embed/abc?v=zzzzzzzz", "https://www.youtube.com/watch?v=zzzzzzzz"},
      {"https://www.youtube.com/watch?v=&v=later#t",
       "https://www.youtube.com/watch?v=&v=later"}, // an empty first v ends the search
      {"https://youtu.be/dQw4w9WgXcQ?si=abc&t=10", "https://youtu.be/dQw4w9WgXcQ?t=10"},
      {"https://www.youtube-nocookie.com/embed/x?utm_source=a", "https://www.youtube-nocookie.com/embed/x"},
      {"https://www.tiktok.com/@user/video/1234567890?lang=es#c", "https://www.tiktok.com/@user/video/1234567890"},
      {"https://Example.COM/a?utm_source=x&id=3#frag", "https://example.com/a?id=3"},
      {"https://example.com/a?si=1&fbclid=2", "https://example.com/a"},
      {"https://example.com/a?b&c=1", "https://example.com/a?b=&c=1"},
      {"https://example.com", "https://example.com/"},
      {"https://example.com?a=1#f", "https://example.com/?a=1"},
      {"https://example.com:443/x", "https://example.com/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(normalize_ingest_url(c.link), c.normalized);
  }
}

// What a link keeps keeps its meaning: kept pairs come back encoded as they came, so a second pass
// changes nothing and yt-dlp is asked for the same resource.
TEST(IngestLinks, NormalisingKeepsMeaningAndIsStable) {
  struct Case {
    std::string_view link, normalized;
  };
  // If %26 in file=song%26remix.mp3 were written back as a bare ampersand, the value would end at
  // song and remix.mp3 would become a pair of its own. A plus sign and %20 both stand for a space
  // here, and each stays as it was written.
  const Case kept[] = {
      {"https://cdn.example.com/get?file=song%26remix.mp3&utm_source=x", "https://cdn.example.com/get?file=song%26remix.mp3"},
      {"https://example.com/a?q=a%3Db%23c&si=1", "https://example.com/a?q=a%3Db%23c"},
      {"https://example.com/a?q=rock+%26+roll", "https://example.com/a?q=rock+%26+roll"},
      {"https://example.com/a?q=caf%C3%A9%20x", "https://example.com/a?q=caf%C3%A9%20x"},
      {"https://example.com/a?na%26me=1&utm_medium=2", "https://example.com/a?na%26me=1"},
      {"https://example.com/a?%75tm_source=x&k=v", "https://example.com/a?k=v"}, // the name is compared decoded
      {"https://www.youtube.com/watch?v=abcdefgh%26list%3Dx", "https://www.youtube.com/watch?v=abcdefgh%26list%3Dx"},
  };
  for (const auto& c : kept) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(normalize_ingest_url(c.link), c.normalized);
  }
  // No expected text is given for these links: only the second pass matters. They mix hosts,
  // ports, empty values and escapes, along with a word that is no link at all.
  const std::string_view links[] = {
      "https://cdn.example.com/get?file=song%26remix.mp3",
      "https://example.com/a?q=a%3Db%23c&b&c=",
      "https://example.com/a?q=rock+%26+roll#frag",
      "https://example.com/a?x=%2B%25%26%3D&y=1&utm_source=z",
      "https://Example.COM:443/p%20q?a=1",
      "https://www.youtube.com/watch?v=abc%26def&t=1",
      "https://www.youtube.com/watch?v=&v=later#t",
      "https://youtu.be/dQw4w9WgXcQ?si=abc&t=10%2620",
      "https://www.tiktok.com/@user/video/1234567890?lang=es#c",
      "https://soundcloud.com/a/sets/b?in=c%2Fd",
      "https://example.com?a=%E2%82%AC",
      "plain word",
  };
  for (const auto link : links) {
    SCOPED_TRACE(link);
    const std::string once = normalize_ingest_url(link);
    // A pass that escaped the percent sign again would turn %25 into %2525 and then %252525, and
    // so never settle.
    EXPECT_EQ(normalize_ingest_url(once), once);
  }
}

TEST(IngestLinks, VideoIds) {
  // A short link yields no id here, although it carries the same one in its path. In a watch link
  // the length of v is bounded: 11 characters pass, 7 and 17 do not.
  EXPECT_EQ(extract_youtube_video_id("https://youtu.be/dQw4w9WgXcQ"), std::nullopt);
  EXPECT_EQ(extract_youtube_video_id("https://youtube.com/watch?v=dQw4w9WgXcQ"), "dQw4w9WgXcQ");
  EXPECT_EQ(extract_youtube_video_id("https://youtube.com/watch?v=1234567"), std::nullopt);
  EXPECT_EQ(extract_youtube_video_id("https://youtube.com/watch?v=12345678901234567"), std::nullopt);
  // The digits after video or photo are the id, and a query behind them does no harm. Ten digits
  // pass, while 9 and 26 give nothing. A letter straight after the digits spoils the id instead of
  // ending it.
  EXPECT_EQ(extract_tiktok_video_id("https://www.tiktok.com/@a/video/1234567890?x=1"), "1234567890");
  EXPECT_EQ(extract_tiktok_video_id("https://www.tiktok.com/@a/photo/1234567890"), "1234567890");
  EXPECT_EQ(extract_tiktok_video_id("https://www.tiktok.com/@a/video/123456789"), std::nullopt);
  EXPECT_EQ(extract_tiktok_video_id("https://www.tiktok.com/@a/video/" + std::string(26, '1')), std::nullopt);
  EXPECT_EQ(extract_tiktok_video_id("https://www.tiktok.com/@a/video/1234567890a"), std::nullopt);
}

TEST(IngestLinks, Variants) {
  // A blank link gives an empty list, not a list with one empty string.
  EXPECT_TRUE(ingest_url_variants("  ").empty());
  // The whole list is compared, so its sorted order is part of the result. It holds the trimmed
  // input itself, the normalised link and the other spellings of the same video id.
  EXPECT_EQ(ingest_url_variants(" https://m.youtube.com/watch?v=dQw4w9WgXcQ "),
            (std::vector<std::string>{"https://m.youtube.com/watch?v=dQw4w9WgXcQ",
                                      "https://music.youtube.com/watch?v=dQw4w9WgXcQ",
                                      "https://www.youtube.com/shorts/dQw4w9WgXcQ", "https://www.youtube.com/watch?v=dQw4w9WgXcQ",
                                      "https://youtu.be/dQw4w9WgXcQ"}));
  // The TikTok list keeps the link both with and without its query. It also has forms without a
  // user name: an empty one after the @ sign, none at all, and the bare path without a host.
  EXPECT_EQ(ingest_url_variants("https://www.tiktok.com/@a/video/1234567890?x=1"),
            (std::vector<std::string>{"/video/1234567890", "https://www.tiktok.com/@/video/1234567890",
                                      "https://www.tiktok.com/@a/video/1234567890",
                                      "https://www.tiktok.com/@a/video/1234567890?x=1",
                                      "https://www.tiktok.com/video/1234567890"}));
}

TEST(IngestLinks, PlaylistLinks) {
  struct Case {
    std::string_view link;
    bool playlist;
  };
  // A list pair makes a playlist only when no v stands beside it: list=3 alone is one, list=3 with
  // v=1 is not. On SoundCloud the albums page needs a name behind it, so /a/albums is no playlist
  // and /a/albums/b is.
  const Case cases[] = {
      {"https://www.youtube.com/watch?v=dQw4w9WgXcQ&list=PL1", false}, // normalisation drops the list pair
      {"https://www.youtube.com/playlist?list=PL1", true},
      {"https://example.com/x?list=3", true},
      {"https://example.com/x?list=3&v=1", false},
      {"https://soundcloud.com/a/sets/b", true},
      {"https://soundcloud.com/a/albums", false},
      {"https://soundcloud.com/a/albums/b", true},
      {"https://soundcloud.com/a/b", false},
      {"https://artist.bandcamp.com/album/x", true},
      {"https://artist.bandcamp.com/track/x", false},
      {"https://EXAMPLE.com/PLAYLIST", true}, // tested lower-cased
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(is_playlist_link(c.link), c.playlist);
  }
}

} // namespace
} // namespace vornix
