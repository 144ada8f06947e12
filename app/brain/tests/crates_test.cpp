/*
 * Runs the smart-crate passes against a real library and brain, then reads the crates back by id.
 * Time is passed in as an argument, so the tests step hours ahead without waiting. They cover when
 * the full pass may run again, how many tracks a suggestion needs, and what happens to a crate the
 * user has kept.
 */
#include <gtest/gtest.h>

#include "brain_fixture.hpp"
#include "vornix/brain/crates.hpp"
#include "vornix/brain/store.hpp"
#include "vornix/db/crates_store.hpp"
#include "vornix/profiles/cross_db_journal.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;

class AutoCrates : public testing::BrainLibrary {
protected:
  std::vector<SmartCrate> suggestions() {
    auto db = lock_db(state->db);
    return *list_suggested_smart_crates(**db, 10);
  }
  // The lock lasts only for this call, so no test still holds it when a pass is handed the same
  // state->db.
  std::optional<SmartCrate> crate(std::string_view id) {
    auto db = lock_db(state->db);
    return *get_smart_crate(**db, id);
  }
  // n tagged, measured tracks that match the endurance template.
  void add_endurance_tracks(int n) {
    for (int i = 0; i < n; ++i) {
      Track t = add_track("e" + std::to_string(i), "A", std::string("Rock"));
      t.bpm = 100;
      t.replaygain_lufs = -15;
      t.semantic_tags = std::vector<std::string>{"work"};
      put(t);
    }
  }
  // One instant per test, so offsets such as five and seven hours are exact.
  const SysTime now = std::chrono::system_clock::now();
};

// The time stamp is written even though nothing was generated, so an empty library also counts as
// a finished pass.
TEST_F(AutoCrates, EmptyLibraryStampsThePassAndWritesNothing) {
  auto r = run_auto_crates_pass(state->db, brain, dir.path(), now);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->generated, 0u);
  EXPECT_TRUE(suggestions().empty());
  EXPECT_TRUE(get_brain_meta(brain, kAutoCratesLastPassKey)->has_value());
  EXPECT_FALSE(fs::exists(dir / "cross-db-journal.json"));
}

TEST_F(AutoCrates, EnduranceNeedsNoSignalAndASecondPassWithinSixHoursOnlyRefreshesHygiene) {
  add_endurance_tracks(8);
  auto first = run_auto_crates_pass(state->db, brain, dir.path(), now);
  ASSERT_TRUE(first) << first.error().to_string();
  auto endurance = crate("suggested:endurance");
  ASSERT_TRUE(endurance);
  EXPECT_TRUE(endurance->suggested);
  EXPECT_EQ(endurance->template_id, std::optional<std::string>("endurance"));
  EXPECT_EQ(endurance->position, -1);
  const auto stamp = *get_brain_meta(brain, kAutoCratesLastPassKey);

  // The tracks are gone from the template's range, but the pass is recent: the suggestion stays.
  for (int i = 0; i < 8; ++i) {
    Track t = add_track("e" + std::to_string(i), "A", std::string("Rock"));
    t.bpm = 200;
    put(t);
  }
  // Five hours is inside the six-hour limit: the crate survives although its tracks now have a bpm
  // of 200, and the stamp keeps its first value.
  auto second = run_auto_crates_pass(state->db, brain, dir.path(), now + std::chrono::hours(5));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->skipped_empty, 0u);
  EXPECT_TRUE(crate("suggested:endurance"));
  EXPECT_EQ(*get_brain_meta(brain, kAutoCratesLastPassKey), stamp);

  // Seven hours after the first pass the templates are evaluated again, and the suggestion that no
  // longer matches is removed.
  auto later = run_auto_crates_pass(state->db, brain, dir.path(), now + std::chrono::hours(7));
  ASSERT_TRUE(later);
  EXPECT_FALSE(crate("suggested:endurance"));
}

// Four tracks give no crate and the fifth does. The tracks come from add_track, which sets no
// loudness, and the suggestion expires 604800 seconds, or seven days, after its update.
TEST_F(AutoCrates, HygieneNeedsFiveTracksAndWritesUtcTimes) {
  for (int i = 0; i < 4; ++i) add_track("h" + std::to_string(i));
  ASSERT_TRUE(run_hygiene_only(state->db, brain, dir.path(), now));
  EXPECT_FALSE(crate("suggested:hygiene_replaygain"));
  add_track("h4");
  auto r = run_hygiene_only(state->db, brain, dir.path(), now);
  ASSERT_TRUE(r);
  auto rg = crate("suggested:hygiene_replaygain");
  ASSERT_TRUE(rg);
  EXPECT_TRUE(rg->expires_at->ends_with("+00:00"));
  EXPECT_EQ(parse_rfc3339(*rg->expires_at).value() - parse_rfc3339(rg->updated_at).value(), std::chrono::seconds(604800));
  // No often-skipped tracks: the skips template matches nothing.
  EXPECT_FALSE(crate("suggested:hygiene_skips"));
  EXPECT_FALSE(fs::exists(dir / "cross-db-journal.json"));
}

TEST_F(AutoCrates, AKeptCrateIsNeverTurnedBackIntoASuggestion) {
  for (int i = 0; i < 5; ++i) add_track("h" + std::to_string(i));
  ASSERT_TRUE(run_hygiene_only(state->db, brain, dir.path(), now));
  {
    // Accepting runs in its own scope so that the lock is released before the next pass.
    auto db = lock_db(state->db);
    ASSERT_TRUE(*accept_suggested_smart_crate(**db, "suggested:hygiene_replaygain"));
  }
  auto r = run_hygiene_only(state->db, brain, dir.path(), now + std::chrono::hours(1));
  ASSERT_TRUE(r) << r.error().to_string();
  auto kept = crate("suggested:hygiene_replaygain");
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->suggested);
  // Accepting also clears the expiry, and the later pass must not set it again.
  EXPECT_FALSE(kept->expires_at);
  // Fewer tracks later: the kept crate still stays.
  {
    auto db = lock_db(state->db);
    // All five tracks go, so the template matches nothing, which would end a suggestion but not a
    // kept crate.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(delete_track(**db, "h" + std::to_string(i)));
  }
  ASSERT_TRUE(run_hygiene_only(state->db, brain, dir.path(), now + std::chrono::hours(2)));
  EXPECT_TRUE(crate("suggested:hygiene_replaygain"));
}

TEST_F(AutoCrates, HighSkipListLoadsOnlyWhenAFlagAsksForIt) {
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(record_early_skip(brain, "s", "k", "a", "b", 1));
  // No value means the list was not loaded, which differs from a loaded but empty list.
  EXPECT_FALSE(load_high_skip_track_ids(dir.path(), false, false));
  EXPECT_EQ(load_high_skip_track_ids(dir.path(), true, false), std::optional(std::vector<std::string>{"s"}));
  EXPECT_EQ(load_high_skip_track_ids(dir.path(), false, true), std::optional(std::vector<std::string>{"s"}));
}

} // namespace
} // namespace vornix
