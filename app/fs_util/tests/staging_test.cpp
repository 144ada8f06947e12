#include "vornix/fs_util/staging.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A child process that makes a work folder, puts a file in it, says where, and waits to be killed, as a restore
// or an export does when the power goes or kill -9 comes.
class StagingChild {
public:
  StagingChild(const fs::path& parent, const std::string& prefix) {
    int to_parent[2];
    EXPECT_EQ(::pipe(to_parent), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_parent[0]);
      auto folder = StagingFolder::create(parent, prefix);
      if (!folder) ::_exit(3);
      write_file(folder->path() / "staged.bin", "private bytes");
      const std::string path = folder->path().string() + "\n";
      if (::write(to_parent[1], path.data(), path.size()) != static_cast<ssize_t>(path.size())) ::_exit(4);
      for (;;) ::pause();
    }
    ::close(to_parent[1]);
    std::string text;
    char c = 0;
    while (::read(to_parent[0], &c, 1) == 1 && c != '\n') text.push_back(c);
    ::close(to_parent[0]);
    folder_ = text;
  }
  ~StagingChild() { kill(); }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  [[nodiscard]] const fs::path& folder() const { return folder_; }

private:
  pid_t pid_ = -1;
  fs::path folder_;
};

TEST(StagingFolders, ALiveRunsFolderStaysAndAKilledRunsFolderIsSwept) {
  TempDir dir;
  StagingChild child(dir.path(), ".restore-");
  ASSERT_FALSE(child.folder().empty());
  ASSERT_TRUE(fs::exists(child.folder() / "staged.bin"));
  // A folder of this process, one an older version left without a lock, and things that only share the name.
  auto own = StagingFolder::create(dir.path(), ".restore-");
  ASSERT_TRUE(own.has_value()) << own.error().to_string();
  EXPECT_EQ(fs::status(own->path()).permissions() & fs::perms::all, fs::perms::owner_all);
  fs::create_directories(dir / ".restore-older1" / "deep");
  write_file(dir / ".restore-older1" / "deep" / "x", "left");
  write_file(dir / ".restore-file", "a file, not a work folder");
  TempDir outside;
  write_file(outside / "keep.txt", "kept");
  fs::create_directory_symlink(outside.path(), dir / ".restore-link");
  fs::create_directories(dir / "restore-other");

  EXPECT_EQ(sweep_stale_staging(dir.path(), ".restore-"), 1u); // the unheld one only
  EXPECT_FALSE(fs::exists(dir / ".restore-older1"));
  EXPECT_TRUE(fs::exists(child.folder() / "staged.bin"));
  EXPECT_TRUE(fs::exists(own->path()));

  child.kill();
  EXPECT_EQ(sweep_stale_staging(dir.path(), ".restore-"), 1u);
  EXPECT_FALSE(fs::exists(child.folder()));
  EXPECT_TRUE(fs::exists(own->path()));
  EXPECT_EQ(read_file(dir / ".restore-file"), "a file, not a work folder");
  EXPECT_EQ(read_file(outside / "keep.txt"), "kept");
  EXPECT_TRUE(fs::is_symlink(dir / ".restore-link"));
  EXPECT_TRUE(fs::exists(dir / "restore-other"));

  const fs::path own_path = own->path();
  own = StagingFolder();
  EXPECT_FALSE(fs::exists(own_path));
}

// A work folder made anywhere (an export beside the file the user picked) is noted in the start-up record, so the
// next start finds what a killed run left there.
TEST(StagingFolders, TheStartUpRecordLeadsToEveryPlaceAKilledRunUsed) {
  TempDir data, picked;
  const fs::path record = data / "staging-folders.json";
  set_staging_record(record);
  struct Reset {
    ~Reset() { set_staging_record({}); }
  } reset;
  StagingChild killed(picked.path(), ".b.zip-");
  ASSERT_FALSE(killed.folder().empty());
  killed.kill();
  ASSERT_TRUE(fs::exists(killed.folder()));
  EXPECT_NE(read_file(record).find(".b.zip-"), std::string::npos);

  EXPECT_EQ(sweep_recorded_staging(record), 1u);
  EXPECT_FALSE(fs::exists(killed.folder()));
  EXPECT_EQ(read_file(record), "[]");
  EXPECT_EQ(sweep_recorded_staging(record), 0u);
}

// Sweeps running all the while never take a folder a run holds, nor one between its making and its lock (the
// maker then sees that the folder it locked is not the one of that name and makes another).
TEST(StagingFolders, ASweepNeverTakesTheFolderOfARunThatHoldsIt) {
  TempDir dir;
  std::atomic<bool> stop{false};
  std::atomic<int> lost{0};
  std::vector<std::jthread> makers;
  for (int t = 0; t < 3; ++t)
    makers.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        auto folder = StagingFolder::create(dir.path(), ".work-");
        if (!folder) {
          ++lost;
          continue;
        }
        const fs::path file = folder->path() / ("f" + std::to_string(t));
        std::ofstream(file) << "staged";
        if (!fs::exists(file)) ++lost;
      }
    });
  std::jthread sweeper([&] {
    while (!stop) (void)sweep_stale_staging(dir.path(), ".work-");
  });
  makers.clear(); // joins
  stop = true;
  sweeper.join();
  EXPECT_EQ(lost.load(), 0);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

} // namespace
} // namespace vornix
