#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "vornix/base/file_ops.hpp"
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
      // A move's copy and a cover's copy, hidden beside where they go; a killed atomic write's temporary.
      {"/m/a/.song.flac." + std::string(kId) + ".vornix-move", true, std::nullopt},
      {"/m/a/song.flac." + std::string(kId) + ".vornix-move", false, std::nullopt},
      {"/m/a/.song.flac.short.vornix-move", false, std::nullopt},
      {"/m/a/.cover.jpg." + std::string(kId) + ".tmp", true, std::nullopt},
      {"/m/a/.Folder.PNG." + std::string(kId) + ".tmp", true, std::nullopt},
      {"/m/a/.notes.txt." + std::string(kId) + ".tmp", false, std::nullopt}, // not a cover's
      {"/m/a/.cover.jpg.tmp", false, std::nullopt},
      {"/m/a/cover.json.tmp-0123456789abcdef", true, std::nullopt},
      {"/m/a/song.json.tmp-0123456789abcdef", true, std::nullopt},
      {"/m/a/cover.json.tmp-0123456789ABCDEF", false, std::nullopt},
      {"/m/a/cover.json.tmp-0123", false, std::nullopt},
      {"/m/a/cover.json.tmp", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_track_work_path(c.path), c.work);
    const auto owner = replaygain_temporary_owner(c.path);
    EXPECT_EQ(owner ? std::optional<std::string>(owner->string()) : std::nullopt, c.replaygain_owner);
  }
  EXPECT_EQ(replaygain_temporary_owner(replaygain_temporary_path("/m/a/song.flac", kId)), fs::path("/m/a/song.flac"));
  EXPECT_TRUE(is_track_work_path(move_temporary_path("/m/a/song.flac", kId)));
  EXPECT_TRUE(is_track_work_path(cover_copy_temporary_path("/m/a/cover.jpg", kId)));
  EXPECT_EQ(move_temporary_path("/m/a/song.flac", kId), fs::path("/m/a/.song.flac." + std::string(kId) + ".vornix-move"));
}

// What a killed move, cover copy or cover write left goes; the same work of a live one stays, and so do
// names that only look alike.
TEST(TrackWork, LeftoversOfMovesAndCoverWritesGoWhileLiveOnesStay) {
  TempDir dir;
  const fs::path a = fs::canonical(dir.path()) / "a";
  write_file(a / "song.flac", "sound");
  const fs::path move = move_temporary_path(a / "song.flac", kId);
  const fs::path cover_copy = cover_copy_temporary_path(a / "cover.jpg", kId);
  const fs::path cover_write = a / "cover.json.tmp-0123456789abcdef";
  const fs::path lyrics_write = a / "song.json.tmp-fedcba9876543210";
  const fs::path theirs = a / ".notes.txt.0f8d2c1e-5a4b-4c3d-9e8f-7a6b5c4d3e2f.tmp";
  for (const fs::path& f : {move, cover_copy, cover_write, lyrics_write, theirs}) write_file(f, "part");
  {
    const auto moving = take_work_place_turn(move);
    const auto copying = take_work_place_turn(cover_copy);
    const auto writing_cover = take_work_place_turn(atomic_temp_path(a / "cover.jpg"));
    const auto writing_lyrics = take_work_place_turn(atomic_temp_path(a / "song.lrc"));
    for (const fs::path& f : {move, cover_copy, cover_write, lyrics_write}) {
      EXPECT_FALSE(sweep_track_work_leftover(f)) << f;
      EXPECT_TRUE(fs::exists(f)) << f;
    }
  }
  for (const fs::path& f : {move, cover_copy, cover_write, lyrics_write}) {
    EXPECT_TRUE(sweep_track_work_leftover(f)) << f;
    EXPECT_FALSE(fs::exists(f)) << f;
  }
  EXPECT_FALSE(sweep_track_work_leftover(theirs));
  EXPECT_TRUE(fs::exists(theirs));
  // A folder under a temporary's name is nobody's leftover of ours.
  fs::create_directories(a / "cover.json.tmp-00000000000000aa" / "inside");
  EXPECT_FALSE(sweep_track_work_leftover(a / "cover.json.tmp-00000000000000aa"));
  EXPECT_TRUE(fs::exists(a / "cover.json.tmp-00000000000000aa" / "inside"));
  // A turn taken through a linked folder is the same place's turn.
  fs::create_directory_symlink(a, dir / "via");
  write_file(move, "part");
  {
    const auto moving = take_work_place_turn(dir / "via" / move.filename());
    EXPECT_FALSE(sweep_track_work_leftover(move));
  }
  EXPECT_TRUE(sweep_track_work_leftover(move));
}

// The real operations, with a scan's sweep tried on the temporary just before it is renamed into place.
class SweepBeforeRename final : public FileOps {
public:
  mutable std::vector<bool> swept;
  Status write_file(const fs::path& p, std::span<const std::uint8_t> b, bool sync) const override {
    return real().write_file(p, b, sync);
  }
  Status append_file(const fs::path& p, std::span<const std::uint8_t> b) const override { return real().append_file(p, b); }
  Status rename(const fs::path& from, const fs::path& to) const override {
    swept.push_back(sweep_track_work_leftover(from));
    return real().rename(from, to);
  }
  Status copy_file(const fs::path& from, const fs::path& to) const override { return real().copy_file(from, to); }
  Status remove_file(const fs::path& p) const override { return real().remove_file(p); }
  Status create_directories(const fs::path& p) const override { return real().create_directories(p); }
  Result<std::vector<std::uint8_t>> read_file(const fs::path& p) const override { return real().read_file(p); }
  Result<FileMetadata> metadata(const fs::path& p) const override { return real().metadata(p); }
  Status create_new_file(const fs::path& p, std::span<const std::uint8_t> b, std::uint32_t mode) const override {
    return real().create_new_file(p, b, mode);
  }
  Status sync_directory(const fs::path& p) const override { return real().sync_directory(p); }

private:
  static const FileOps& real() { return real_file_ops(); }
};

// A cover or lyrics file written beside a track: a scan meanwhile never takes the write's temporary
// away, and the file arrives whole.
TEST(TrackWork, AnAtomicWritesTemporaryIsLiveUntilItIsRenamed) {
  TempDir dir;
  SweepBeforeRename ops;
  for (const char* name : {"cover.jpg", "song.lrc"}) {
    SCOPED_TRACE(name);
    const fs::path target = dir / "a" / name;
    ASSERT_TRUE(write_json_atomic(target, std::string_view("whole"), FileEnv{.ops = &ops, .attempts = 1}));
    EXPECT_EQ(testing::read_file(target), "whole");
  }
  EXPECT_EQ(ops.swept, (std::vector<bool>{false, false}));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / "a")) names.push_back(e.path().filename().string());
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"cover.jpg", "song.lrc"}));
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
