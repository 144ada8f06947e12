// The global search: the scoring of the built-in index, the groups and their limits, and the library's
// tracks on a real library file.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "vornix/db/database.hpp"
#include "vornix/db/search.hpp"
#include "vornix/db/track_listings.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/search/engine.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

// Returns a pointer into the given vector, or null when no hit has the id. The vector has to stay
// alive while the pointer is used, which is why the tests keep their results in a variable.
const GlobalSearchHit* find_hit(const std::vector<GlobalSearchHit>& hits, std::string_view id) {
  auto it = std::ranges::find(hits, id, &GlobalSearchHit::id);
  return it == hits.end() ? nullptr : &*it;
}

// The default of 20 is more than the 14 commands but less than the 23 settings of the index, so a
// very broad query can lose its weakest settings.
std::vector<GlobalSearchHit> search(std::string_view query, std::string_view lang = "es", std::uint64_t settings = 20,
                                    std::uint64_t commands = 20) {
  return search_static_index(static_search_index(), query, lang, settings, commands);
}

// Expects exact scores. An entry keeps only its best source, so each row shows which one wins for
// that query.
TEST(GlobalSearchIndex, ScoresOfTheSources) {
  struct Case {
    std::string query;
    std::string lang;
    std::string id;
    std::int64_t score;
  };
  const Case cases[] = {
      {"eq", "en", "eq", 950},                    // the English label begins with the query
      {"eq", "es", "eq", 900},                    // "Ecualizador" does not, the keyword "eq" is a word
      {"EQ", "es", "eq", 900},                    // words are lower-cased
      {"ualiz", "en", "eq", 820},                 // inside the label, no word begins with it
      {"nav", "es", "nav-general", 900},          // ids are words
      {"bit perfect", "es", "nav-fidelity", 900}, // "bit" begins the keyword "bit perfect"
      {"→", "es", "eq", 900},                     // the arrow is a word of three bytes
      {"now playing", "en", "nowPlayingImmersive", 900},
      {"Ajustes", "es", "nav-settings", 950},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " / " + c.lang + " / " + c.id);
    const auto hits = search(c.query, c.lang);
    const auto* hit = find_hit(hits, c.id);
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(hit->score, c.score);
  }
}

