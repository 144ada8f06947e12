#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vornix/base/faulty_file_ops.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/base/private_folders.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::uint32_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PrivateFiles, NewFilesAndFoldersAreTheUsersAloneAndReplacedFilesKeepTheirMode) {
  TempDir dir;
  const fs::path target = dir / "data/core/state.json";
  ASSERT_TRUE(write_json_atomic(target, "{}"));
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(dir / "data"), 0700u);
  EXPECT_EQ(mode_of(dir / "data/core"), 0700u);

  struct Case {
    const char* name;
    mode_t before;
  };
  const Case cases[] = {{"private stays private", 0600}, {"shared stays shared", 0644}, {"read-only kept", 0400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path f = dir / "kept.json";
    write_file(f, "old");
    ASSERT_EQ(::chmod(f.c_str(), c.before), 0);
    ASSERT_TRUE(write_json_atomic(f, "new"));
    EXPECT_EQ(read_file(f), "new");
    EXPECT_EQ(mode_of(f), c.before);
  }

  // A folder that exists keeps its mode.
  fs::create_directories(dir / "open");
  ASSERT_EQ(::chmod((dir / "open").c_str(), 0755), 0);
  ASSERT_TRUE(create_private_directories(dir / "open/a/b"));
  EXPECT_EQ(mode_of(dir / "open"), 0755u);
  EXPECT_EQ(mode_of(dir / "open/a"), 0700u);
  EXPECT_EQ(mode_of(dir / "open/a/b"), 0700u);

  write_file(dir / "plain", "x");
  auto blocked = create_private_directories(dir / "plain/sub");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().is(std::errc::not_a_directory));
  EXPECT_FALSE(create_private_directories(dir / "plain"));
}

// A state file of ours that an older version left open to others is narrowed when it is opened; what is not a
// file of ours (a link, a folder, another user's file) is never touched.
TEST(PrivateFiles, AnOpenStateFileOfOursIsNarrowedAndNothingElse) {
  const auto another_users = [](const fs::path& p) -> std::optional<PrivateFileStatus> {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    return PrivateFileStatus{.is_file = S_ISREG(st.st_mode), .owner = ::geteuid() + 1, .mode = st.st_mode & 07777};
  };
  struct Case {
    const char* name;
    mode_t before;
    std::function<void(const fs::path&)> make; // empty: a plain file
    PrivateFileStatusFn status;                // empty: the real one
    bool is_private;
    mode_t after;
  };
  const Case cases[] = {
      {"open to all", 0644, {}, {}, true, 0600},
      {"open to the group", 0640, {}, {}, true, 0600},
      {"already private", 0600, {}, {}, true, 0600},
      {"read-only, open", 0444, {}, {}, true, 0400},
      {"another user's", 0644, {}, another_users, false, 0644},
      {"a link to an open file",
       0644,
       [](const fs::path& p) { fs::create_symlink(p.parent_path() / "target.json", p); },
       {},
       false,
       0644},
      {"a folder", 0755, [](const fs::path& p) { fs::create_directory(p); }, {}, false, 0755},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir / "state.json";
    const fs::path target = dir / "target.json";
    write_file(target, "{}");
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    if (c.make) c.make(file);
    else write_file(file, "{}");
    const fs::path real = fs::is_symlink(file) ? target : file;
    ASSERT_EQ(::chmod(real.c_str(), c.before), 0);
    EXPECT_EQ(make_file_private(file, c.status), c.is_private);
    EXPECT_EQ(mode_of(real), static_cast<std::uint32_t>(c.after));
    EXPECT_EQ(mode_of(target), 0644u) << "what a link leads to is left alone";
  }
  TempDir dir;
  EXPECT_FALSE(make_file_private(dir / "missing.json"));
}

TEST(AtomicWrite, APlantedLinkAtTheTemporaryNameIsNeverWrittenThrough) {
  TempDir dir;
  const fs::path target = dir / "vornix_config.json";
  const fs::path victim = dir / "victim.txt";
  write_file(victim, "untouched");
  // The old fixed temporary name and a stale temporary: both are links to the victim.
  fs::create_symlink(victim, dir / "vornix_config.json.tmp");
  ASSERT_TRUE(write_json_atomic(target, R"({"a":1})"));
  EXPECT_EQ(read_file(target), R"({"a":1})");
  EXPECT_EQ(read_file(victim), "untouched");
  EXPECT_TRUE(fs::is_symlink(dir / "vornix_config.json.tmp"));
  EXPECT_FALSE(fs::is_symlink(target));
}

TEST(AtomicWrite, FailedWriteRemovesItsTemporaryFileAndTheFolderIsSynced) {
  TempDir dir;
  FaultyFileOps ops;
  ManualClock clock;
  const fs::path target = dir / "s.json";
  write_file(target, "old");
  ops.fail(FileOp::Rename, ENOSPC, -1);
  ASSERT_FALSE(write_json_atomic(target, "new", {.ops = &ops, .clock = &clock}));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"s.json"});
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(ops.calls(FileOp::SyncDir), 0);

  FaultyFileOps fine;
  ASSERT_TRUE(write_json_atomic(target, "new", {.ops = &fine, .clock = &clock}));
  EXPECT_EQ(fine.calls(FileOp::SyncDir), 1);
}

