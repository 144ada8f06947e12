// The start-up's writes of the update state file stay readable by the update machinery's own reader.
#include <gtest/gtest.h>

#include "vornix/base/file_ops.hpp"
#include "vornix/runtime/update_state.hpp"
#include "vornix/testing/temp_dir.hpp"
#include "vornix/update/update_state.hpp"

namespace vornix {
namespace {

TEST(RuntimeUpdateState, AFirstWriteIsACompleteRecordAndLaterOnesKeepTheMachinerysMembers) {
  testing::TempDir dir;
  VornixUpdateState mine;
  mine.last_run_version = "0.1.86";
  ASSERT_TRUE(save_update_state(dir.path(), mine));
  auto read = update::parse_update_state(testing::read_file(dir / kUpdateStateFile));
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->channel, update::UpdateChannel::Stable);
  EXPECT_EQ(read->last_run_version, "0.1.86");

  // The machinery's record survives the start-up's read-change-write.
  auto full = *read;
  full.pending_version = "0.1.87";
  full.changelog_dismissed = {"0.1.85"};
  ASSERT_TRUE(update::save_update_state(dir.path(), full));
  auto again = load_update_state(dir.path());
  ASSERT_TRUE(again);
  again->integrity_score = 90;
  ASSERT_TRUE(save_update_state(dir.path(), *again));
  auto kept = update::load_update_state(dir.path());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->pending_version, "0.1.87");
  EXPECT_EQ(kept->changelog_dismissed, std::vector<std::string>{"0.1.85"});
  EXPECT_EQ(kept->integrity_score, 90);
  EXPECT_FALSE(std::filesystem::exists(dir / "vornix-update-state.json.corrupt.bak"));
}

// Text after the object is read past, never dropped unseen: the file as it was is kept aside before the start's next
// save writes over it.
TEST(RuntimeUpdateState, TextAfterTheObjectIsKeptAsideBeforeItIsReadPast) {
  testing::TempDir dir;
  const std::string text = "{\"last_run_version\": \"0.1.80\", \"channel\": \"beta\"}\n\x1a\x1a{\"half";
  testing::write_file(dir / kUpdateStateFile, text);
  auto read = load_update_state(dir.path());
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->last_run_version, "0.1.80");
  const auto kept = damaged_file_copies(dir / kUpdateStateFile);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(testing::read_file(kept.front()), text);
  EXPECT_EQ(testing::read_file(dir / kUpdateStateFile), text);
}

} // namespace
} // namespace vornix
