/*
 * Checks how match_local_library finds another track with a similar fingerprint, here called the
 * witness, and what it takes over from it. Fingerprints are built with an exact number of
 * differing bits, so similarity is known beforehand. A witness with a usable stored identity
 * passes that identity on; otherwise its tags are used, provided they are no placeholders. Every
 * test reaches the matcher through match(), which stores the track and hands over a copy carrying
 * the fingerprint.
 */
#include "vornix/music_id/local_match.hpp"

#include <gtest/gtest.h>

#include "music_id_fixture.hpp"
#include "vornix/analysis/chromaprint.hpp"
#include "vornix/db/identity_store.hpp"
#include "vornix/music_id/scoring.hpp"

namespace vornix {
namespace {

using music_id_test::TrackSeed;

constexpr std::uint32_t kWord = 0x12340000u;

// Ten words of kWord with `bits` of the later words flipped (the bucket stays the same).
std::string fingerprint_with_flips(int bits) {
  // Ten words make 320 bits, so each flipped bit costs 1/320 of similarity: 32 flips give 0.9 and
  // 33 give 0.896875.
  std::vector<std::uint32_t> words(10, kWord);
  // Flips start in word 1 and leave word 0 alone. Bit 0 goes to word 1, bit 31 is the last in that
  // word, and bit 32 opens word 2. At most 288 flips fit; more would index past the tenth word.
  for (int i = 0; i < bits; ++i) words[1 + i / 32] ^= 1u << (i % 32);
  return format_chromaprint_text(words);
}

class LocalMatchTest : public music_id_test::LibraryTest {
protected:
  // Confidence stays at 0.6 whatever the tier, so a test varies only the tier and the engine
  // version. The ids are fixed, and repeated calls write the same composition and recording again.
  void identify_as(const std::string& track_id, std::string tier, std::string engine = "1") {
    auto g = guard();
    ASSERT_TRUE(upsert_composition(g->writer, Composition{.id = "comp_w", .title = "Real Song", .artist_credit = "Real Artist"}));
    ASSERT_TRUE(upsert_recording(g->writer,
                                 Recording{.id = "rec_w", .composition_id = "comp_w", .artist = "Real Artist", .album = "LP"}));
    ASSERT_TRUE(upsert_track_identity_map(g->writer, TrackIdentity{.track_id = track_id,
                                                                   .recording_id = "rec_w",
                                                                   .composition_id = "comp_w",
                                                                   .confidence = 0.6,
                                                                   .confidence_tier = tier,
                                                                   .composition_confidence = 0.6,
                                                                   .composition_tier = tier,
                                                                   .recording_confidence = 0.5,
                                                                   .recording_tier = "probable",
                                                                   .engine_version = engine}));
  }
  Result<std::optional<IdentificationResult>> match(const TrackSeed& seed, const std::string& fp) {
    add(seed);
    Track t = *read(seed.id);
    // Only the copy in memory carries the fingerprint; the stored row stays without one. The guard
    // is taken after add and read, which each take and release their own.
    t.acoustic_fingerprint = fp;
    auto g = guard();
    return match_local_library(*g, t, fp, music_id_test::test_settings());
  }
};

TEST_F(LocalMatchTest, AWitnessWithATrustedIdentityIsInherited) {
  // The witness's tags differ from its identity on purpose. "Real Song" in the result can only
  // come from the stored composition, not from the tags.
  add({.id = "w", .title = "Whatever", .artist = "Someone", .duration_secs = 200, .fingerprint = fingerprint_with_flips(0)});
  identify_as("w", "probable");
  auto r = match({.id = "t", .title = "Track 01", .artist = "", .duration_secs = 200}, fingerprint_with_flips(0));
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->source, "local_identity");
  // Even identical fingerprints give 0.98 and not 1. The value replaces the witness's own 0.6,
  // which is why a "probable" witness leads to a "confirmed" result.
  EXPECT_DOUBLE_EQ((*r)->confidence, 0.98);
  EXPECT_EQ((*r)->confidence_tier, IdentityConfidence::confirmed);
  EXPECT_GE((*r)->recording_confidence, 0.833);
  EXPECT_EQ((*r)->composition_id, "comp_w");
  EXPECT_EQ((*r)->message, "«Real Song» · Real Artist");
  EXPECT_FALSE((*r)->from_cache);
  auto g = guard();
  // The match is also stored for the new track, with the hash of that track's fingerprint, the
  // value by which a stored row is later judged valid.
  auto row = get_track_identity(g->writer, "t");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->fingerprint_hash, stable_hash_hex(fingerprint_with_flips(0)));
  EXPECT_EQ((*row)->recording_id, "rec_w");
}

