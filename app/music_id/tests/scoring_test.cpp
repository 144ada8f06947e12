/*
 * Pins down the scoring rules that decide whether a track matches a known song, and what is stored
 * once it does. The first tests call pure functions on tracks built in memory: text comparison,
 * partial scores, ids and the choice among AcoustID candidates. The RecordTest cases then run the
 * recording functions against a fixture library and read the rows back through the same guard.
 * Exact figures matter because small differences around the 0.45 and 0.75 tier limits change
 * whether an identity is written and how it is labelled.
 */
#include "vornix/music_id/scoring.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "music_id_fixture.hpp"
#include "vornix/db/identity_store.hpp"
#include "vornix/db/metadata_links_store.hpp"

namespace vornix {
namespace {

using music_id_test::track_of;
using music_id_test::TrackSeed;

TEST(IdentityText, PlaceholdersAreTheTextsWithoutARealName) {
  struct Case {
    std::string_view text;
    bool placeholder;
  };
  // The near misses mark the rule's edges. A number after "track" counts with a blank or with two
  // digits, so "Track 07" and "track01" are placeholders but "Track7" is not. "Audio" alone passes
  // as a name while "audio 2" does not, and "01 Intro" holds a real word. "SIN TÍTULO" needs case
  // folding beyond ASCII for its accented letter.
  for (const Case& c :
       {Case{"  Unknown ", true}, Case{"SIN TÍTULO", true}, Case{"Track 07", true}, Case{"track01", true}, Case{"Track7", false},
        Case{"2023-01-05", true}, Case{"___", true}, Case{"01 Intro", false}, Case{"Audio", false}, Case{"audio 2", true},
        Case{"Untitled", true}, Case{"", true}, Case{"   ", true}, Case{"Yesterday", false}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_placeholder_text(c.text), c.placeholder);
  }
}

TEST(IdentityText, NormalizedFormsAndTheirComparison) {
  // Punctuation goes, runs of blanks shrink to one and case is folded, but the accent stays, so
  // "Héllo" and "Hello" remain different texts.
  EXPECT_EQ(normalize_identity_text("  Héllo,   World! (Live) "), "héllo world live");
  struct Case {
    std::string_view a, b;
    bool same;
  };
  // One text containing the other is enough, as "Love" within "Glove" shows. Texts with nothing
  // left after normalization must be refused first, since an empty string is contained in every
  // other; so "!!!" does not match "abc", and two empty texts do not match each other.
  for (const Case& c : {Case{"Love", "Glove", true}, Case{"!!!", "abc", false}, Case{"The Beatles", "the  beatles!", true},
                        Case{"Help", "Yesterday", false}, Case{"", "", false}}) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(same_identity_text(c.a, c.b), c.same);
  }
}

TEST(IdentityScores, MetadataChannelCoverAndDuration) {
  const Track placeholder_title = track_of({.id = "a", .title = "Track 03", .artist = "Queen"});
  const Track named = track_of({.id = "b", .title = "Bohemian Rhapsody", .artist = "Queen"});
  const Track no_artist = track_of({.id = "c", .title = "Bohemian Rhapsody", .artist = ""});
  // Placeholder title plus the same artist lands exactly on the double nearest 0.45.
  EXPECT_EQ(metadata_match_score(placeholder_title, "Bohemian Rhapsody", "Queen"), 0.45);
  EXPECT_EQ(metadata_match_score(named, "Bohemian Rhapsody", "Queen"), 1.0);
  // The titles differ and the track names no artist, yet the score is 0.3 and not 0.
  EXPECT_DOUBLE_EQ(metadata_match_score(no_artist, "Other", "Queen"), 0.3);

  const auto settings = music_id_test::test_settings();
  EXPECT_DOUBLE_EQ(channel_match_score(track_of({.id = "y", .musicbrainz_id = "mb", .source_url = "https://youtu.be/abc"}),
                                       settings),
                   0.8);
  EXPECT_DOUBLE_EQ(channel_match_score(track_of({.id = "n"}), settings), 0.3);
  // A link on the long YouTube host scores the same 0.3 as the track above that has no link at
  // all.
  EXPECT_DOUBLE_EQ(channel_match_score(track_of({.id = "u", .source_url = "https://www.YouTube.com/watch?v=x"}), settings), 0.3);

  const Track song = track_of({.id = "s", .title = "Yesterday", .artist = "Someone Else"});
  // With the same title and another artist, 0.6 is enough for a cover. With a different title the
  // score must carry it alone: 0.7 is too low and 0.8 suffices. The same artist rules a cover out
  // even at 0.9.
  EXPECT_TRUE(is_cover_match(song, "Yesterday", "The Beatles", 0.6));
  EXPECT_FALSE(is_cover_match(song, "Help", "The Beatles", 0.7));
  EXPECT_TRUE(is_cover_match(song, "Help", "The Beatles", 0.8));
  EXPECT_FALSE(is_cover_match(song, "Yesterday", "Someone Else", 0.9));

  struct Case {
    double d, c, bonus;
  };
  // A length of 0 or -1 means unknown and earns a middle value of 0.06, so a missing length costs
  // less than a wrong one. Against 200 seconds, 16 off keeps the full 0.15, 30 off gives 0.105, 50
  // off gives 0.0525 and 100 off gives nothing. NaN is not treated as unknown and earns 0.
  for (const Case& c : {Case{0, 200, 0.06}, Case{200, -1, 0.06}, Case{200, 216, 0.15}, Case{200, 230, 0.105},
                        Case{250, 200, 0.0525}, Case{300, 200, 0}, Case{NAN, 200, 0}}) {
    SCOPED_TRACE(c.d);
    EXPECT_DOUBLE_EQ(duration_match_bonus(c.d, c.c), c.bonus);
  }
}

TEST(IdentityIds, StableAcrossSpellingsThatNormalizeAlike) {
  const std::string h = stable_hash_hex("abc");
  EXPECT_EQ(h.size(), 16u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(stable_hash_hex("abc"), stable_hash_hex("abd"));
  // Both fields are normalized before hashing, so spellings that differ in case, punctuation or
  // blanks share one composition row.
  EXPECT_EQ(composition_id_of("Hey, Jude!", "The  Beatles"), composition_id_of("hey jude", "the beatles"));
  const std::string comp = composition_id_of("Hey Jude", "The Beatles");
  EXPECT_TRUE(comp.starts_with("comp_"));
  // A MusicBrainz id becomes the recording id directly, behind the prefix mbr_.
  EXPECT_EQ(recording_id_of("mb-1", comp, "x", "y"), "mbr_mb-1");
  // Without a MusicBrainz id the artist and album count exactly, case included.
  EXPECT_NE(recording_id_of(std::nullopt, comp, "The Beatles", "1"), recording_id_of(std::nullopt, comp, "the beatles", "1"));
}

TEST(AcoustIdPick, HighestRankingFirstAmongEquals) {
  const auto settings = music_id_test::test_settings();
  const Track t = track_of({.id = "t", .title = "Song", .artist = "Artist", .duration_secs = 200});
  // The first two candidates are equal but for their ids, so the earlier must win. The third has
  // the best score but no title, and is passed over because it could not name a composition.
  const std::vector<AcoustIdCandidate> cands{
      {.id = "first", .title = "Other", .artist = "X", .score = 0.9},
      {.id = "second", .title = "Other", .artist = "X", .score = 0.9},
      {.id = "untitled", .score = 1.0},
  };
  auto pick = pick_acoustid_candidate(t, cands, settings);
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->id, "first");
  // A missing title and an empty one are both unusable, so even a score of 1.0 yields no pick.
  const std::vector<AcoustIdCandidate> untitled{{.id = "a", .score = 1.0}, {.id = "b", .title = "", .score = 1.0}};
  EXPECT_FALSE(pick_acoustid_candidate(t, untitled, settings));
  // 0.5 × 0.1 + 0 (far durations) + 0.1 × 0.5 + 0.05 × 0.3 stays below 0.45.
  const std::vector<AcoustIdCandidate> weak{{.duration = 900, .title = "Else", .artist = "X", .score = 0.1}};
  // The sum comes to 0.115, so the best candidate is dropped rather than returned with a low
  // score.
  EXPECT_FALSE(pick_acoustid_candidate(t, weak, settings));
}

class RecordTest : public music_id_test::LibraryTest {};

TEST_F(RecordTest, AnAcoustIdMatchWritesTheIdentityItsLinksAndTheMusicBrainzId) {
  add({.id = "t1",
       .title = "Song",
       .artist = "Artist",
       .duration_secs = 200,
       .fingerprint = "cp:1,2,3",
       .source_url = "https://youtu.be/x"});
  // This copy is taken before the match is recorded and does not change with it, so the
  // MusicBrainz id has to be read again from the library at the end.
  const Track t = *read("t1");
  const AcoustIdCandidate c{.duration = 201, .id = "mbid-1", .title = "Song", .artist = "Artist", .album = "LP", .score = 0.9};
  auto g = guard();
  auto r = record_acoustid_match(*g, t, c, music_id_test::test_settings());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_NEAR(r->confidence, 0.84, 1e-12);
  EXPECT_EQ(r->confidence_tier, IdentityConfidence::confirmed);
  // The recording figure is 0.98 of the overall one: 0.84 × 0.98 = 0.8232, still above 0.75 and so
  // confirmed.
  EXPECT_NEAR(r->recording_confidence, 0.8232, 1e-12);
  EXPECT_EQ(r->recording_tier, IdentityConfidence::confirmed);
  EXPECT_EQ(r->recording_id, "mbr_mbid-1");
  EXPECT_EQ(r->source, "acoustid");
  EXPECT_EQ(r->message, "Identificado: «Song» · Artist");

  auto row = get_track_identity(g->writer, "t1");
  // The outer value tells whether the query worked and the inner one whether a row exists; both
  // are needed before the row is read.
  ASSERT_TRUE(row && *row);
  // The hash covers the stored fingerprint text as a whole, its "cp:" prefix included.
  EXPECT_EQ((*row)->fingerprint_hash, stable_hash_hex("cp:1,2,3"));
  EXPECT_EQ((*row)->composition_id, composition_id_of("Song", "Artist"));
  auto mb = get_track_metadata_link(g->writer, "t1", "musicbrainz");
  ASSERT_TRUE(mb && *mb);
  EXPECT_EQ((*mb)->url, "https://musicbrainz.org/recording/mbid-1");
  auto rec_link = get_track_metadata_link(g->writer, "t1", "recording");
  ASSERT_TRUE(rec_link && *rec_link);
  // The recording link keeps the larger of e and r.
  EXPECT_NEAR((*rec_link)->confidence, 0.84, 1e-12);
  auto acoustid = get_track_metadata_link(g->writer, "t1", "acoustid");
  ASSERT_TRUE(acoustid && *acoustid);
  EXPECT_EQ((*acoustid)->external_id, "mbid-1");
  auto stored = get_track_by_id(*g, "t1");
  ASSERT_TRUE(stored && *stored);
  // The id is written to the track itself as well as to its links.
  EXPECT_EQ((*stored)->musicbrainz_id, "mbid-1");
}

TEST_F(RecordTest, CoversAndLowConfidence) {
  add({.id = "t1", .title = "Yesterday", .artist = "Singer"});
  add({.id = "t2", .title = "Other"});
  const Track t = *read("t1");
  const Track t2 = *read("t2");
  auto g = guard();
  const auto settings = music_id_test::test_settings();
  auto cover = record_identification(*g, t,
                                     IdentityProposal{.title = "Yesterday",
                                                      .artist = "The Beatles",
                                                      .is_cover = true,
                                                      .composition_confidence = 0.8,
                                                      .source = "local_library"},
                                     settings);
  ASSERT_TRUE(cover) << cover.error().to_string();
  // For this cover the recording gets 0.55 of the composition's confidence: 0.8 × 0.55 = 0.44,
  // just under the 0.45 limit. So the song is confirmed while the recording stays unknown.
  EXPECT_NEAR(cover->recording_confidence, 0.44, 1e-12);
  EXPECT_EQ(cover->recording_tier, IdentityConfidence::unknown);
  EXPECT_EQ(cover->composition_tier, IdentityConfidence::confirmed);
  // The recording carries the track's own artist, not the proposal's, which belongs to the
  // composition.
  EXPECT_EQ(cover->recording_artist, "Singer");
  EXPECT_EQ(cover->message, "Cover → «Yesterday» (The Beatles)");

  // A confidence of 0.44 is an ordinary outcome and not an error: the call succeeds, keeps the
  // proposal's source and explains itself in the message, but stores nothing. The checks below
  // therefore expect a query that works and finds no row.
  auto low = record_identification(
      *g, t2, IdentityProposal{.title = "X", .artist = "Y", .composition_confidence = 0.44, .source = "acoustid"}, settings);
  ASSERT_TRUE(low);
  EXPECT_EQ(low->source, "acoustid");
  EXPECT_EQ(low->message, "Confianza insuficiente");
  EXPECT_FALSE(low->composition_id);
  auto row = get_track_identity(g->writer, "t2");
  ASSERT_TRUE(row);
  EXPECT_FALSE(*row);
}

} // namespace
} // namespace vornix
