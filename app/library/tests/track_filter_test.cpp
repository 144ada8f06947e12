/*
 * Checks that the vault filter takes hidden tracks out of a list without changing its order, that
 * a failure gives an error in place of an unfiltered list, and how a stored quality row becomes a
 * record and its JSON. The filter tests share a library of six tracks, half by "Open" and half by
 * "Secret"; the record test needs no database.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "library_fixture.hpp"
#include "vornix/base/guarded.hpp"
#include "vornix/db/quality_store.hpp"
#include "vornix/library/track_filter.hpp"

namespace vornix::library_test {
namespace {

std::vector<std::string> ids_of(const std::vector<Track>& tracks) {
  std::vector<std::string> out;
  for (const auto& t : tracks) out.push_back(t.id);
  return out;
}

class TrackFilterTest : public LibraryFixture {
protected:
  void SetUp() override {
    // Comes first, as add() works on the library that the base fixture prepares.
    LibraryFixture::SetUp();
    for (int i = 0; i < 6; ++i) add(make_track(fmt::format("t{}", i), i % 2 == 0 ? "Open" : "Secret", "A", i));
  }
  std::vector<Track> given() {
    // Deliberately not library order, to see that the order given is kept.
    std::vector<Track> out;
    // Follows the same even and odd rule as SetUp, so ids and artists match the stored rows.
    // Without 5, 3 and 1, the "Secret" ones, the order left is t0, t2, t4.
    for (int i : {5, 0, 3, 2, 1, 4}) out.push_back(make_track(fmt::format("t{}", i), i % 2 == 0 ? "Open" : "Secret", "A", i));
    return out;
  }
};

TEST_F(TrackFilterTest, HidesWhatTheVaultHidesAndKeepsTheOrder) {
  auto all = filter_hidden_tracks(*state, given());
  ASSERT_TRUE(all) << all.error().to_string();
  EXPECT_EQ(ids_of(*all), (std::vector<std::string>{"t5", "t0", "t3", "t2", "t1", "t4"}));

  hide_artist("Secret");
  auto kept = filter_hidden_tracks(*state, given());
  ASSERT_TRUE(kept) << kept.error().to_string();
  EXPECT_EQ(ids_of(*kept), (std::vector<std::string>{"t0", "t2", "t4"}));
}

TEST_F(TrackFilterTest, FailuresDropTheList) {
  set_vault_filter_source([](AppState&, Database&) -> Result<std::shared_ptr<const TrackFilter>> { return fail("VAULT_BUSY"); });
  auto refused = filter_hidden_tracks(*state, given());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "VAULT_BUSY");

  // Takes the failing source away again, so that the next failure can come from the lock alone.
  set_vault_filter_source({});
  try {
    // The exception leaves the block while the lock is held. Unwinding then marks the database as
    // poisoned, and later attempts to lock it are answered with kPoisonedLock.
    auto l = state->db->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto poisoned = filter_hidden_tracks(*state, given());
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().message(), kPoisonedLock);
}

TEST(TrackAudioQualityRecord, FromTheStoredRow) {
  TrackAudioQuality row{.track_id = "t1",
                        .source_quality = "lossless",
                        .dsp_profile = "neutral",
                        .codec_kind = "flac",
                        .is_lossless = true,
                        .engine_version = 3,
                        .lufs = -9.5,
                        .true_peak_db = std::nullopt,
                        .dynamic_range_est = 7.25,
                        .notes_json = std::nullopt,
                        .file_mtime = 1700000000,
                        .file_size = 1234};
  struct Case {
    std::string_view name;
    std::optional<std::string> notes_json;
    std::vector<std::string> notes;
  };
  // Notes that cannot be read give an empty list and no error. One item of the wrong type drops
  // the whole list: ["clip", 3] yields nothing, not "clip". White space after the list is
  // accepted, other characters are not.
  const Case cases[] = {
      {"absent", std::nullopt, {}},
      {"two texts and trailing blanks",
       R"(["clip", "dc"]  )"
       "\t\r\n",
       {"clip", "dc"}},
      {"trailing character", R"(["clip", "dc"] x)", {}},
      {"an object", R"({"a": "b"})", {}},
      {"a list holding a number", R"(["clip", 3])", {}},
      {"not JSON", "clip", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    row.notes_json = c.notes_json;
    const auto record = track_audio_quality_from_row(row);
    EXPECT_EQ(record.notes, c.notes);
    EXPECT_TRUE(record.persisted);
  }
  row.notes_json = R"(["clip"])";
  // Compares the whole text, which fixes the names and order of the fields: a missing peak is
  // written as null, and the row's file_mtime and file_size do not appear.
  EXPECT_EQ(json::to_text(track_audio_quality_from_row(row)),
            R"({"trackId":"t1","sourceQuality":"lossless","dspProfile":"neutral","codecKind":"flac","isLossless":true,)"
            R"("engineVersion":3,"lufs":-9.5,"truePeakDb":null,"dynamicRangeEst":7.25,"notes":["clip"],"persisted":true})");
}

} // namespace
} // namespace vornix::library_test
