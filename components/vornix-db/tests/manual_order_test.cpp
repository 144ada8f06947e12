/*
 * Checks how a hand-made track order is merged, stored per section and applied to a list. A
 * reorder builds a base order, puts the requested ids into it and writes the result as rows of
 * user_sort_order, with positions 1000 apart. The merge is tested alone first; the later tests
 * read the rows back as text such as "A@1000,B@2000", which shows both order and spacing.
 */
#include <gtest/gtest.h>

#include "history_fixture.hpp"
#include "vornix/db/manual_order_store.hpp"
#include "vornix/db/track.hpp"

namespace vornix::stores_test {
namespace {

using Ids = std::vector<std::string>;

// The base positions held by requested ids are the slots; they are refilled from left to right
// with the request, and every other id stays where it is.
TEST(ManualOrderMerge, FillsRequestedSlotsInRequestedOrder) {
  struct Case {
    std::string_view name;
    Ids base, requested, expected;
  };
  // In the second case A and C hold the slots, the first and third places. X and C fill them,
  // which leaves A without a slot, so it goes to the end: X, B, C, D, A.
  const Case cases[] = {
      {"two slots swap", {"A", "B", "C", "D", "E"}, {"D", "B"}, {"A", "D", "C", "B", "E"}},
      {"id outside the base goes first slot, leftover to the end", {"A", "B", "C", "D"}, {"X", "C", "A"},
       {"X", "B", "C", "D", "A"}},
      {"empty base keeps the request", {}, {"B", "A"}, {"B", "A"}},
      {"nothing requested from the base", {"A", "B"}, {"Z"}, {"A", "B", "Z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(merge_reordered_ids(c.base, c.requested), c.expected);
  }
}

class ManualOrder : public StoreTest {
protected:
  // A, B, C, D with A the newest, so the default library order is A, B, C, D.
  void add_abcd() {
    add_track({.id = "A", .title = "a", .created_at = "2024-01-04T00:00:00+00:00"});
    add_track({.id = "B", .title = "b", .created_at = "2024-01-03T00:00:00+00:00"});
    add_track({.id = "C", .title = "c", .created_at = "2024-01-02T00:00:00+00:00"});
    add_track({.id = "D", .title = "d", .created_at = "2024-01-01T00:00:00+00:00"});
  }
  // The inner select sorts before the rows are joined. The cast drops any decimal part, so a
  // position reads 1000 and not 1000.0. An empty section still gives one row, with NULL, which
  // becomes an empty string.
  std::string section_rows(std::string_view section) {
    auto st = db().writer.prepare(
        "SELECT group_concat(track_id || '@' || CAST(position AS INTEGER), ',') FROM "
        "(SELECT track_id, position FROM user_sort_order WHERE section_id = ?1 ORDER BY position)");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->bind_all(section));
    auto row = st->step();
    EXPECT_TRUE(row && *row);
    return st->lenient_text(0).value_or("");
  }
};

TEST_F(ManualOrder, PlaylistSectionTakesTheRequestedList) {
  add_abcd();
  // D exists but is not requested and does not appear: a playlist section is not filled up with
  // the other tracks, as the library section is.
  ASSERT_TRUE(reorder_section_tracks(db(), "P", {"B", "A", "C"}));
  EXPECT_EQ(section_rows("P"), "B@1000,A@2000,C@3000");
  EXPECT_TRUE(section_has_manual_order(db(), "P").value());
  EXPECT_FALSE(section_has_manual_order(db(), "Q").value());
}

TEST_F(ManualOrder, FirstLibraryReorderTurnsTheDefaultOrderIntoRows) {
  add_abcd();
  // No rows are stored yet, so the base is the default A, B, C, D. The slots of A and C take C and
  // A, and the untouched B and D get rows too.
  ASSERT_TRUE(reorder_section_tracks(db(), kLibrarySection, {"C", "A"}));
  EXPECT_EQ(section_rows(kLibrarySection), "C@1000,B@2000,A@3000,D@4000");
}

TEST_F(ManualOrder, LaterTracksJoinTheBaseOfALibraryReorder) {
  add_abcd();
  ASSERT_TRUE(replace_section_order(db(), kLibrarySection, {"B", "A"}));
  ASSERT_TRUE(reorder_section_tracks(db(), kLibrarySection, {"D", "B"}));
  // base B, A + the missing defaults C, D: the slots of B and D take D and B.
  EXPECT_EQ(section_rows(kLibrarySection), "D@1000,A@2000,C@3000,B@4000");
}

TEST_F(ManualOrder, RefusedRequestsLeaveTheStoredOrder) {
  add_abcd();
  // Replacing an order accepts ids that have no track, while reordering drops them first. That is
  // why gone2 is refused below although it is stored in this very section.
  ASSERT_TRUE(replace_section_order(db(), "P", {"gone1", "gone2"}));
  struct Case {
    std::string_view name;
    Ids requested;
    std::string_view message;
  };
  const Case cases[] = {
      {"empty", {}, "orden vacio"},
      {"duplicate", {"A", "A"}, "pistas duplicadas en el orden"},
      {"only deleted tracks", {"gone2", "ghost"}, "orden vacio tras filtrar pistas inexistentes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = reorder_section_tracks(db(), "P", c.requested);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(section_rows("P"), "gone1@1000,gone2@2000");
  }
}

TEST_F(ManualOrder, ReplaceRollsBackOnARepeatedId) {
  add_abcd();
  ASSERT_TRUE(replace_section_order(db(), "P", {"A", "B"}));
  // The repeated id fails the whole write: A and B keep their positions and the first C leaves no
  // row.
  EXPECT_FALSE(replace_section_order(db(), "P", {"C", "C"}));
  EXPECT_EQ(section_rows("P"), "A@1000,B@2000");
}

TEST_F(ManualOrder, RecentSectionSkipsRunningIngestOnlyInTheAppendedDefaults) {
  add_abcd();
  exec("INSERT INTO ingest_jobs (id, url, status, stage, created_at, track_id) VALUES "
       "('j1', 'https://x/1', 'running', 'downloading', '2024-01-01', 'B'), "
       "('j2', 'https://x/2', 'running', 'downloading', '2024-01-01', 'C')");
  // C is requested, B is neither stored nor requested: only B stays out.
  ASSERT_TRUE(reorder_section_tracks(db(), kRecentSection, {"D", "C"}));
  EXPECT_EQ(section_rows(kRecentSection), "A@1000,D@2000,C@3000");

  // Reading filters again: C has a stored position but is left out while its job runs.
  auto recent = recent_tracks_in_manual_order(db(), 10);
  ASSERT_TRUE(recent) << recent.error().to_string();
  Ids ids;
  for (const auto& t : *recent) ids.push_back(t.id);
  EXPECT_EQ(ids, (Ids{"A", "D"})); // C's job is running
}

TEST_F(ManualOrder, NewTracksGoOnTopOfAnExistingLibraryOrder) {
  add_abcd();
  ASSERT_TRUE(place_new_track_in_library_order(db(), "A"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_sort_order"), 0); // no order yet: nothing written

  ASSERT_TRUE(replace_section_order(db(), kLibrarySection, {"A", "B"}));
  // A new track goes 1000 below the lowest position, so C gets 0 and D gets -1000. Positions may
  // be zero or negative, and the existing rows need no renumbering.
  ASSERT_TRUE(place_new_track_in_library_order(db(), "C"));
  ASSERT_TRUE(place_new_track_in_library_order(db(), "D"));
  ASSERT_TRUE(place_new_track_in_library_order(db(), "A")); // already placed: keeps 1000
  EXPECT_EQ(section_rows(kLibrarySection), "D@-1000,C@0,A@1000,B@2000");
}

TEST_F(ManualOrder, ApplySortsPlacedByPositionThenTheRestByTitle) {
  ASSERT_TRUE(replace_section_order(db(), "S", {"T3", "T1"}));
  auto make = [](std::string id, std::string title) {
    Track t;
    t.id = std::move(id);
    t.title = std::move(title);
    return t;
  };
  // The titles of the placed T3 and T1 do not matter. The unplaced ones follow by title, T4 ("a")
  // before T2 ("b"), against their order in the input.
  std::vector<Track> tracks{make("T1", "z"), make("T2", "b"), make("T3", "y"), make("T4", "a")};
  auto sorted = apply_manual_order(db(), "S", tracks);
  ASSERT_TRUE(sorted);
  Ids ids;
  for (const auto& t : *sorted) ids.push_back(t.id);
  EXPECT_EQ(ids, (Ids{"T3", "T1", "T4", "T2"}));

  // A section without rows returns the list in the order it came, not sorted by title.
  auto unchanged = apply_manual_order(db(), "none", tracks);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->front().id, "T1");
}

} // namespace
} // namespace vornix::stores_test
