#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "vornix/base/ids.hpp"
#include "vornix/testing/temp_dir.hpp"
#include "vornix/update/stage.hpp"

using namespace vornix;
using namespace vornix::update;
using vornix::testing::read_file;
using vornix::testing::TempDir;
using vornix::testing::write_file;
namespace fs = std::filesystem;

TEST(Stage, FolderNamesStayInside) {
  const fs::path d = "/data";
  for (const char* v : {"1.2.3", "v1.2.3", "vv1.2.3"}) EXPECT_EQ(*stage_dir_path(d, v), d / "vornix-updates/stage/v1.2.3") << v;
  EXPECT_EQ(*stage_dir_path(d, "V1.2.3"), d / "vornix-updates/stage/vV1.2.3");
  EXPECT_EQ(*stage_dir_path(d, ""), d / "vornix-updates/stage/v");
  for (std::string_view v : {std::string_view("1/../../x"), std::string_view("/etc"), std::string_view("1\0x", 3)})
    EXPECT_FALSE(stage_dir_path(d, v)) << v;
  EXPECT_EQ(stage_dir_path(d, "../x").error().to_string(), "versión no válida para stage: ../x");
}

TEST(Stage, StageFileReplacesLeftoversAndRefusesOtherNames) {
  TempDir dir;
  write_file(dir / "pkg", "new package");
  const fs::path stage = *ensure_stage_dir(dir.path(), "0.1.87");
  write_file(stage / "package.zip.tmp", "leftover");
  write_file(stage / "package.zip", "older");
  auto committed = stage_file(dir.path(), "v0.1.87", dir / "pkg", "package.zip");
  ASSERT_TRUE(committed) << committed.error().to_string();
  EXPECT_EQ(*committed, stage / "package.zip");
  EXPECT_EQ(read_file(stage / "package.zip"), "new package");
  EXPECT_FALSE(fs::exists(stage / "package.zip.tmp"));
  EXPECT_FALSE(stage_file(dir.path(), "0.1.87", dir / "pkg", "../escape"));
  EXPECT_TRUE(stage_file(dir.path(), "0.1.87", dir / "missing", "x").error().to_string().starts_with("copiar a stage "));
}

TEST(Stage, DiscardRemovesOnlyTheStage) {
  TempDir dir, outside;
  discard_stage_dir(dir.path(), "9.9.9"); // nothing there: no error
  write_file(*ensure_stage_dir(dir.path(), "0.1.87") / "bin" / "vornix", "x");
  discard_stage_dir(dir.path(), "0.1.87");
  EXPECT_FALSE(fs::exists(dir / "vornix-updates/stage/v0.1.87"));
  EXPECT_TRUE(fs::exists(dir / "vornix-updates/stage"));
  // A linked stage folder is never followed.
  TempDir linked;
  write_file(outside / "v0.1.87" / "keep", "precious");
  fs::create_directories(linked / "vornix-updates");
  fs::create_directory_symlink(outside.path(), linked / "vornix-updates" / "stage");
  discard_stage_dir(linked.path(), "0.1.87");
  EXPECT_EQ(read_file(outside / "v0.1.87" / "keep"), "precious");
}

TEST(Stage, SwapKeepsThePreviousCopyUnderTheFullName) {
  TempDir dir;
  const fs::path install = dir / "install";
  write_file(dir / "s1", "new 1");
  // Onto a missing target: moved in, no previous copy.
  auto r = swap_file_with_prev(dir / "s1", install / "vornix");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->had_previous);
  EXPECT_FALSE(fs::exists(install / "vornix.prev"));
  EXPECT_FALSE(fs::exists(dir / "s1"));
  // Twice: only the second previous copy stays.
  write_file(dir / "s2", "new 2");
  ASSERT_TRUE(swap_file_with_prev(dir / "s2", install / "vornix"));
  write_file(dir / "s3", "new 3");
  ASSERT_TRUE(swap_file_with_prev(dir / "s3", install / "vornix"));
  EXPECT_EQ(read_file(install / "vornix"), "new 3");
  EXPECT_EQ(read_file(install / "vornix.prev"), "new 2");
  // Names that differ only after the last dot keep copies of their own.
  write_file(install / "libx.so.1", "old 1");
  write_file(install / "libx.so.2", "old 2");
  write_file(dir / "a", "A");
  write_file(dir / "b", "B");
  ASSERT_TRUE(swap_file_with_prev(dir / "a", install / "libx.so.1"));
  ASSERT_TRUE(swap_file_with_prev(dir / "b", install / "libx.so.2"));
  EXPECT_EQ(read_file(install / "libx.so.1.prev"), "old 1");
  EXPECT_EQ(read_file(install / "libx.so.2.prev"), "old 2");
}

TEST(Stage, SwapRefusalsChangeNothing) {
  TempDir dir;
  fs::create_directories(dir / "staged_dir");
  write_file(dir / "install" / "t", "old");
  auto r = swap_file_with_prev(dir / "staged_dir", dir / "install" / "t");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "staged no encontrado: " + (dir / "staged_dir").string());
  EXPECT_EQ(read_file(dir / "install" / "t"), "old");
  // A target that is a folder gets no previous copy and fails to copy.
  write_file(dir / "s", "new");
  fs::create_directories(dir / "install" / "folder");
  r = swap_file_with_prev(dir / "s", dir / "install" / "folder");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("copiar " + (dir / "install" / "folder").string()));
  EXPECT_FALSE(fs::exists(dir / "install" / "folder.prev"));
  // Never through a link: neither a linked target nor a linked staged file.
  write_file(dir / "elsewhere", "not ours");
  fs::create_symlink(dir / "elsewhere", dir / "install" / "link");
  r = swap_file_with_prev(dir / "s", dir / "install" / "link");
  ASSERT_FALSE(r);
  EXPECT_EQ(read_file(dir / "elsewhere"), "not ours");
  fs::create_symlink(dir / "elsewhere", dir / "staged_link");
  EXPECT_FALSE(swap_file_with_prev(dir / "staged_link", dir / "install" / "t"));
  EXPECT_EQ(read_file(dir / "install" / "t"), "old");
}

