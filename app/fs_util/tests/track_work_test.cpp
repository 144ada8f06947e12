#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "vornix/fs_util/fs_util.hpp"
#include "vornix/fs_util/track_turn.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

constexpr std::string_view kId = "0f8d2c1e-5a4b-4c3d-9e8f-7a6b5c4d3e2f";

TEST(TrackWork, NamesOfTheRewritesWorkPlaces) {
  struct Case {
    std::string path;
    bool work;
    std::optional<std::string> replaygain_owner;
  };
  const std::string rg = ".song.rg-" + std::string(kId);
  const Case cases[] = {
      {"/m/a/song.flac", false, std::nullopt},
      {"/m/a/" + rg + ".flac", true, "/m/a/song.flac"},
      {"/m/a/.my.rg-song.rg-" + std::string(kId) + ".mp3", true, "/m/a/my.rg-song.mp3"},
      {"/m/a/" + rg, true, "/m/a/song"},                                   // a file without extension
      {"/m/a/song.rg-" + std::string(kId) + ".flac", false, std::nullopt}, // not hidden: the user's
      {"/m/a/.song.rg-short.flac", false, std::nullopt},
      {"/m/a/.song.rg-" + std::string(36, 'z') + ".flac", false, std::nullopt},
      {"/m/a/.tag-work", true, std::nullopt},
      {"/m/a/.tag-work/edit/tagged.flac", true, std::nullopt},
      {"/m/a/.cover-work/tagged.m4a", true, std::nullopt},
      {"/m/a/song.vornix_enc_tmp", true, std::nullopt},
      {"/m/a/song.vornix_dec_tmp", true, std::nullopt},
      {"/m/a/.vornix_dec_tmp", false, std::nullopt},
      {"/m/a/.song.vornix-new.m4a", true, std::nullopt},
      {"/m/a/song.vornix-new.m4a", false, std::nullopt},
      {"/m/tag-work/song.flac", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_track_work_path(c.path), c.work);
    const auto owner = replaygain_temporary_owner(c.path);
    EXPECT_EQ(owner ? std::optional<std::string>(owner->string()) : std::nullopt, c.replaygain_owner);
  }
  EXPECT_EQ(replaygain_temporary_owner(replaygain_temporary_path("/m/a/song.flac", kId)), fs::path("/m/a/song.flac"));
}

// A leftover goes unless a rewrite of this process holds its work place's turn; the ingest's pending
// file and the user's own files are never removed.
TEST(TrackWork, LeftoversGoWhileALiveRewritesWorkStays) {
  TempDir dir;
  const fs::path a = fs::canonical(dir.path()) / "a";
  write_file(a / "song.flac", "sound");
  const fs::path rg = replaygain_temporary_path(a / "song.flac", kId);
  const fs::path tag_work = a / ".tag-work";
  const fs::path sealed = a / "song.vornix_enc_tmp";
  const fs::path pending = a / ".song.vornix-new.flac";
  for (const fs::path& f : {rg, tag_work / "edit" / "tagged.flac", sealed, pending}) write_file(f, "copy");

  {
    const auto replaygain_live = take_file_turn(a / "song.flac");
    const auto tags_live = take_file_turn(tag_work);
    const auto vault_live = take_file_turn(sealed);
    for (const fs::path& f : {rg, tag_work, sealed}) EXPECT_FALSE(sweep_track_work_leftover(f)) << f;
  }
  for (const fs::path& f : {rg, tag_work, sealed}) {
    EXPECT_TRUE(fs::exists(f)) << f;
    EXPECT_TRUE(sweep_track_work_leftover(f)) << f;
    EXPECT_FALSE(fs::exists(f)) << f;
  }
  EXPECT_FALSE(sweep_track_work_leftover(pending));
  EXPECT_FALSE(sweep_track_work_leftover(a / "song.flac"));
  EXPECT_TRUE(fs::exists(pending));
  EXPECT_TRUE(fs::exists(a / "song.flac"));

  // A link in a work folder's place goes itself; what it leads to stays.
  write_file(dir / "elsewhere" / "keep.flac", "mine");
  fs::create_directory_symlink(dir / "elsewhere", a / ".cover-work");
  EXPECT_TRUE(sweep_track_work_leftover(a / ".cover-work"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(a / ".cover-work")));
  EXPECT_TRUE(fs::exists(dir / "elsewhere" / "keep.flac"));
}

} // namespace
} // namespace vornix
