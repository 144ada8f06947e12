#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "vornix/library/image_refs.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {
namespace fs = std::filesystem;

// Makes the parent folders first, because an ofstream does not create them and would fail without
// a word.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "jpg";
}

TEST(ImageRefs, PlaylistCoverPrefersTheStoredFileThenThePlaylistsOwn) {
  testing::TempDir tmp;
  const fs::path data = tmp.path() / "data";
  const fs::path outside = tmp.path() / "elsewhere" / "cover.jpg";
  touch(data / "covers" / "stored.png");
  touch(data / "playlists" / "with-own.jpg");
  touch(outside);
  // A test for mere existence would take this folder for a cover; the "folder-own" case needs a
  // regular file to be asked for.
  fs::create_directories(data / "playlists" / "folder-own.jpg");
  touch(data / "escape.jpg"); // what "playlists/../escape.jpg" would reach

  struct Case {
    std::string_view name;
    std::string id;
    std::optional<std::string> stored;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"stored file inside the data folder", "no-own", "covers/stored.png", "vornix://data/covers/stored.png"},
      {"stored file gone, own cover present", "with-own", "covers/gone.png", "vornix://data/playlists/with-own.jpg"},
      {"no stored cover, own cover present", "with-own", std::nullopt, "vornix://data/playlists/with-own.jpg"},
      {"neither: the stored text stays", "no-own", "covers/gone.png", "covers/gone.png"},
      {"neither and nothing stored", "no-own", std::nullopt, std::nullopt},
      {"stored file outside the data folder stays as stored", "no-own", outside.string(), outside.string()},
      {"a folder named like the cover is no cover", "folder-own", std::nullopt, std::nullopt},
      {"a stored id that is no plain name builds no path", "../escape", std::nullopt, std::nullopt},
      {"a reference is kept as it is", "no-own", "vornix://data/x.jpg", "vornix://data/x.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the optional itself, so "nothing" and "unresolved text" stay apart:
    // "covers/gone.png" comes back as it was, nullopt stays nullopt.
    Playlist p{.id = c.id, .name = "n", .track_ids = {}, .created_at = "t", .cover_path = c.stored};
    EXPECT_EQ(attach_playlist_cover(data, p).cover_path, c.expected);
  }
}

TEST(ImageRefs, ProfilePicturesOutsideTheDataFolderAreDropped) {
  testing::TempDir tmp;
  const fs::path data = tmp.path() / "data";
  touch(data / "profile" / "avatar.png");
  // This file exists, one level above the data folder, so the banner is dropped for its place and
  // not for being absent.
  touch(tmp.path() / "banner.png");
  LocalProfile p{.id = "1",
                 .display_name = "Ana",
                 .accent_color = "#fff",
                 .bio = std::nullopt,
                 .avatar_path = (data / "profile" / "avatar.png").string(),
                 .banner_path = (tmp.path() / "banner.png").string(),
                 .created_at = "t"};
  auto out = resolve_profile_image_paths(data, p);
  EXPECT_EQ(out.avatar_path, "vornix://data/profile/avatar.png");
  EXPECT_EQ(out.banner_path, std::nullopt);

  // A relative path with no file behind it is the other way to lose a picture.
  p.avatar_path = "profile/missing.png";
  p.banner_path = std::nullopt;
  out = resolve_profile_image_paths(data, p);
  EXPECT_EQ(out.avatar_path, std::nullopt);
  EXPECT_EQ(out.banner_path, std::nullopt);
}

} // namespace
} // namespace vornix
