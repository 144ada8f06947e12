/*
 * Checks the text helpers behind a lyrics search: cleaning titles and artist credits, scoring how
 * alike two titles are, building a query from a track, and turning LRC, SubRip and HTML into plain
 * or timed text. The tests share no state and can run in any order. Where many inputs go through
 * one function, a table holds them and SCOPED_TRACE names the failing row.
 */
#include <gtest/gtest.h>

#include "vornix/db/track.hpp"
#include "vornix/lyrics/text.hpp"

namespace vornix {
namespace {

// Each input goes through three cleaners that strip different things. "Tema - Lyrics" loses its
// tail in the video cleaner alone, and "(Letra) [Cover]" goes in the search cleaner alone. When
// the whole input is noise, the title cleaner hands it back unchanged while the other two return
// an empty string.
TEST(LyricsText, CleanersRemoveNoiseAndKeepWhatWouldVanish) {
  struct Case {
    std::string_view in, title, video, search;
  };
  const Case cases[] = {
      {"Song (Official Video)", "Song", "Song", "Song"},
      {"Song - Official Audio", "Song", "Song", "Song - Official Audio"},
      {"(Official Video)", "(Official Video)", "", ""},
      {"  - Topic ", "Topic", "Topic", "Topic"}, // the tidy step takes the hyphen before the topic test
      {"Canción - ft. Otro", "Canción", "Canción", "Canción - ft. Otro"},
      {"Tema | Canal Oficial", "Tema | Canal Oficial", "Tema", "Tema"},
      {"Tema - Lyrics", "Tema - Lyrics", "Tema", "Tema - Lyrics"},
      {"Tema {Remastered 2011}", "Tema {Remastered 2011}", "Tema", "Tema {Remastered 2011}"},
      {"Tema (Letra) [Cover]", "Tema (Letra) [Cover]", "Tema (Letra) [Cover]", "Tema"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(clean_title_text(c.in), c.title);
    EXPECT_EQ(clean_video_title(c.in), c.video);
    EXPECT_EQ(clean_search_title(c.in), c.search);
  }
  EXPECT_EQ(normalize_artist_credit("Artist feat. Other"), "Artist, Other");
  EXPECT_EQ(normalize_artist_credit("Artist and Other"), "Artist & Other");
  EXPECT_EQ(normalize_artist_credit("Artist  (ft. Other)"), "Artist, Other");
}

TEST(LyricsText, SimilarityOfNormalizedTitles) {
  struct Case {
    std::string_view a, b;
    double want;
  };
  // Where neither title holds the other, the score is shared words over distinct words: "uno dos
  // tres" and "tres cuatro" share one of four, hence 0.25. A side with no letters, such as "!!!",
  // scores 0.
  const Case cases[] = {
      {"Love", "Love Story", 0.5}, // containment below the length ratio; one word of two
      {"Hello World", "hello world!", 1.0},
      {"Rock & Roll", "rock and roll", 1.0},
      {"Corazón partido", "CORAZÓN PARTIDO (Official Video)", 1.0},
      {"Bailando juntos", "Bailando junto", 0.88}, // one holds the other at a ratio of 14/15
      {"", "algo", 0.0},
      {"!!!", "algo", 0.0},
      {"uno dos tres", "tres cuatro", 0.25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_DOUBLE_EQ(title_similarity(c.a, c.b), c.want);
  }
  EXPECT_EQ(normalize_for_match("Ça va — l'été ½"), "ça va lété ½");
}

TEST(LyricsText, QueryFromATrackSplitsAChannelTitleByResemblance) {
  struct Case {
    std::string_view title, artist, want_title, want_artist;
  };
  // A side of the dash that resembles the channel name becomes the artist: "Karol Gómez Official"
  // matches the left side, so the right side is the title.
  const Case cases[] = {
      {"Karol Gómez - Mar abierto (Letra)", "Karol Gómez Official", "Mar abierto", "Karol Gómez"},
      {"Karol Gómez - Mar abierto", "KarolGomezVEVO", "Karol Gómez", "Mar abierto"}, // no resemblance: right
      {"Mar abierto - Karol Gómez", "karolgomez", "Mar abierto", "Karol Gómez"},
      {"Uno - Dos", "canal_musica", "Uno", "Dos"},              // no resemblance: artist taken from the right
      {"Uno - Dos", "Los Del Río", "Uno - Dos", "Los Del Río"}, // a real artist: the title stays whole
      {"Canción (Official Video)", "Artista - Topic", "Canción", "Artista - Topic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    Track t;
    t.title = std::string(c.title);
    t.artist = std::string(c.artist);
    t.album = "Disco [Live]";
    t.duration_secs = 200;
    const auto q = build_lyrics_query(t);
    EXPECT_EQ(q.title, c.want_title);
    EXPECT_EQ(q.artist, c.want_artist);
    EXPECT_EQ(q.album, "Disco");
    EXPECT_EQ(q.duration_secs, 200);
  }
  EXPECT_TRUE(is_weak_artist_name("user_123.x"));
  EXPECT_FALSE(is_weak_artist_name("Los Del Río"));
  EXPECT_TRUE(has_channel_noise_word("Canal OFFICIAL"));
}

TEST(LyricsText, TimedTextToPlainAndSubRipToLrc) {
  // One leading stamp goes per line, so a doubly stamped line keeps its second; lines left blank
  // are dropped.
  EXPECT_EQ(strip_lrc_stamps("[00:01.00][00:02.00]Uno\n[00:03.00]\n  [00:04.00]  Dos  "), "[00:02.00]Uno\nDos");
  EXPECT_FALSE(strip_lrc_stamps("[00:01.00]\n \n"));
  EXPECT_FALSE(strip_lrc_stamps(""));

  const std::string srt =
      "1\r\n01:02:03,456 --> 01:02:05,000\r\nPrimera\r\n  línea \r\n\r\n2\n00:00:07,000 --> 00:00:08,000\n \n\n"
      "3\n00:00:09,990 --> 00:00:10,000\nÚltima";
  // The hour is dropped and milliseconds are cut, not rounded: 01:02:03,456 gives 02:03.45. The
  // blank second cue yields no line, and the last cue needs no blank line after it.
  EXPECT_EQ(srt_to_lrc(srt), "[02:03.45]Primera línea\n[00:09.99]Última");
  EXPECT_FALSE(srt_to_lrc("sin tiempos\n"));
  EXPECT_FALSE(srt_to_lrc(""));
}

TEST(LyricsText, SubtitlesInLanguageOrderAndHtmlToText) {
  const std::vector<std::filesystem::path> got = order_subtitle_candidates(
      {"/t/a.fr.vtt", "/t/b.en.srt", "/t/c.es-419.vtt", "/t/d.ES.srt", "/t/e.fres-x.srt", "/t/f.en-orig.vtt"});
  // Spanish comes first, then English, then the rest, and files of equal rank keep their input
  // order.
  EXPECT_EQ(got, (std::vector<std::filesystem::path>{"/t/c.es-419.vtt", "/t/d.ES.srt", "/t/e.fres-x.srt", "/t/b.en.srt",
                                                     "/t/f.en-orig.vtt", "/t/a.fr.vtt"}));
  EXPECT_EQ(subtitle_language_class(""), 3);

  // Entities are decoded one level, and the angle brackets they yield survive, so tags must be
  // stripped before decoding.
  EXPECT_EQ(html_to_lyrics_text("<p>Uno<br/>dos &amp;amp; <i>tres</i><BR>  &lt;cuatro&gt; &quot;x&quot; &#x27;y&#x27;</p>\n\n"),
            "Uno\ndos &amp; tres\n<cuatro> \"x\" 'y'");
  EXPECT_EQ(genius_page_lyrics(
                "<div class=a data-lyrics-container=\"true\">Verso 1<br>Línea</div><div>x</div>"
                "<div data-lyrics-container=\"true\" id=b>\n<a>Coro</a></div><div data-lyrics-container=\"true\"> </div>"),
            "Verso 1\nLínea\nCoro");
}

} // namespace
} // namespace vornix
