#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "lock_holder.hpp"
#include "vornix/profiles/locks.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using testing::LockHolder;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(ProfileLocks, FirstAcquisitionWritesTheDocument) {
  TempDir dir;
  auto guard = acquire_profile_lock(dir.path(), "p1");
  ASSERT_TRUE(guard) << guard.error().text();
  EXPECT_EQ(guard->lock_path, dir / ".locks" / "p1.lock");
  const std::string text = read_file(guard->lock_path);
  EXPECT_TRUE(text.starts_with("{\n  \"pid\": " + std::to_string(::getpid()) + ",\n  \"profile_id\": \"p1\",\n  \"hostname\": "));
  EXPECT_NE(text.find("\"acquired_at\": "), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  EXPECT_TRUE(is_profile_lock_held(guard->lock_path));
  release_profile_lock(*guard);
  EXPECT_FALSE(fs::exists(dir / ".locks" / "p1.lock"));
}

TEST(ProfileLocks, AnotherLiveProcessKeepsTheProfileUntilItDies) {
  TempDir dir;
  LockHolder holder(dir.path(), "shared");
  ASSERT_TRUE(holder.acquired());
  const std::string before = read_file(dir / ".locks" / "shared.lock");

  auto refused = acquire_profile_lock(dir.path(), "shared");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), LockError::Kind::Locked);
  EXPECT_EQ(refused.error().pid(), static_cast<std::uint32_t>(holder.pid()));
  EXPECT_EQ(refused.error().text(), "perfil bloqueado por otro proceso Vornix (pid " + std::to_string(holder.pid()) + " en " +
                                        lock_hostname() + ")");
  EXPECT_EQ(read_file(dir / ".locks" / "shared.lock"), before);

  // The sweep keeps a lock its owner still holds.
  clear_stale_profile_locks(dir.path());
  EXPECT_TRUE(fs::exists(dir / ".locks" / "shared.lock"));

  holder.kill();
  auto taken = acquire_profile_lock(dir.path(), "shared");
  ASSERT_TRUE(taken) << taken.error().text();
  EXPECT_NE(read_file(taken->lock_path).find("\"pid\": " + std::to_string(::getpid())), std::string::npos);
}

TEST(ProfileLocks, CrashedOwnerIsSweptAtStartUp) {
  TempDir dir;
  {
    LockHolder holder(dir.path(), "gone");
    ASSERT_TRUE(holder.acquired());
  }
  EXPECT_TRUE(fs::exists(dir / ".locks" / "gone.lock"));
  clear_stale_profile_locks(dir.path());
  EXPECT_FALSE(fs::exists(dir / ".locks" / "gone.lock"));
}

TEST(ProfileLocks, StaleFilesAreTakenOverWhateverTheyRecord) {
  struct Case {
    std::string_view name;
    std::string content;
  };
  // pid 1 always runs: a recorded pid that names a live, unrelated process does not keep the lock.
  const Case cases[] = {
      {"reused pid", R"({"pid": 1, "profile_id": "p", "hostname": "h", "acquired_at": "2024-01-01T00:00:00+00:00"})"},
      {"dead pid", R"({"pid": 4000000, "profile_id": "p", "hostname": "h", "acquired_at": "x"})"},
      {"half written", R"({"pid": 12)"},
      {"three keys", R"({"pid": 1, "profile_id": "p", "hostname": "h"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / ".locks" / "p.lock", c.content);
    auto guard = acquire_profile_lock(dir.path(), "p");
    ASSERT_TRUE(guard) << guard.error().text();
    auto doc = read_lock_document(guard->lock_path);
    ASSERT_TRUE(doc && *doc);
    EXPECT_EQ((*doc)->pid, static_cast<std::uint32_t>(::getpid()));
  }
}

TEST(ProfileLocks, OwnLockIsRewrittenWithoutLeftovers) {
  TempDir dir;
  auto first = acquire_profile_lock(dir.path(), "mine");
  ASSERT_TRUE(first);
  const std::string pad(500, 'x');
  write_file(first->lock_path, "{\"pid\": " + std::to_string(::getpid()) +
                                   R"(, "profile_id": "mine", "hostname": ")" + pad + R"(", "acquired_at": "t"})");
  auto again = acquire_profile_lock(dir.path(), "mine");
  ASSERT_TRUE(again) << again.error().text();
  auto doc = read_lock_document(again->lock_path);
  ASSERT_TRUE(doc && *doc) << (doc ? "" : doc.error().text());
  EXPECT_EQ((*doc)->hostname, lock_hostname());
  EXPECT_EQ(read_file(again->lock_path), lock_document_text(**doc));
}

TEST(ProfileLocks, ReadingDocuments) {
  TempDir dir;
  EXPECT_FALSE(read_lock_document(dir / "none.lock").value().has_value());
  write_file(dir / "bad.lock", "{\"pid\": 1}");
  auto bad = read_lock_document(dir / "bad.lock");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), LockError::Kind::Corrupt);
  EXPECT_TRUE(bad.error().text().starts_with("lock corrupto: missing field `profile_id`")) << bad.error().text();
  write_file(dir / "arr.lock", R"([1, "p", "h", "t"])");
  EXPECT_FALSE(read_lock_document(dir / "arr.lock"));
}

TEST(ProfileLocks, IdsThatAreNotFolderNamesAreRefused) {
  TempDir dir;
  for (std::string_view id : {"..", "../x", "a/b", ""}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(acquire_profile_lock(dir.path(), id));
  }
  EXPECT_FALSE(fs::exists(dir / "x.lock"));
}

TEST(ProfileLocks, SweepTable) {
  struct Case {
    std::string_view name;
    std::string file;
    std::string content;
    bool kept;
  };
  const std::string own = std::to_string(::getpid());
  const Case cases[] = {
      {"pid zero", "a.lock", R"({"pid": 0})", false},
      {"pid text", "b.lock", R"({"pid": "12"})", false},
      {"array", "c.lock", "[1]", false},
      {"low bits zero", "d.lock", R"({"pid": 4294967296})", false},
      {"not json", "e.lock", "garbage", false},
      {"exactly .lock", ".lock", "{}", false},
      {"this process", "f.lock", "{\"pid\": " + own + "}", true},
      {"other suffix", "g.lock.bak", "{}", true},
  };
  TempDir dir;
  for (const auto& c : cases) write_file(dir / ".locks" / c.file, c.content);
  fs::create_directories(dir / ".locks" / "folder.lock");
  write_file(dir / "profiles" / "p1" / ".locks" / "x.lock", "{}");
  EXPECT_TRUE(clear_stale_profile_locks(dir.path()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(dir / ".locks" / c.file), c.kept);
  }
  EXPECT_TRUE(fs::is_directory(dir / ".locks" / "folder.lock"));
  EXPECT_FALSE(fs::exists(dir / "profiles" / "p1" / ".locks" / "x.lock"));

  TempDir empty;
  bool asked = false;
  EXPECT_FALSE(clear_stale_profile_locks(empty.path(), [&](const fs::path&) {
    asked = true;
    return false;
  }));
  EXPECT_TRUE(asked);
}

} // namespace
} // namespace vornix