// Each writer saves payloads of its own length many times; a reader must only ever see one whole
// payload. With one shared temporary name opened with truncation, a short text written over a long
// one leaves the long one's tail, and a rename can find the temporary already gone.
TEST(AtomicWrite, TwoProcessesWritingOneFileNeverTearIt) {
  TempDir dir;
  const fs::path target = dir / "vornix_config.json";
  const std::string long_text = "{\"who\":\"long\",\"pad\":\"" + std::string(64 * 1024, 'x') + "\"}";
  const std::string short_text = "{\"who\":\"short\"}";
  ASSERT_TRUE(write_json_atomic(target, short_text));
  constexpr int kRounds = 200;

  std::vector<pid_t> children;
  for (const std::string* text : {&long_text, &short_text}) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      for (int i = 0; i < kRounds; ++i)
        if (!write_json_atomic(target, *text)) ++failures;
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  std::set<std::string> seen;
  int torn = 0;
  for (int running = 2; running > 0;) {
    auto text = read_file(target);
    if (text != long_text && text != short_text) ++torn;
    seen.insert(text.size() > 40 ? "long" : text);
    running = 0;
    for (pid_t pid : children) running += ::waitpid(pid, nullptr, WNOHANG) == 0 ? 1 : 0;
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(status == 0 || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << "a writer failed";
  }
  EXPECT_EQ(torn, 0);
  const auto final_text = read_file(target);
  EXPECT_TRUE(final_text == long_text || final_text == short_text);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"vornix_config.json"}) << "no temporary left behind";
}

TEST(FileTurn, OneFilesCyclesTakeTurnsAcrossThreads) {
  TempDir dir;
  const fs::path counter = dir / "n.json";
  write_file(counter, "0");
  constexpr int kThreads = 4, kEach = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto turn = take_file_turn(dir.path() / "." / "n.json"); // the same file under another spelling
        int n = std::stoi(read_file(counter));
        ASSERT_TRUE(write_json_atomic(counter, std::to_string(n + 1)));
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(read_file(counter), std::to_string(kThreads * kEach));
}

TEST(KeepAside, EachDamagedVersionIsKeptUnderItsOwnStampedNameAndOnlyAFew) {
  TempDir dir;
  ManualClock clock(std::chrono::sys_days{std::chrono::January / 31 / 2024} + std::chrono::hours{23} + std::chrono::minutes{59} +
                    std::chrono::seconds{59});
  const FileEnv env{.clock = &clock};
  const fs::path file = dir / "vornix_config.json";

  write_file(file, "first damage");
  auto first = keep_damaged_file_aside(file, env);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->filename(), "vornix_config.json.corrupt-20240131_235959.bak");
  EXPECT_EQ(read_file(*first), "first damage");
  EXPECT_EQ(mode_of(*first), 0600u);
  EXPECT_EQ(read_file(file), "first damage") << "the file itself stays";

  // The same bytes again (the next start) make no second copy.
  EXPECT_EQ(keep_damaged_file_aside(file, env), first);

  // A second damage in the same second keeps the first copy.
  write_file(file, "second damage");
  auto second = keep_damaged_file_aside(file, env);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->filename(), "vornix_config.json.corrupt-20240131_235959_2.bak");
  EXPECT_EQ(read_file(*first), "first damage");

  for (int i = 3; i <= 12; ++i) {
    clock.advance(std::chrono::hours{1});
    write_file(file, "damage " + std::to_string(i));
    ASSERT_TRUE(keep_damaged_file_aside(file, env));
  }
  auto copies = damaged_file_copies(file);
  ASSERT_EQ(copies.size(), kDamagedCopiesKept);
  EXPECT_EQ(read_file(copies.front()), "damage 8");
  EXPECT_EQ(read_file(copies.back()), "damage 12");
  EXPECT_FALSE(fs::exists(*first));

  // Another file's copies are not counted or pruned with these.
  write_file(dir / "vornix_config.json.bak", "x");
  write_file(dir / "other.json.corrupt-20240131_235959.bak", "x");
  EXPECT_EQ(damaged_file_copies(file).size(), kDamagedCopiesKept);

  // A file that cannot be read keeps nothing and says why.
  FaultyFileOps ops;
  ops.fail(FileOp::Read, EIO, -1);
  auto unreadable = keep_damaged_file_aside(file, {.ops = &ops, .clock = &clock});
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().is(std::errc::io_error));
  EXPECT_FALSE(keep_damaged_file_aside(dir / "missing.json", env));
}

} // namespace
} // namespace vornix

namespace vornix {
namespace {

// Folders under the data folder are the user's alone whatever the umask, and one an older version left
// open to others is narrowed; a link and someone else's entry are left as they are.
TEST(PrivateFolders, MadeAndNarrowedToTheUserAlone) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  const mode_t old_mask = ::umask(022);
  const auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  std::error_code ec;
  make_private_directories(dir / "data/vornix-updates/pending", ec);
  EXPECT_FALSE(ec) << ec.message();
  for (const char* made : {"data", "data/vornix-updates", "data/vornix-updates/pending"}) {
    SCOPED_TRACE(made);
    EXPECT_EQ(mode(dir / made), 0700u);
  }
  // Left open by an older version: narrowed.
  fs::create_directories(dir / "data/profile");
  ::chmod((dir / "data/profile").c_str(), 0755);
  make_private_directories(dir / "data/profile", ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(mode(dir / "data/profile"), 0700u);
  // A link to a folder elsewhere is followed for use but its target's mode is not changed.
  fs::create_directories(dir / "elsewhere");
  ::chmod((dir / "elsewhere").c_str(), 0755);
  fs::create_directory_symlink(dir / "elsewhere", dir / "data/linked");
  make_private_directories(dir / "data/linked", ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(mode(dir / "elsewhere"), 0755u);
  // A file in the way is an error.
  testing::write_file(dir / "data/file", "x");
  make_private_directories(dir / "data/file", ec);
  EXPECT_EQ(ec, std::errc::not_a_directory);
  make_private_directories(dir / "data/file/below", ec);
  EXPECT_TRUE(ec);
  ::umask(old_mask);
}

} // namespace
} // namespace vornix