// Indexing a word for one entry must not displace another that holds the same word.
TEST(GlobalSearchIndex, SharedKeywordsReachEveryEntry) {
  struct Case {
    std::string word;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"optimizar", {"max-quality", "optimize"}},
      {"party", {"party", "nav-connectivity"}},
      {"privado", {"vault", "incognitoToggle"}},
      {"cpu", {"monitor", "health"}},
      {"ram", {"monitor", "health"}},
      {"rendimiento", {"optimize", "nav-engine"}},
      {"performance", {"optimize", "nav-engine"}},
      {"gaming", {"game-mode", "gameModeToggle"}},
      {"estudio", {"focus", "scenarios"}},
      {"cola", {"nav-playback", "nowPlayingFlow"}},
      {"ajustes", {"nav-settings", "openSettings"}},
      {"settings", {"nav-settings", "openSettings"}},
      {"configuración", {"nav-settings", "openSettings"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    const auto hits = search(c.word);
    for (const auto& id : c.ids) {
      SCOPED_TRACE(id);
      const auto* hit = find_hit(hits, id);
      ASSERT_NE(hit, nullptr);
      // Not an exact 900, because some labels begin with the word: "optimizar" gives "Optimizar
      // calidad" 950 and "Vornix Optimize" 900.
      EXPECT_GE(hit->score, 900);
    }
  }
}

TEST(GlobalSearchIndex, WordsAreWholeUpToTheirPunctuation) {
  // "ajustes," is no prefix of a word, and no text holds the comma.
  const auto hits = search("ajustes,");
  // The fuzzy match finds nothing either, since every character of the query needs its place in
  // the text, the comma included.
  EXPECT_EQ(find_hit(hits, "nav-settings"), nullptr);
  EXPECT_EQ(find_hit(hits, "openSettings"), nullptr);
  // One matching word is enough; a word without a path in the trie adds nothing.
  const auto two = search("zzzz cpu");
  ASSERT_NE(find_hit(two, "monitor"), nullptr);
  // Exactly 900 shows that the word pass alone found it; the whole query "zzzz cpu" occurs in no
  // text.
  EXPECT_EQ(find_hit(two, "monitor")->score, 900);
}

// The five entries are reached through words such as "ayuda", "apariencia", "audiófilo",
// "anterior" and "ajustes".
TEST(GlobalSearchIndex, OneLetterWalksToItsChild) {
  // "a" is not indexed, but every entry with a word beginning with "a" is collected.
  for (const std::string id : {"support", "nav-visual", "nav-fidelity", "previousTrack", "nav-settings"}) {
    SCOPED_TRACE(id);
    const auto hits = search("a");
    const auto* hit = find_hit(hits, id);
    ASSERT_NE(hit, nullptr);
    // Labels that begin with the letter, such as "Ajustes", score 950, so only the lower bound is
    // common to them.
    EXPECT_GE(hit->score, 900);
  }
}

TEST(GlobalSearchIndex, GroupsAndLimits) {
  const auto hits = search("next", "en", 20, 20); // the setting max-quality by its hint's letters, then nextTrack 950
  // Settings first, then commands, whatever their scores; each group best first.
  auto first_command = std::ranges::find(hits, SearchHitKind::Command, &GlobalSearchHit::kind);
  ASSERT_NE(first_command, hits.end());
  // At least one setting has to come before the first command, or the step back to (first_command
  // - 1) below would leave the list.
  ASSERT_NE(first_command, hits.begin());
  for (auto it = hits.begin(); it != hits.end(); ++it) {
    SCOPED_TRACE(it->id);
    EXPECT_EQ(it->kind, it < first_command ? SearchHitKind::Setting : SearchHitKind::Command);
    EXPECT_EQ(it->section.has_value(), it->kind == SearchHitKind::Setting);
    EXPECT_TRUE(it->subtitle.has_value());
    EXPECT_FALSE(it->track.has_value());
    // Scores are compared only between neighbours of one kind, since they may rise again where the
    // commands start.
    if (it + 1 != hits.end() && (it + 1)->kind == it->kind) {
      EXPECT_GE(it->score, (it + 1)->score);
    }
  }
  EXPECT_GT(first_command->score, (first_command - 1)->score) << "a command outscoring the last setting still follows it";

  // "inc" reaches several settings; with a limit of one only the best stays, the commands are kept apart.
  const auto many = search("inc", "en", 20, 20);
  // The limit below proves something only if the query reaches more than one setting without it.
  ASSERT_GT(std::ranges::count(many, SearchHitKind::Setting, &GlobalSearchHit::kind), 1);
  const auto one = search("inc", "en", 1, 20);
  EXPECT_EQ(std::ranges::count(one, SearchHitKind::Setting, &GlobalSearchHit::kind), 1);
  // Settings lead the list, so its front is the best setting in both answers.
  EXPECT_EQ(one.front().id, many.front().id);
  EXPECT_EQ(std::ranges::count(one, SearchHitKind::Command, &GlobalSearchHit::kind),
            std::ranges::count(many, SearchHitKind::Command, &GlobalSearchHit::kind));
}

TEST(GlobalSearchIndex, LanguageOfTitlesAndSubtitles) {
  const auto es = search("eq", "es");
  const auto en = search("eq", "en");
  // The language code is compared exactly, so capital "EN" falls back to Spanish.
  const auto other = search("eq", "EN");
  ASSERT_NE(find_hit(es, "eq"), nullptr);
  EXPECT_EQ(find_hit(es, "eq")->title, "Ecualizador");
  EXPECT_EQ(find_hit(es, "eq")->subtitle, "Audiófilo → EQ");
  EXPECT_EQ(find_hit(en, "eq")->title, "Equalizer");
  EXPECT_EQ(find_hit(en, "eq")->subtitle, "Audiophile → EQ");
  EXPECT_EQ(find_hit(en, "eq")->section, "fidelity");
  EXPECT_EQ(find_hit(other, "eq")->title, "Ecualizador");
}

// Each test gets its own directory and a fresh database file, so no tracks carry over from one
// test to the next.
class GlobalSearchLibrary : public ::testing::Test {
protected:
  void SetUp() override {
    auto opened = open_database(dir_ / "vornix.db");
    // A fatal failure in SetUp keeps the test body from running, so the bodies can use db_ without
    // checking it.
    ASSERT_TRUE(opened) << opened.error().to_string();
    db_.emplace(std::move(*opened));
  }
  // Fills in just the fields that these tests need. The path is derived from the id, so tracks
  // with different ids also have different paths.
  void store(std::string id, std::string title, std::string artist, std::string album) {
    Track t;
    t.id = std::move(id);
    t.title = std::move(title);
    // Artist and album are interned through the same database that stores the track.
    t.artist = db_->interner.intern(artist);
    t.album = db_->interner.intern(album);
    t.file_path = "/music/" + t.id + ".flac";
    t.created_at = "2024-01-01T00:00:00+00:00";
    t.duration_secs = 200;
    ASSERT_TRUE(upsert_track(*db_, t));
  }
  // Declared before the database so that it is destroyed after it: the file is closed before its
  // directory goes.
  testing::TempDir dir_;
  std::optional<Database> db_;
};

TEST_F(GlobalSearchLibrary, BlankQueryFindsNothing) {
  // The last query mixes a tab, a no-break space and a plain space, so trimming has to know more
  // than ASCII white space.
  for (const std::string query : {"", "   ", "\t\u00a0 "}) {
    auto r = global_search(*db_, query, "es", 4, 4, 6);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->results.empty());
    // Exactly 0, because the early return comes before any time is measured.
    EXPECT_EQ(r->elapsed_ms, 0u);
  }
}

