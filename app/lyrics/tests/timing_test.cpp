/*
 * Checks the timing side of lyrics: judging whether LRC stamps can be trusted, spreading plain
 * text over a track's length, and parsing stamped text into cues. The spreading tests read their
 * result back through parse_kro_lyrics, and the record and cue tests show where a text goes once
 * its stamps have been accepted or turned down. Many rows sit in pairs on either side of a limit,
 * so a changed threshold shows up in the rows beside it.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "vornix/db/lyrics_store.hpp"
#include "vornix/db/track.hpp"
#include "vornix/library/import.hpp"
#include "vornix/lyrics/autosync.hpp"
#include "vornix/lyrics/kro.hpp"
#include "vornix/lyrics/text.hpp"
#include "vornix/lyrics/validator.hpp"

namespace vornix {
namespace {

// "[mm:ss.cc]<text>" lines at the given times.
std::string lrc(std::initializer_list<std::pair<double, std::string_view>> lines) {
  std::string out;
  for (const auto& [t, text] : lines) {
    // Minutes come out first so that the seconds part stays under 60: 105.5 becomes [01:45.50].
    // The width of five pads 5.1 to 05.10.
    const int m = static_cast<int>(t / 60);
    out += fmt::format("[{:02}:{:05.2f}]{}\n", m, t - m * 60, text);
  }
  return out;
}

TEST(LyricsValidator, VerdictsReasonsAndOffsets) {
  using V = LyricsVerdict;
  struct Case {
    const char* name;
    std::string text;
    double duration;
    bool heuristic;
    V verdict;
    std::optional<std::string> reason;
    std::optional<std::int32_t> offset;
    std::size_t stamps;
  };
  // A duration of 0 is judged as 1 s, and stamps may run 8 s past the end: 9 is within range and
  // 9.01 is not. An offset is suggested for a first stamp after 3 s and before 12 s, with at most
  // 8 s taken off, so 11.5 gives -8000. A span of up to 5 s is not compared with the duration.
  // From 420 s on, a longer gap between lines is allowed, so the same 55.5 s gap passes there and
  // fails at 419 s.
  const Case cases[] = {
      {"blank", " \n\t", 200, false, V::Empty, "pocas marcas de tiempo", {}, 0},
      {"plain text", "uno\ndos", 200, false, V::Invalid, "pocas marcas de tiempo", {}, 0},
      {"stamps without text", "[00:01.00]\n[00:02.00]", 200, false, V::Invalid, "pocas marcas de tiempo", {}, 0},
      {"one stamped line", "[00:01.00]uno", 200, false, V::Invalid, "pocas marcas de tiempo", {}, 1},
      {"two stamps on one line", "[00:12.00][01:05.50]Coro", 60, false, V::Valid, {}, {}, 2},
      {"only two of these are stamps",
       "[00:5.00]a\n[00:05:00]b\n[00:05.1234]c\n[1:05.5]d\n[1:06.5]e",
       70,
       false,
       V::Valid,
       {},
       {},
       2},
      {"first stamp at 11.5 s", lrc({{11.5, "a"}, {40, "b"}, {50, "c"}}), 60, false, V::Valid, {}, -8000, 3},
      {"past the end, no duration", lrc({{1, "a"}, {9.01, "b"}}), 0, false, V::Invalid, "timestamps fuera de rango", {}, 2},
      {"at the end, no duration",
       lrc({{1, "a"}, {4, "b"}, {9, "c"}}),
       0,
       false,
       V::Invalid,
       "span LRC (8s) diverge de duración (1s)",
       {},
       3},
      {"span of 5 s never judged", lrc({{0, "a"}, {5, "b"}}), 300, false, V::Valid, {}, {}, 2},
      {"span too short", lrc({{0, "a"}, {5.1, "b"}}), 300, false, V::Invalid, "span LRC (5s) diverge de duración (300s)", {}, 2},
      {"late first stamp", lrc({{3.5, "a"}, {40, "b"}, {50, "c"}}), 60, false, V::Valid, {}, -3500, 3},
      {"first stamp at 3 s", lrc({{3, "a"}, {40, "b"}, {50, "c"}}), 60, false, V::Valid, {}, {}, 3},
      {"first stamp at 12 s", lrc({{12, "a"}, {40, "b"}, {50, "c"}}), 60, false, V::Valid, {}, {}, 3},
      {"heuristic, early",
       lrc({{0.5, "a"}, {30, "b"}, {50, "c"}}),
       60,
       true,
       V::Estimated,
       "fuente heurística / auto_sync",
       {},
       3},
      {"heuristic, late", lrc({{4, "a"}, {30, "b"}, {50, "c"}}), 60, true, V::Estimated, "offset grande en fuente estimada",
       -4000, 3},
      {"gap of 55.5 s at 419 s",
       lrc({{0, "a"}, {50, "b"}, {105.5, "c"}, {160, "d"}, {215, "e"}, {270, "f"}, {325, "g"}, {380, "h"}}),
       419,
       false,
       V::Invalid,
       "salto temporal absurdo entre líneas",
       {},
       8},
      {"gap of 55.5 s at 420 s",
       lrc({{0, "a"}, {50, "b"}, {105.5, "c"}, {160, "d"}, {215, "e"}, {270, "f"}, {325, "g"}, {380, "h"}}),
       420,
       false,
       V::Valid,
       {},
       {},
       8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto v = validate_synced_lyrics(c.text, c.duration, c.heuristic);
    EXPECT_EQ(v.verdict, c.verdict);
    EXPECT_EQ(v.reason, c.reason);
    EXPECT_EQ(v.suggested_offset_ms, c.offset);
    EXPECT_EQ(v.stamp_count, c.stamps);
  }
  EXPECT_DOUBLE_EQ(validate_synced_lyrics("[00:12.00][01:05.50]Coro", 60, false).span_secs, 53.5);
}

TEST(LyricsValidator, DuplicatesAreEqualTextsWithinTwoHundredths) {
  // Ten stamps over 45 s; each duplicate pair repeats a line 0.01 s later.
  auto text_with = [](int duplicates) {
    std::string s;
    int n = 0;
    // The loop ends on ten stamps, not ten lines, so duplicates displace distinct lines: three
    // leave seven, the last at 30 s, and four leave six, the last at 25 s. The share of duplicates
    // is thus three or four in ten.
    for (int i = 0; n < 10; ++i) {
      s += fmt::format("[00:{:02}.00]linea {}\n", i * 5, i);
      ++n;
      if (i < duplicates && n < 10) {
        s += fmt::format("[00:{:02}.01]linea {}\n", i * 5, i);
        ++n;
      }
    }
    return s;
  };
  EXPECT_EQ(validate_synced_lyrics(text_with(3), 40, false).verdict, LyricsVerdict::Valid);
  const auto four = validate_synced_lyrics(text_with(4), 40, false);
  EXPECT_EQ(four.verdict, LyricsVerdict::Invalid);
  EXPECT_EQ(four.reason, "demasiados timestamps duplicados");
  // Equal times with different texts are no duplicates.
  EXPECT_EQ(validate_synced_lyrics("[00:01.00]a\n[00:01.00]b\n[00:01.00]c\n[00:30.00]d", 40, false).verdict,
            LyricsVerdict::Valid);
}

TEST(LyricsValidator, PlaceholderTimingAndEstimatedSync) {
  // A placeholder ladder starts at zero and climbs by about a second per line; 1.05 s steps still
  // count, while a first stamp at 0.5 s or a single stamp does not make one.
  EXPECT_TRUE(has_placeholder_timing("[00:00.00]a\n[00:01.00]b\n[00:02.00]c"));
  EXPECT_TRUE(has_placeholder_timing("[0:00]a [0:01.05]b [0:02.10]c"));
  EXPECT_FALSE(has_placeholder_timing("[00:00.50]a\n[00:01.50]b"));
  EXPECT_FALSE(has_placeholder_timing("[00:00.00]a"));

  Track track;
  track.duration_secs = 10; // the synchroniser is asked for at least 15 s
  struct Case {
    std::string source, want;
  };
  // The source name records that the timing is a guess. "youtube" gains a suffix and
  // "x_estimated_y" is kept, but "none" and "lrclib_estimated" both turn into "auto_sync".
  const Case cases[] = {{"none", "auto_sync"},
                        {"lrclib_estimated", "auto_sync"},
                        {"youtube", "youtube_estimated"},
                        {"x_estimated_y", "x_estimated_y"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    TrackLyrics r;
    r.source = c.source;
    r.plain_lyrics = "uno\ndos";
    ASSERT_TRUE(needs_estimated_sync(r));
    const auto out = apply_estimated_sync(r, track);
    EXPECT_EQ(out.source, c.want);
    EXPECT_TRUE(out.synced);
    EXPECT_EQ(out.plain_lyrics, "uno\ndos");
    EXPECT_EQ(out.synced_lyrics, auto_sync_plain_lyrics("uno\ndos", 15, 0));
  }
  TrackLyrics blank;
  blank.source = "none";
  blank.plain_lyrics = "  ";
  EXPECT_FALSE(needs_estimated_sync(blank));
  EXPECT_EQ(apply_estimated_sync(blank, track).source, "none");
  TrackLyrics timed;
  timed.plain_lyrics = "a";
  timed.synced_lyrics = "[00:03.00]a\n[00:09.00]b";
  timed.synced = true;
  EXPECT_FALSE(needs_estimated_sync(timed));
  // The flag decides here, not the presence of stamped text: the same stamps with synced cleared
  // ask for an estimate.
  timed.synced = false;
  EXPECT_TRUE(needs_estimated_sync(timed));
}

TEST(LyricsValidator, RecordFromASourceKeepsOnlyTrustedTiming) {
  const std::string good = lrc({{0.5, "Primera"}, {50, "Segunda"}, {100, "Tercera"}, {150, "Cuarta"}});
  // With no plain text given, it is derived from the stamped lines. The stamps start at 0.5 s and
  // span 149.5 s of 160, so the validator has nothing to object to and the timing is kept.
  auto r = build_lyrics_record("t1", std::nullopt, good, "lrclib", 160);
  EXPECT_EQ(r.sync_quality, "synced");
  EXPECT_EQ(r.confidence, 0.9);
  EXPECT_EQ(r.lyrics_confidence, 0.9);
  EXPECT_TRUE(r.synced);
  EXPECT_EQ(r.plain_lyrics, "Primera\nSegunda\nTercera\nCuarta");
  EXPECT_EQ(r.engine_version, "2");

  // The estimated source name makes the validator treat the timing as heuristic, which halves the
  // confidence to 0.45 and passes on the offset that brings the 4 s start to zero.
  r = build_lyrics_record("t1", std::nullopt, lrc({{4, "Primera"}, {50, "Segunda"}, {100, "Tercera"}, {150, "Cuarta"}}),
                          "youtube_estimated", 160);
  EXPECT_EQ(r.sync_quality, "estimated");
  EXPECT_EQ(r.confidence, 0.45);
  EXPECT_EQ(r.offset_ms, -4000);

  // A single stamp fails validation, so the timing is thrown away whole, while the text supplied
  // alongside is kept as it is.
  r = build_lyrics_record("t1", "texto propio", "[00:01.00]solo una", "genius", 160);
  EXPECT_EQ(r.sync_quality, "plain");
  EXPECT_FALSE(r.synced);
  EXPECT_FALSE(r.synced_lyrics);
  EXPECT_EQ(r.plain_lyrics, "texto propio");

  EXPECT_EQ(build_lyrics_record("t1", "corto", std::nullopt, "ovh", 160).sync_quality, "rejected");
  EXPECT_EQ(build_lyrics_record("t1", "bastante largo", std::nullopt, "ovh", 160).sync_quality, "plain");
}

TEST(LyricsAutoSync, SpreadsLinesBySquareRootOfTheirLength) {
  EXPECT_FALSE(auto_sync_plain_lyrics(" \n ", 200, 0));
  EXPECT_EQ(auto_sync_plain_lyrics("  Hola  ", 200, 0), "[00:00.00]Hola");

  auto starts = [](std::string_view text, double d, double trim) {
    std::vector<double> out;
    // Reading the result back through the parser gives numbers to compare. Stamps hold hundredths,
    // so a start can be off by 0.005 s, which the 0.006 tolerance below covers. The dereference
    // needs text with at least one line that isn't blank.
    for (const auto& c : parse_kro_lyrics(*auto_sync_plain_lyrics(text, d, trim))) out.push_back(c.time);
    return out;
  };
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += "abcdefghijklmnop\n";
  auto t = starts(ten, 200, 0);
  ASSERT_EQ(t.size(), 10u);
  // Ten equal lines share 200 s less a 2 s reserve at the end: 198 / 10 = 19.8 s each.
  for (int i = 0; i < 10; ++i) EXPECT_NEAR(t[i], 19.8 * i, 0.006) << i;
  EXPECT_NEAR(starts(ten, 200, 5)[9], 193.0 * 0.9, 0.006);   // a lead trim shortens the span
  EXPECT_NEAR(starts(ten, 200, 100)[9], 158.0 * 0.9, 0.006); // by at most a fifth of the duration
  EXPECT_NEAR(starts(ten, 200, -3)[9], 198.0 * 0.9, 0.006);

  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "x\n";
  // An even share would be 59 / 100 = 0.59 s, so the 0.85 s minimum applies and the last line
  // starts at 84.15 s of a 60 s track.
  EXPECT_NEAR(starts(hundred, 60, 0)[99], 85.0 * 0.99, 0.006); // the minimum per line runs past the end

  // Weights 1, 2 and 10 (a line of nine two-byte letters weighs 3, not the root of 18).
  t = starts("a\nabcd\n" + std::string(100, 'x'), 200, 0);
  // A line's start is the sum of the weights before it over the total of 13: 198 × 1 / 13 = 15.23
  // s, then 198 × 3 / 13 = 45.69 s.
  EXPECT_NEAR(t[1], 198.0 / 13, 0.006);
  EXPECT_NEAR(t[2], 198.0 * 3 / 13, 0.006);
  t = starts("ááááááááá\nb", 200, 0);
  EXPECT_NEAR(t[1], 198.0 * 3 / 4, 0.006);

  // Reserve and minimum by duration: 89.9 s (1 s, 0.85), 90 s (2 s, 0.85), 120 s (2 s, 1.4).
  EXPECT_NEAR(starts("a\nb", 89.9, 0)[1], 88.9 / 2, 0.006);
  EXPECT_NEAR(starts("a\nb", 90, 0)[1], 88.0 / 2, 0.006);
  EXPECT_NEAR(starts(hundred, 120, 0)[1], 1.4, 0.006);
  // NaN spreads through arithmetic and fails comparisons, so the function has to replace it before
  // working out shares; the outcome matches that of 120 s.
  EXPECT_NEAR(starts(hundred, std::numeric_limits<double>::quiet_NaN(), 0)[1], 1.4, 0.006);
  // A start just under a minute is written 60.00 seconds and read back as the minute.
  EXPECT_EQ(parse_kro_lyrics("[01:60.00]x").front().time, 120);
}

TEST(LyricsKro, ParsesStampsWordsOffsetsAndContinuations) {
  struct Cue {
    double time;
    std::string text;
    std::vector<std::pair<double, std::string>> words = {};
  };
  struct Case {
    const char* name;
    std::string text;
    std::vector<Cue> want;
  };
  // An offset applies to the whole text wherever it stands, words included: +500 moves 10 to 10.5.
  // A stamp alone on its line waits for the next text, but another timed line in between cancels
  // it. An unstamped line after a timed one gets 0.001 s more than the cue before, which keeps the
  // reading order once cues are sorted by time. A lone word stamp yields no word list.
  const Case cases[] = {
      {"offset later", "[00:10.00]a\n[offset:+500]\n[00:12.00]b", {{10.5, "a"}, {12.5, "b"}}},
      {"offset earlier", "[OFFSET: -250]\n[00:10.00]a", {{9.75, "a"}}},
      {"metadata and tags", "[ti:Song]\n[AR:Someone]\n[by:x]\n[re:Editor]\n[00:01.00]a", {{1, "a"}}},
      {"enhanced line", "[00:10.00]<00:10.00>Hello <00:10.60>world", {{10, "Hello world", {{10, "Hello"}, {10.6, "world"}}}}},
      {"words without a line stamp",
       "[offset:1000]\n<00:10.00>Hello <00:10.60>world",
       {{11, "Hello world", {{11, "Hello"}, {11.6, "world"}}}}},
      {"stamps between words", "[00:10.00]Hello [00:10.50]world", {{10, "Hello world", {{10, "Hello"}, {10.5, "world"}}}}},
      {"repeated line", "[00:10.00][00:40.00]Chorus", {{10, "Chorus"}, {40, "Chorus"}}},
      {"stamp then its text", "[00:10.00]\nHello", {{10, "Hello"}}},
      {"a timed line between", "[00:10.00]\n[00:12.00]Other\nHello", {{12, "Other"}, {12.001, "Hello"}}},
      {"continuations", "[00:10.00]First\nsecond\nthird", {{10, "First"}, {10.001, "second"}, {10.002, "third"}}},
      {"one word stamp", "[00:10.00]<00:10.00>Oh", {{10, "Oh"}}},
      {"identical lines collapse", "[00:05.00]Hey\n[00:05.00]Hey", {{5, "Hey"}}},
      {"equal times by text", "[00:05.00]Ho\n[00:05.00]Hey", {{5, "Hey"}, {5, "Ho"}}},
      // Lines whose stamps do not read are text: before the first timed line they are dropped.
      {"stamp forms", "[1:5]w\n[001:05]v\n[01:02:03]x\n[00:01.5]y\n[00:01.05]z", {{1.05, "z"}, {1.5, "y"}, {62.03, "x"}}},
      {"no stamps", "just text", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parse_kro_lyrics(c.text);
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i].time, c.want[i].time, 1e-9) << i;
      EXPECT_EQ(got[i].text, c.want[i].text) << i;
      ASSERT_EQ(got[i].words.size(), c.want[i].words.size()) << i;
      for (std::size_t w = 0; w < got[i].words.size(); ++w) {
        EXPECT_NEAR(got[i].words[w].time, c.want[i].words[w].first, 1e-9);
        EXPECT_EQ(got[i].words[w].text, c.want[i].words[w].second);
      }
    }
  }
  // The fraction is scaled by its number of digits, so "5" and "500" are both half a second;
  // seconds above 59 are accepted and add up.
  EXPECT_DOUBLE_EQ(parse_lrc_time("00", "12", "5"), 12.5);
  EXPECT_DOUBLE_EQ(parse_lrc_time("00", "12", "500"), 12.5);
  EXPECT_DOUBLE_EQ(parse_lrc_time("00", "75", std::nullopt), 75);
}

// A crafted line stamped thousands of times over a long text: the validator and the cues keep the text once per
// line, not once per stamp (every cue of the line shares its one text), and the cues stop at their caps; a real
// song's repeated chorus is untouched.
TEST(LyricsKro, AStampedLineCannotMultiplyItsText) {
  const auto stamped = [](std::size_t stamps, std::size_t text_bytes) {
    std::string line;
    // Each stamp a hundredth of a second after the one before: no two alike.
    for (std::size_t i = 0; i < stamps; ++i) line += fmt::format("[{:02}:{:02}.{:02}]", i / 6000, (i / 100) % 60, i % 100);
    return line + std::string(text_bytes, 'x') + "\n";
  };
  struct Case {
    std::string_view name;
    std::string text;
    std::size_t cues;
    std::string_view reason;
  };
  // The byte cap counts the line's text once for each cue even though the cues share it, so the
  // first row ends at the cap divided by 102,400, rounded down. The second row has ten stamps too
  // many and meets both the cue cap and the validator's stamp cap.
  const Case cases[] = {
      {"2,000 stamps on 100 KB", stamped(2000, 100 * 1024), kMaxLyricCueTextBytes / (100 * 1024), ""},
      {"many stamps on a short line", stamped(kMaxLyricStamps + 10, 10), kMaxLyricCues, "demasiadas marcas de tiempo"},
      {"a chorus four times", stamped(4, 12), 4, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cues = parse_kro_lyrics(c.text);
    std::size_t carried = 0;
    for (const auto& cue : cues) carried += cue.text.str().size();
    EXPECT_EQ(cues.size(), c.cues);
    EXPECT_LE(carried, kMaxLyricCueTextBytes);
    // all_of holds for an empty list, so without this stop the sharing check could pass with
    // nothing to check.
    ASSERT_FALSE(cues.empty());
    EXPECT_TRUE(std::ranges::all_of(cues, [&](const LyricCue& cue) { return cue.text.same_instance(cues.front().text); }))
        << "one text for the line, not a copy per stamp";
    const auto v = validate_synced_lyrics(c.text, 3600, false);
    if (!c.reason.empty()) {
      EXPECT_EQ(v.reason, std::string(c.reason));
      EXPECT_EQ(v.stamp_count, kMaxLyricStamps);
    }
  }
}

TEST(LyricsKro, CuesFromTheStoredTexts) {
  auto cues_of = [](std::optional<std::string> synced, std::optional<std::string> plain, double duration) {
    TrackLyrics r;
    r.synced_lyrics = std::move(synced);
    r.plain_lyrics = std::move(plain);
    build_lyric_cues(r, duration, 0);
    return r;
  };
  // Trusted timing with word stamps.
  auto r = cues_of("[00:10.00]<00:10.00>Hello <00:10.60>world\n[00:20.00]Bye", std::nullopt, 200);
  ASSERT_EQ(r.cues.size(), 2u);
  EXPECT_TRUE(r.enhanced);
  // A 0, 1, 2 s ladder gives way to the plain text spread over the track.
  r = cues_of("[00:00.00]a\n[00:01.00]b\n[00:02.00]c", "uno\ndos\ntres", 200);
  ASSERT_EQ(r.cues.size(), 3u);
  EXPECT_EQ(r.cues[0].text, "uno");
  // The three lines have near-equal weights, so the second starts about a third of the way into
  // 198 s; the ladder's own 1 s would fail this.
  EXPECT_GT(r.cues[1].time, 30);
  EXPECT_FALSE(r.enhanced);
  // Every stamp at zero: the plain text on a long track, the parsed cues on a short one.
  r = cues_of("[00:00.00]a\n[00:00.00]b", "uno\ndos", 200);
  EXPECT_EQ(r.cues[0].text, "uno");
  EXPECT_GT(r.cues[1].time, 50);
  r = cues_of("[00:00.00]a\n[00:00.00]b", "uno\ndos", 5);
  ASSERT_EQ(r.cues.size(), 2u);
  EXPECT_EQ(r.cues[0].text, "a");
  // Plain text alone: untimed lines when the duration is unknown.
  r = cues_of(std::nullopt, "uno\n\n dos ", 0);
  ASSERT_EQ(r.cues.size(), 2u);
  EXPECT_EQ(r.cues[1].text, "dos");
  // A time of -1 marks a cue that has text but no known time; the blank line gets no cue.
  EXPECT_EQ(r.cues[1].time, -1);
  EXPECT_TRUE(cues_of(std::nullopt, " ", 200).cues.empty());
}

TEST(LyricsKro, EmbeddedTagText) {
  auto r = normalize_lyrics_text("t1", "  uno\\r\\ndos\\tfin ");
  // The backslash sequences arrive as written-out characters, not control characters, and are
  // turned into real breaks and a tab.
  EXPECT_EQ(r.plain_lyrics, "uno\ndos\tfin");
  EXPECT_FALSE(r.synced_lyrics);
  EXPECT_EQ(r.source, "embedded");
  EXPECT_EQ(r.sync_quality, "");
  EXPECT_EQ(r.engine_version, "");
  r = normalize_lyrics_text("t1", "[00:05.00]Hi");
  EXPECT_EQ(r.synced_lyrics, "[00:05.00]Hi");
  EXPECT_EQ(r.plain_lyrics, "Hi");
  // One stamp is enough here, whereas build_lyrics_record drops the timing of a single stamped
  // line.
  EXPECT_TRUE(r.synced);
}

} // namespace
} // namespace vornix