TEST(Stage, DirectorySwapMovesFilesAndRollsBackWhole) {
  TempDir dir;
  const fs::path bin = dir / "stage" / "bin", install = dir / "install";
  EXPECT_EQ(swap_dir_files(dir / "nope", install).error().to_string(), "stage bin vacío: " + (dir / "nope").string());
  fs::create_directories(bin);
  EXPECT_TRUE(swap_dir_files(bin, install)->empty());
  write_file(bin / "vornix", "new app");
  write_file(bin / "vornix-updater", "new updater");
  write_file(bin / "sub" / "inner", "stays");
  write_file(install / "vornix", "old app");
  write_file(install / "other", "untouched");
  auto swapped = swap_dir_files(bin, install);
  ASSERT_TRUE(swapped) << swapped.error().to_string();
  EXPECT_EQ(swapped->size(), 2u);
  EXPECT_EQ(read_file(install / "vornix"), "new app");
  EXPECT_EQ(read_file(install / "vornix-updater"), "new updater");
  EXPECT_EQ(read_file(install / "other"), "untouched");
  EXPECT_TRUE(fs::exists(bin / "sub" / "inner"));
  EXPECT_FALSE(fs::exists(install / "sub"));
  // A failed verification puts back every file: old content restored, new-only files removed.
  ASSERT_TRUE(restore_swapped(*swapped));
  EXPECT_EQ(read_file(install / "vornix"), "old app");
  EXPECT_FALSE(fs::exists(install / "vornix-updater"));

  // A swap that fails part-way undoes the files it already swapped.
  TempDir again;
  write_file(again / "bin" / "a", "new a");
  write_file(again / "bin" / "b", "new b");
  write_file(again / "install" / "a", "old a");
  write_file(again / "install" / "b", "old b");
  write_file(again / "bin" / "z", "new z");
  fs::create_directories(again / "install" / "z" / "blocker"); // the last file cannot be placed
  auto failed = swap_dir_files(again / "bin", again / "install");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().to_string().starts_with("copiar "));
  EXPECT_EQ(read_file(again / "install" / "a"), "old a");
  EXPECT_EQ(read_file(again / "install" / "b"), "old b");
  EXPECT_FALSE(fs::exists(again / "install" / "a.prev"));
}

// Another process looking for the program during a swap always finds one under its name.
TEST(Stage, TheTargetIsNeverMissingDuringASwap) {
  TempDir dir;
  const fs::path target = dir / "install" / "vornix", staged = dir / "stage" / "vornix";
  write_file(target, "v0");
  std::atomic<bool> done{false};
  std::atomic<int> missing{0}, looks{0};
  std::thread reader([&] {
    struct stat st {};
    while (!done.load()) {
      if (::stat(target.c_str(), &st) != 0) ++missing;
      ++looks;
    }
  });
  for (int i = 1; i <= 400; ++i) {
    write_file(staged, "v" + std::to_string(i));
    ASSERT_TRUE(swap_file_with_prev(staged, target));
  }
  // Let the reader look at least as often as there were swaps, so that a gap had its chance.
  while (looks.load() < 400) std::this_thread::yield();
  done = true;
  reader.join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(read_file(target), "v400");
  EXPECT_EQ(read_file(prev_path(target)), "v399");
}

// Undoing recorded swaps puts back only what was swapped, and the new content back into the stage.
TEST(Stage, RecordedSwapsAreUndoneAsFarAsTheyHappened) {
  TempDir dir;
  const fs::path install = dir / "install", bin = dir / "stage" / "bin";
  write_file(install / "a", "old a");
  write_file(install / "b", "old b");
  write_file(bin / "a", "new a");
  write_file(bin / "b", "new b");
  write_file(bin / "c", "new c");
  std::vector<SwapRecord> kept;
  // A run cut off right after writing the third record: a and b swapped, c not yet.
  const std::vector<PlannedSwap> plan = {{bin / "a", install / "a"}, {bin / "b", install / "b"}};
  ASSERT_TRUE(swap_files_recorded(plan, [&](const std::vector<SwapRecord>& records) -> Status {
    kept = records;
    return {};
  }));
  ASSERT_EQ(kept.size(), 2u);
  kept.push_back({(install / "c").string(), prev_path(install / "c").string(), false, sha256_hex("new c"), (bin / "c").string()});
  EXPECT_FALSE(fs::exists(bin / "a"));
  ASSERT_TRUE(revert_recorded_swaps(kept));
  EXPECT_EQ(read_file(install / "a"), "old a");
  EXPECT_EQ(read_file(install / "b"), "old b");
  EXPECT_FALSE(fs::exists(install / "c"));
  for (const char* n : {"a", "b", "c"}) EXPECT_EQ(read_file(bin / n), std::string("new ") + n) << n;
}