// Each query is spelled just like the stored name, with a slash, hyphen, exclamation mark or
// apostrophe inside the word.
TEST_F(GlobalSearchLibrary, NamesWithPunctuationInsideAreFoundAsWritten) {
  store("acdc", "Thunderstruck", "AC/DC", "The Razors Edge");
  store("blink", "Dammit", "blink-182", "Dude Ranch");
  store("pink", "Try", "P!nk", "The Truth About Love");
  store("dont", "Don't Speak", "No Doubt", "Tragic Kingdom");
  struct Case {
    std::string_view query;
    std::string_view id;
  };
  for (const Case c : {Case{"AC/DC", "acdc"}, Case{"blink-182", "blink"}, Case{"P!nk", "pink"}, Case{"Don't", "dont"}}) {
    SCOPED_TRACE(std::string(c.query));
    auto r = global_search(*db_, c.query, "es", 4, 4, 6);
    ASSERT_TRUE(r);
    // The kind is checked along with the id, so a hit from the built-in index can't satisfy the
    // test.
    EXPECT_TRUE(std::ranges::any_of(r->results,
                                    [&](const GlobalSearchHit& h) { return h.kind == SearchHitKind::Track && h.id == c.id; }));
  }
}

// Three tracks match by title, so their scores should run 400, 399, 398 in the order of the
// answer.
TEST_F(GlobalSearchLibrary, TracksFollowTheIndexScoredByPlace) {
  store("t1", "Vocal Line", "Ana", "Uno");
  store("t2", "Vocal Two", "Bea", "Dos");
  store("t3", "Vocal Three", "Cris", "Tres");
  auto r = global_search(*db_, "vocal", "es", 4, 4, 6);
  ASSERT_TRUE(r);
  auto first_track = std::ranges::find(r->results, SearchHitKind::Track, &GlobalSearchHit::kind);
  ASSERT_NE(first_track, r->results.begin()); // the setting "eq" has the keyword "vocal"
  // The tracks form the tail of the list, so the distance to the end is their number.
  ASSERT_EQ(r->results.end() - first_track, 3);
  std::int64_t score = 400;
  for (auto it = first_track; it != r->results.end(); ++it) {
    SCOPED_TRACE(it->id);
    EXPECT_EQ(it->kind, SearchHitKind::Track);
    EXPECT_EQ(it->score, score--);
    ASSERT_TRUE(it->track);
    EXPECT_EQ(it->title, it->track->title);
    EXPECT_EQ(it->subtitle, it->track->artist.str() + " · " + it->track->album.str());
    EXPECT_FALSE(it->section);
  }
  // The track limit cuts the tracks alone; the other two limits are unchanged.
  auto limited = global_search(*db_, "vocal", "es", 4, 4, 2);
  EXPECT_EQ(std::ranges::count(limited->results, SearchHitKind::Track, &GlobalSearchHit::kind), 2);
}

// The track hits are the paged search's first page in its order, for broad, narrow, substring and wordless
// queries alike.
TEST_F(GlobalSearchLibrary, TrackHitsAreThePagedSearchsFirstPage) {
  // Sixty generated tracks give the broad queries more matches to choose from than the handful
  // stored by name.
  ASSERT_TRUE(seed_synthetic_tracks(*db_, "s", 60));
  store("x1", "Luna Roja", "Sol", "Uno");
  store("x2", "Second", "Luna", "Dos");
  store("x3", "Zebra", "Ana", "Tres");
  // The padded "  Track  " goes untrimmed to the paged search but is trimmed by global_search, so
  // both have to treat it alike.
  for (const std::string query : {"track 1", "track", "artist 4", "luna", "ecund", "ebra", "no such words", "!!!", "  Track  "}) {
    SCOPED_TRACE(query);
    // The limits cover a single hit, a usual short list and a long one.
    for (const std::uint64_t limit : {1u, 6u, 40u}) {
      auto r = global_search(*db_, query, "es", 4, 4, limit);
      auto page = search_library_tracks(*db_, query, 0, limit);
      ASSERT_TRUE(r && page);
      std::vector<std::string> got, want;
      for (const auto& hit : r->results)
        if (hit.kind == SearchHitKind::Track) got.push_back(hit.id);
      for (const auto& t : page->tracks) want.push_back(t.id);
      // Compares the ids in sequence, so a different order fails just like a different set.
      EXPECT_EQ(got, want);
      // Two equal answers could both be wrong here, so the query without a word is also checked to
      // find no tracks.
      if (query == "!!!") {
        EXPECT_TRUE(got.empty());
      }
    }
  }
}

TEST_F(GlobalSearchLibrary, FailedLibrarySearchKeepsTheIndexHits) {
  store("t1", "Vocal Line", "Ana", "Uno");
  // Takes away the full-text table and renames the track table, so the library search has nothing
  // to read and must fail.
  ASSERT_TRUE(db_->writer.execute_batch("DROP TABLE tracks_fts; ALTER TABLE tracks RENAME TO tracks_gone;"));
  auto r = global_search(*db_, "vocal", "es", 4, 4, 6);
  // The call as a whole still succeeds: the failure costs the answer its tracks and nothing else.
  ASSERT_TRUE(r);
  EXPECT_NE(find_hit(r->results, "eq"), nullptr);
  EXPECT_EQ(std::ranges::count(r->results, SearchHitKind::Track, &GlobalSearchHit::kind), 0);
}

} // namespace
} // namespace vornix
