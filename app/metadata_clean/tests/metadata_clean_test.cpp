/*
 * Checks the metadata cleaner at two levels: its text functions alone, then whole batch runs over
 * a real database in a temporary folder. The fixture's helpers write tracks and read them back
 * through the same shared database that the batch run locks. Neither helper keeps the lock after
 * returning, so a batch run can follow directly. Expected counts are compared along with the
 * stored rows.
 */
#include "vornix/metadata_clean/metadata_clean.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "vornix/db/database.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

// Each row applies strip, then optional casing. "(Official Video)" survives the strip, and casing
// lowers the word that begins with a bracket, giving "(official Video)"; the next row shows that
// form being stripped.
TEST(MetadataClean, TextsAsOneRunLeavesThem) {
  struct Case {
    std::string_view stored;
    bool title_case;
    std::string_view cleaned; // what one run writes; empty: nothing written
  };
  const Case cases[] = {
      {"Song [Official Video]", true, "Song"},
      {"Song (official video)", true, "Song"},
      {"Song (Official Video)", true, "Song (official Video)"},
      {"Song (official Video)", true, "Song"}, // the second run
      {"Song (lyrical version)", true, "Song"},
      {"[Official Video]", true, ""},
      {"  Song  ", true, "Song"},
      {"Song   Title", false, "Song  Title"},
      {"Song   Title", true, "Song Title"},
      {"ACDC", true, "Acdc"},
      {"dON'T stop", true, "Don't Stop"},
      {"Song (HD)", true, "Song (hd)"}, // upper-case words are no remark; casing still applies
      {"Song (4k) [x] (live)", false, "Song  (live)"},
      {"Song [unclosed", false, ""},
      {"ßtraße élan", true, "SStraße Élan"},         // full upper-case mapping of the first character
      {"Song\u00a0\u2003title", true, "Song Title"}, // Unicode white space separates words
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    std::string out = clean_metadata_text(c.stored);
    if (c.title_case && !out.empty()) out = title_case_words(out);
    // An unchanged text is folded into the empty string, so an empty third column stands both for
    // "left as it was" and for "nothing remained". "[Official Video]" is the second kind, and
    // casing is skipped for it.
    EXPECT_EQ(out == c.stored ? std::string() : out, c.cleaned);
  }
  EXPECT_EQ(title_case_words(" \t "), "");
}

class BatchClean : public ::testing::Test {
protected:
  testing::TempDir dir;
  // Declared after dir because members are built in order and the database file lies inside that
  // folder. Destruction runs in reverse, so this handle goes before the folder does.
  SharedDatabase db = [this] {
    auto opened = open_database(dir / "vornix.db");
    EXPECT_TRUE(opened) << opened.error().to_string();
    return share_database(std::move(*opened));
  }();

  void add(std::string id, std::string title, std::string artist, std::string album = "B") {
    Track t;
    t.id = std::move(id);
    t.title = std::move(title);
    t.artist = std::move(artist);
    t.album = std::move(album);
    t.file_path = "/music/" + t.id + ".mp3";
    t.created_at = "2024-01-01T00:00:00Z";
    auto locked = db->lock();
    ASSERT_TRUE(locked);
    ASSERT_TRUE(upsert_track(**locked, t));
  }
  std::pair<std::string, std::string> stored(const std::string& id) {
    auto locked = db->lock();
    auto t = get_track_by_id(**locked, id);
    EXPECT_TRUE(t && *t);
    return {(*t)->title, (*t)->artist.str()};
  }
};

// t1 changes in title and artist yet counts as one track. t2 would be left without a title, so it
// keeps the old one. t4 has text that would change, but its album is "TikTok".
TEST_F(BatchClean, WritesOnlyWhatChangesAndLeavesTikTokAlone) {
  add("t1", "Song [Official Video]", "ACDC");
  add("t2", "[Official Video]", "Queen");
  add("t3", "Already Clean", "Band");
  add("t4", "clip (official video)", "ACDC", "TikTok");
  auto counts = batch_clean_metadata(*db, true);
  ASSERT_TRUE(counts) << counts.error().to_string();
  EXPECT_EQ(json::to_text(*counts), R"({"tracksUpdated":1,"titlesCleaned":1,"artistsCleaned":1})");
  EXPECT_EQ(stored("t1"), (std::pair<std::string, std::string>{"Song", "Acdc"}));
  EXPECT_EQ(stored("t2").first, "[Official Video]");
  EXPECT_EQ(stored("t4"), (std::pair<std::string, std::string>{"clip (official video)", "ACDC"}));

  // Title casing off and nothing to strip: nothing written.
  add("t5", "lower case", "someone");
  EXPECT_EQ(*batch_clean_metadata(*db, false), MetadataCleanCounts{});
  EXPECT_EQ(stored("t5").first, "lower case");

  // The guard is destroyed while the exception unwinds, which poisons the lock. This step stands
  // last because the next batch run gets an error instead of the database.
  try {
    auto held = db->lock();
    throw std::runtime_error("failed while holding the lock");
  } catch (const std::runtime_error&) {
  }
  const auto poisoned = batch_clean_metadata(*db, true);
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().to_string(), "poisoned lock: another task failed inside");
}

// A whole library is cleaned in short turns: between two the library is free, so a page waits for one turn at most.
TEST_F(BatchClean, TheLibraryIsFreeBetweenTurns) {
  // Two full turns and a rest of 50 make three turns, hence two gaps between them.
  const int n = static_cast<int>(2 * kTracksPerCleanTurn + 50);
  for (int i = 0; i < n; ++i) add("t" + std::to_string(1000 + i), "Song [Official Video] " + std::to_string(i), "band");
  int between = 0;
  int free = 0;
  const CleanTurns turns{.between_turns = [&] {
    ++between;
    // try_lock reports a held lock instead of waiting for it. The guard it returns is a temporary,
    // gone before the next turn needs the lock.
    if (db->try_lock()) ++free;
  }};
  auto counts = batch_clean_metadata(*db, true, turns);
  ASSERT_TRUE(counts) << counts.error().to_string();
  EXPECT_EQ(between, 2);
  EXPECT_EQ(free, between) << "the lock is released between turns";
  EXPECT_EQ(counts->tracks_updated, static_cast<std::uint64_t>(n));
  EXPECT_EQ(counts->titles_cleaned, static_cast<std::uint64_t>(n));
  EXPECT_EQ(counts->artists_cleaned, static_cast<std::uint64_t>(n));
  EXPECT_EQ(stored("t1000"), (std::pair<std::string, std::string>{"Song 0", "Band"}));
  // Ids start at 1000, so the last is 1000 + (n - 1) = 999 + n.
  EXPECT_EQ(stored("t" + std::to_string(999 + n)).first, "Song " + std::to_string(n - 1));
}

} // namespace
} // namespace vornix
