/*
 * Checks the sentinel's health snapshot and watch roots, which are kept for the whole process, and
 * the guard that starts the boot once. A stored snapshot updates the view in memory and is written
 * as JSON to the context folder; restoring goes the other way and rewrites the file in canonical
 * form. The fixture points the context at a new folder and clears the snapshot before each of its
 * tests, since the state outlives them. Remaps change the view alone until the next store.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

#include "vornix/base/guarded.hpp"
#include "vornix/sentinel/sentinel.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace fs = std::filesystem;
using vornix::testing::TempDir;

namespace vornix {
namespace {

// Binary mode keeps the bytes as they are, as tests compare the whole file with the expected text.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_text(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

SentinelHealthSnapshot sample() {
  return {.shield_level = "yellow",
          .missing_files = 3,
          .remapped_files = 1,
          .cache_flushed = 9,
          .integrity_ok = true,
          .last_idle_check_ms = 1'700'000'000'123,
          .pending_duplicates = 2,
          .resolved_duplicates = 5,
          .pending_semantic_tags = 7};
}

class SentinelStatusTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The context comes first, so that the reset below writes into this test's folder and not into
    // the last one. The file from that write is then removed, and the test starts with an empty
    // snapshot and no file.
    set_sentinel_context(dir.path());
    store_sentinel_health({});
    fs::remove(dir / kSentinelHealthFile);
  }
  TempDir dir;
};

TEST_F(SentinelStatusTest, HealthFileIsPrettyWithNullsAndNoFinalLineFeed) {
  store_sentinel_health(sample());
  EXPECT_EQ(read_text(dir / kSentinelHealthFile), R"({
  "shieldLevel": "yellow",
  "missingFiles": 3,
  "remappedFiles": 1,
  "cacheFlushed": 9,
  "integrityOk": true,
  "criticalMessage": null,
  "lastIdleCheckMs": 1700000000123,
  "lastRepairAction": null,
  "pendingDuplicates": 2,
  "resolvedDuplicates": 5,
  "pendingSemanticTags": 7
})");
  const auto first = read_text(dir / kSentinelHealthFile);
  // Storing equal content twice gives the same bytes.
  store_sentinel_health(sample());
  EXPECT_EQ(read_text(dir / kSentinelHealthFile), first);
}

// Five keys are required and the rest fall back to defaults. Unknown keys and trailing white space
// pass; trailing text, a negative count or one that does not fit 32 bits (4294967296 is 2 to the
// 32nd) rejects the whole file.
TEST_F(SentinelStatusTest, HealthFileReadingRules) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::uint32_t pending_tags = 0;
  };
  // Written without braces, so a case can add keys before it closes the object.
  const std::string base = R"("shieldLevel":"red","missingFiles":1,"remappedFiles":0,"cacheFlushed":0,"integrityOk":false)";
  const Case cases[] = {
      {"five required keys only", "{" + base + "}", true},
      {"later keys given", "{" + base + R"(,"pendingSemanticTags":4,"criticalMessage":"x"})", true, 4},
      {"unknown keys skipped", "{" + base + R"(,"other":[1,2],"pendingSemanticTags":6})", true, 6},
      {"white space after the object", "{" + base + "}\n  \n", true},
      {"no shieldLevel", R"({"missingFiles":1,"remappedFiles":0,"cacheFlushed":0,"integrityOk":false})", false},
      {"text after the object", "{" + base + "} x", false},
      {"count past 32 bits", "{" + base + R"(,"pendingDuplicates":4294967296})", false},
      {"negative count", "{" + base + R"(,"resolvedDuplicates":-1})", false},
      {"not an object", "[]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_sentinel_health(c.text);
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(parsed->pending_semantic_tags, c.pending_tags);
    }
  }
}

TEST_F(SentinelStatusTest, RestoreRewritesTheFileInCanonicalOrder) {
  write_text(dir / kSentinelHealthFile, R"({"integrityOk":true,"extra":1,"cacheFlushed":9,"remappedFiles":1,
    "missingFiles":3,"shieldLevel":"yellow","pendingSemanticTags":7,"resolvedDuplicates":5,"pendingDuplicates":2,
    "lastIdleCheckMs":1700000000123})");
  ASSERT_TRUE(restore_sentinel_health(dir.path()));
  EXPECT_EQ(read_sentinel_status(), sample());
  // The rewritten file has the fixed key order, the nulls for absent values and no trace of the
  // unknown key.
  EXPECT_EQ(read_text(dir / kSentinelHealthFile), sentinel_health_text(sample()));
}

// Both failures leave the snapshot in memory as it was. A missing file is not created, and a
// damaged one keeps its bytes.
TEST_F(SentinelStatusTest, RestoreOfAMissingOrDamagedFileChangesNothing) {
  store_sentinel_health(sample());
  fs::remove(dir / kSentinelHealthFile);
  EXPECT_FALSE(restore_sentinel_health(dir.path()));
  EXPECT_FALSE(fs::exists(dir / kSentinelHealthFile));
  write_text(dir / kSentinelHealthFile, "{\"shieldLevel\":");
  EXPECT_FALSE(restore_sentinel_health(dir.path()));
  EXPECT_EQ(read_text(dir / kSentinelHealthFile), "{\"shieldLevel\":"); // kept as found
  EXPECT_EQ(read_sentinel_status(), sample());
}

TEST_F(SentinelStatusTest, AFailedWriteStillUpdatesTheView) {
  // A folder in the file's place makes the write fail.
  fs::create_directories(dir / "blocked" / kSentinelHealthFile);
  set_sentinel_context(dir / "blocked");
  store_sentinel_health(sample());
  EXPECT_EQ(build_sentinel_status().missing_files, 3u);
  // The folder is still there, so the failed write did not clear the way by removing it.
  EXPECT_TRUE(fs::is_directory(dir / "blocked" / kSentinelHealthFile));
}

TEST_F(SentinelStatusTest, ShieldLevels) {
  struct Case {
    bool integrity;
    std::uint32_t missing, remapped;
    std::optional<std::string> critical;
    std::string_view want;
  };
  // Failed integrity or a critical message gives red whatever the counts say; otherwise a missing
  // or remapped file gives yellow, and green is what remains.
  const Case cases[] = {
      {false, 0, 0, std::nullopt, "red"},   {true, 0, 2, std::nullopt, "yellow"}, {true, 0, 0, "revisar", "red"},
      {true, 4, 0, std::nullopt, "yellow"}, {true, 0, 0, std::nullopt, "green"},  {false, 3, 3, std::nullopt, "red"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(shield_level_text(sentinel_shield_level(c.integrity, c.missing, c.remapped, c.critical)), c.want);
  }
}

TEST_F(SentinelStatusTest, ViewCarriesRootsFlagAndWhetherRepairsWereLogged) {
  fs::create_directories(dir / "music");
  set_sentinel_watch_root(dir / "music");
  auto with_action = sample();
  // repairs_logged follows from whether the snapshot names a last action, as storing one without
  // it turns the flag off again.
  with_action.last_repair_action = "pruned_orphans";
  store_sentinel_health(with_action);
  auto view = build_sentinel_status();
  EXPECT_TRUE(view.repairs_logged);
  EXPECT_EQ(view.watch_roots, std::vector<std::string>{(dir / "music").string()});
  EXPECT_EQ(view.shield_level, "yellow");
  EXPECT_EQ(view.pending_semantic_tags, 7u);
  store_sentinel_health(sample());
  EXPECT_FALSE(build_sentinel_status().repairs_logged);
  set_sentinel_watch_root(std::nullopt);
  EXPECT_TRUE(build_sentinel_status().watch_roots.empty());
}

TEST_F(SentinelStatusTest, RemapCountsSaturateAndTurnTheShieldYellow) {
  auto s = sample();
  s.shield_level = "green";
  // One below the largest value: the first remap reaches 4294967295 and the second has to stay
  // there instead of wrapping to 0.
  s.remapped_files = std::numeric_limits<std::uint32_t>::max() - 1;
  // Zero here makes the later check prove that a remap also sets the time.
  s.last_idle_check_ms = 0;
  store_sentinel_health(s);
  record_sentinel_remap();
  record_sentinel_remap();
  const auto got = read_sentinel_status();
  EXPECT_EQ(got.remapped_files, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(got.shield_level, "yellow");
  EXPECT_GT(got.last_idle_check_ms, 0u);
  // The file is left for the next store.
  EXPECT_NE(read_text(dir / kSentinelHealthFile), sentinel_health_text(got));
}

// Of the nine entries two remain. Spellings with a trailing slash or "./" fold into one folder;
// files, links, absent folders and the empty path drop out. A folder inside another root is kept
// as a root of its own.
TEST_F(SentinelStatusTest, WatchRootsKeepExistingRealFoldersOnce) {
  fs::create_directories(dir / "a" / "b");
  write_text(dir / "file.mp3", "x");
  fs::create_directory_symlink(dir / "a", dir / "link");
  set_sentinel_watch_roots(
      {dir / "a", dir / "a/", dir / "a/./", dir / "A", dir / "file.mp3", dir / "missing", dir / "link", dir / "a" / "b", ""});
  EXPECT_EQ(watch_roots_snapshot(), (std::vector<fs::path>{dir / "a", dir / "a" / "b"}));
  // Setting a single root replaces the whole list, so an unusable one leaves it empty.
  set_sentinel_watch_root(dir / "file.mp3");
  EXPECT_TRUE(watch_roots_snapshot().empty());
}

// Eight threads ask for the start at once, and the boot may run just once, also when asked again
// later.
TEST(SentinelStart, ConcurrentStartsRunOneBoot) {
  std::mutex m;
  std::condition_variable cv;
  int boots = 0;
  set_sentinel_boot([&](const std::shared_ptr<Application>&) {
    std::lock_guard l(m);
    ++boots;
    cv.notify_all();
  });
  auto app = std::make_shared<Application>();
  std::vector<std::jthread> callers;
  for (int i = 0; i < 8; ++i) callers.emplace_back([&] { ensure_sentinel_started(app); });
  // Destroying the jthreads joins them, so all eight calls have returned before the count is read.
  callers.clear();
  std::unique_lock l(m);
  // Waits for the boot instead of assuming that it ran before the callers returned.
  cv.wait(l, [&] { return boots > 0; });
  EXPECT_EQ(boots, 1);
  EXPECT_TRUE(sentinel_started());
  // The boot function takes this mutex, so holding it across the next call could block a second
  // boot instead of counting it.
  l.unlock();
  ensure_sentinel_started(app);
  l.lock();
  EXPECT_EQ(boots, 1);
  // Takes the function away before the locals it refers to are gone.
  set_sentinel_boot({});
}

} // namespace
} // namespace vornix
