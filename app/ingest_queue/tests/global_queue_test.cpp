/*
 * Drives the shared ingest queue through its JSON file, core/global-ingest-queue.json under the
 * data folder, in a new temporary folder per test. Items are appended, taken one profile at a time
 * through a consumer callback, and read back to see what stayed. The consumer's result decides
 * whether the taken items leave the file. Parallel writers and a file cut off in mid-document are
 * covered too.
 */
#include "vornix/ingest_queue/global_queue.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "vornix/base/file_ops.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;

// Leaves the optional members unset, which the search for "quality" in the file text relies on.
GlobalIngestItem item(std::string id, std::string profile) {
  return {.id = std::move(id),
          .profile_id = std::move(profile),
          .url = "https://media.test/v/1",
          .queued_at = "2026-01-01T00:00:00+00:00"};
}

TEST(GlobalIngestQueue, ItemsOfOneProfileLeaveOnlyWhenTaken) {
  testing::TempDir dir;
  auto a = item("a", "p1");
  a.quality = "flac";
  a.analyze = false;
  ASSERT_TRUE(append_global_ingest_items(dir.path(), {a, item("b", "p2"), item("c", "p1")}));

  // A consumer that fails leaves the file as it was.
  auto refused = take_global_ingest_items(dir.path(), "p1", [](const auto&) -> Status { return fail("disco lleno"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(read_global_ingest_queue(dir.path()).items.size(), 3u);

  std::vector<GlobalIngestItem> got;
  ASSERT_TRUE(take_global_ingest_items(dir.path(), "p1", [&](const auto& items) -> Status {
    got = items;
    return {};
  }));
  // Items "a" and "c" come in append order, and comparing "a" whole shows that its quality and
  // analyze settings survive the file.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], a);
  EXPECT_EQ(got[1].id, "c");
  auto rest = read_global_ingest_queue(dir.path());
  EXPECT_EQ(rest.version, 1u);
  ASSERT_EQ(rest.items.size(), 1u);
  EXPECT_EQ(rest.items[0].profile_id, "p2");

  // No item belongs to "p3", so the take succeeds without calling the consumer.
  bool called = false;
  ASSERT_TRUE(take_global_ingest_items(dir.path(), "p3", [&](const auto&) -> Status {
    called = true;
    return {};
  }));
  EXPECT_FALSE(called);
  // Optional members are left out when absent; the file is the documented shape.
  std::ifstream in(dir.path() / "core" / "global-ingest-queue.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("\"version\": 1"), std::string::npos) << text;
  // Holds because "a", the one item with a quality, was taken above.
  EXPECT_EQ(text.find("quality"), std::string::npos) << text;
}

TEST(GlobalIngestQueue, ConcurrentAppendsAllLand) {
  testing::TempDir dir;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Ids never collide (thread 7 writes 700 to 709). A failed append is ignored here and shows
      // as a count below 80.
      for (int i = 0; i < 10; ++i) (void)append_global_ingest_items(dir.path(), {item(std::to_string(t * 100 + i), "p")});
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(read_global_ingest_queue(dir.path()).items.size(), 80u);
}

TEST(GlobalIngestQueue, ADamagedFileIsKeptAsideAndTheQueueGoesOn) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "core");
  fs::path file = dir.path() / "core" / "global-ingest-queue.json";
  // The temporary stream closes at the end of this statement, so the cut-off text is on disk
  // before the append reads it.
  std::ofstream(file) << "{\"version\":1,\"items\":[{\"id\":";
  ASSERT_TRUE(append_global_ingest_items(dir.path(), {item("n", "p")}));
  EXPECT_EQ(read_global_ingest_queue(dir.path()).items.size(), 1u);
  auto kept = damaged_file_copies(file);
  ASSERT_EQ(kept.size(), 1u);
  std::ifstream in(kept[0]);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "{\"version\":1,\"items\":[{\"id\":");
}

} // namespace
} // namespace vornix