TEST_F(LocalMatchTest, AnUntrustedWitnessLendsItsTags) {
  // Either flaw alone is enough to pass over the stored identity: an "unknown" tier from the
  // current engine, or a "confirmed" one from another engine version.
  for (const auto& [tier, engine] : {std::pair{"unknown", "1"}, std::pair{"confirmed", "2"}}) {
    SCOPED_TRACE(std::string(tier) + " " + engine);
    const std::string prefix = std::string(tier) + engine;
    {
      auto g = guard();
      // Moves the previous round's witness out of reach, as it has the same fingerprint and could
      // answer in place of the new one.
      ASSERT_TRUE(g->writer.execute("UPDATE tracks SET acoustic_fingerprint = 'cp:1', fp_bucket = 0"));
    }
    add({.id = prefix + "w",
         .title = "Real Song",
         .artist = "Artist",
         .duration_secs = 0,
         .fingerprint = fingerprint_with_flips(0)});
    identify_as(prefix + "w", tier, engine);
    // Similarity 0.9 (32 of 320 bits), unknown durations, another title by the same artist.
    auto r = match({.id = prefix + "t", .title = "Mystery", .artist = "Artist", .duration_secs = 0}, fingerprint_with_flips(32));
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->source, "local_library");
    EXPECT_NEAR((*r)->confidence, 0.605, 1e-6);
    EXPECT_EQ((*r)->confidence_tier, IdentityConfidence::probable);
    // The recording is rated below the composition: 0.88 × 0.605 is about 0.532.
    EXPECT_NEAR((*r)->recording_confidence, 0.88 * (*r)->confidence, 1e-12);
    EXPECT_EQ((*r)->composition_title, "Real Song");
    EXPECT_EQ((*r)->composition_artist, "Artist");
    // The titles differ but the artist is the same, and that is not reported as a cover.
    EXPECT_FALSE((*r)->is_cover);
  }
}

TEST_F(LocalMatchTest, ThresholdOrderAndWhatIsNeverCompared) {
  struct Case {
    std::string name;
    std::vector<TrackSeed> library;
    std::string fingerprint;
    std::optional<std::string> title; // the identified composition, none for no result
  };
  // The threshold is inclusive, and the best candidate is chosen before its tags are judged. In
  // the placeholder case "Good" has 5 flips, a similarity of 0.984375, and would pass on its own,
  // yet the exact match "Track 03" wins and yields nothing. Two equal "cp:" texts do not match
  // either, since they hold no words to compare.
  const std::vector<Case> cases{
      {"0.9 exactly is accepted",
       {{.id = "a", .title = "Ninety", .fingerprint = fingerprint_with_flips(32)}},
       fingerprint_with_flips(0),
       "Ninety"},
      {"just below is not",
       {{.id = "a", .title = "Below", .fingerprint = fingerprint_with_flips(33)}},
       fingerprint_with_flips(0),
       std::nullopt},
      {"an internal fingerprint is never compared",
       {{.id = "a", .title = "Internal", .fingerprint = "ac:0123456789abcdef"}},
       fingerprint_with_flips(0),
       std::nullopt},
      {"equal similarity: the first returned",
       {{.id = "a", .title = "First", .fingerprint = fingerprint_with_flips(1)},
        {.id = "b", .title = "Second", .fingerprint = fingerprint_with_flips(1)}},
       fingerprint_with_flips(0),
       "First"},
      {"a placeholder witness ends the search",
       {{.id = "a", .title = "Track 03", .fingerprint = fingerprint_with_flips(0)},
        {.id = "b", .title = "Good", .fingerprint = fingerprint_with_flips(5)}},
       fingerprint_with_flips(0),
       std::nullopt},
      {"an unreadable fingerprint", {{.id = "a", .title = "Any", .fingerprint = "cp:"}}, "cp:", std::nullopt},
      {"another bucket",
       {{.id = "a", .title = "Far", .fingerprint = music_id_test::cp_text(0x99990000u, 10)}},
       fingerprint_with_flips(0),
       std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prefix = "c" + std::to_string(n++) + "-";
    {
      // Each case its own library rows: earlier ones are moved to a bucket of their own.
      auto g = guard();
      ASSERT_TRUE(g->writer.execute("UPDATE tracks SET acoustic_fingerprint = 'cp:1', fp_bucket = 0"));
    }
    // Taken by value because the id and artist are changed. Giving the library and the queried
    // track one artist, with equal default durations, leaves fingerprint and title as what
    // decides.
    for (TrackSeed s : c.library) {
      s.id = prefix + s.id;
      s.artist = "Artist";
      add(s);
    }
    auto r = match({.id = prefix + "t", .title = "Unknown", .artist = "Artist"}, c.fingerprint);
    ASSERT_TRUE(r) << r.error().to_string();
    if (c.title) {
      ASSERT_TRUE(*r);
      EXPECT_EQ((*r)->composition_title, c.title);
    } else {
      // No match is a successful call with an empty optional, distinct from the error checked
      // above.
      EXPECT_FALSE(*r);
    }
  }
}

} // namespace
} // namespace vornix
