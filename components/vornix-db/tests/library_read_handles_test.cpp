// The read-only handles of the active library for reads without its lock, on real library files.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "vornix/db/database.hpp"
#include "vornix/db/library_read_handles.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;

// A library file of `tracks` tracks.
fs::path make_library(const fs::path& path, int tracks) {
  auto db = open_database(path);
  EXPECT_TRUE(db) << db.error().to_string();
  for (int i = 0; db && i < tracks; ++i) {
    Track t;
    t.id = path.stem().string() + std::to_string(i);
    t.title = "T";
    t.file_path = "/music/" + t.id + ".flac";
    t.created_at = "2024-01-01T00:00:00+00:00";
    EXPECT_TRUE(upsert_track(*db, t));
  }
  return path;
}

std::optional<std::uint64_t> tracks_read(LibraryReadHandles& handles, const std::function<void()>& during = {}) {
  auto read = handles.read([&](Database& db) {
    if (during) during();
    return count_tracks(db);
  });
  if (!read) return std::nullopt;
  EXPECT_TRUE(*read) << read->error().to_string();
  return read->value_or(0);
}

// A read is of the file published when it began and counts only while that file is still the published one at its
// end; a file put in the published one's place is not the file the lock's handle has open.
TEST(LibraryReadHandles, AReadIsOfTheFilePublishedThroughoutOrNone) {
  testing::TempDir dir;
  const fs::path one = make_library(dir.path() / "one" / "vornix.db", 3);
  const fs::path two = make_library(dir.path() / "two" / "vornix.db", 5);
  LibraryReadHandles handles;
  EXPECT_EQ(tracks_read(handles), std::nullopt) << "nothing published";

  (void)handles.publish(one);
  EXPECT_EQ(tracks_read(handles), 3u);
  EXPECT_EQ(tracks_read(handles), 3u) << "again, on the handle kept";

  EXPECT_EQ(tracks_read(handles, [&] { (void)handles.publish(two); }), std::nullopt) << "another file published during the read";
  EXPECT_EQ(tracks_read(handles), 5u);
  EXPECT_EQ(tracks_read(handles, [&] { (void)handles.publish(two); }), std::nullopt)
      << "the same file published again is a switch too (a profile left and entered)";
  EXPECT_EQ(handles.published(), two);

  // Another file moved into the published one's place before a handle of it was opened.
  (void)handles.publish(one);
  const fs::path other = make_library(dir.path() / "other" / "vornix.db", 7);
  fs::rename(other, one);
  EXPECT_EQ(tracks_read(handles), std::nullopt);
  (void)handles.publish(one);
  EXPECT_EQ(tracks_read(handles), 7u) << "published again, it is the file the lock's handle has";

  (void)handles.publish(dir.path() / "missing" / "vornix.db");
  EXPECT_EQ(tracks_read(handles), std::nullopt) << "no file there";
}

} // namespace
} // namespace vornix
