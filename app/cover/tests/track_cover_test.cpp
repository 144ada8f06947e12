/*
 * Exercises save_track_cover and write_track_cover on real audio files in a temporary library. A
 * test first calls track_at, which makes the audio when needed and adds its database row, then
 * runs one of the two functions. It then checks up to three places that must agree: the picture
 * file beside the audio, the picture inside the audio file, and the cover path stored in the row.
 * The refusal and failure tests check the reverse, that the error text is right and the earlier
 * state is still there.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cover_fixture.hpp"
#include "image_support.hpp"
#include "vornix/base/faulty_file_ops.hpp"
#include "vornix/cover/covers.hpp"
#include "vornix/fs_util/track_turn.hpp"
#include "vornix/sidecar/sidecar.hpp"
#include "vornix/tags/file_tags.hpp"
#include "vornix/tags/tag_rewrite.hpp"
#include "vornix/testing/audio_fixtures.hpp"

namespace vornix {
namespace {
namespace fs = std::filesystem;
using cover_test::as_bytes;
using testing::read_file;
using testing::write_file;

class TrackCover : public cover_test::CoverFixture {
protected:
  // The base set-up runs first because root is inherited from it and the album folder is created
  // beneath root.
  void SetUp() override {
    CoverFixture::SetUp();
    fs::create_directories(root / "album");
  }

  // A track row for an audio file (made by ffmpeg when it does not exist yet).
  Track track_at(const std::string& id, const fs::path& file, std::string album = "Album") {
    // symlink_status looks at the name itself, not at its target, so a link counts as present,
    // even a dangling one, and ffmpeg is not asked to write through it. Tests that prepare their
    // own file or link rely on this.
    if (!fs::exists(fs::symlink_status(file))) testing::make_audio(file, "sine=frequency=440:duration=1");
    add(id, file, album);
    auto db = lock_db(state->db);
    // Returns the row as the database holds it, unwrapping first the lookup's result and then the
    // optional row. The copy predates any save the test makes, so its cover_path does not show the
    // outcome; stored_cover does.
    return get_track_by_id(**db, id).value().value();
  }
  // Reads the row afresh. nullopt covers three cases: the lookup failed, there is no such row, or
  // the row has no cover.
  std::optional<std::string> stored_cover(const std::string& id) {
    auto db = lock_db(state->db);
    auto t = get_track_by_id(**db, id);
    return t && *t ? (*t)->cover_path : std::nullopt;
  }
  fs::path bin;
};

// The streams of a file as ffprobe lists them: "audio,0", "video,1" (type, attached picture).
std::vector<std::string> streams_of(const fs::path& file) {
  // csv=p=0 drops the section name that ffprobe would put before the values, so a line holds just
  // the type and the flag.
  const std::vector<std::string> args{"-v",  "error",   "-show_entries", "stream=codec_type:stream_disposition=attached_pic",
                                      "-of", "csv=p=0", file.native()};
  auto out = run_sidecar_blocking(SidecarLookup::for_this_process(), "ffprobe", args, std::chrono::seconds(60));
  // EXPECT, not ASSERT: an ASSERT returns without a value and does not compile in a function that
  // returns a vector. After a failed start the loop below gets empty text and the list comes back
  // empty, so the caller's comparison fails too.
  EXPECT_TRUE(out && out->success);
  std::vector<std::string> lines;
  std::string line;
  for (char c : out ? out->stdout_bytes : "") {
    // A line is taken when its newline arrives. "audio,0\r\nvideo,1\n" gives {"audio,0",
    // "video,1"}: the carriage return is dropped and blank lines are skipped.
    if (c == '\n') {
      if (!line.empty()) lines.push_back(line);
      line.clear();
    } else if (c != '\r') {
      line += c;
    }
  }
  return lines;
}

TEST_F(TrackCover, EmbedsTheCoverIntoMp3FlacAndM4a) {
  const auto jpeg = cover_test::make_image(300, 300, cover_test::Saved::Jpeg);
  for (const std::string ext : {"mp3", "flac", "m4a"}) {
    SCOPED_TRACE(ext);
    // One folder per format, because tracks in the same folder share one cover.jpg and the checks
    // on it would then say nothing about the later formats.
    const auto folder = root / ext;
    fs::create_directories(folder);
    const auto t = track_at("t-" + ext, folder / ("song." + ext));
    auto cover = save_track_cover(*state, t.id, as_bytes(jpeg));
    ASSERT_TRUE(cover) << cover.error().to_string();
    EXPECT_EQ(*cover, (folder / "cover.jpg").native());
    EXPECT_EQ(stored_cover(t.id), *cover);
    // A picture that is already JPEG reaches the folder byte for byte; the PNG test below covers
    // the case that needs converting.
    EXPECT_EQ(read_file(folder / "cover.jpg"), jpeg);
    // An embedded picture shows up in ffprobe as a video stream with the attached picture flag
    // set, hence "video,1" beside the sound.
    EXPECT_EQ(streams_of(folder / ("song." + ext)), (std::vector<std::string>{"audio,0", "video,1"}));
    EXPECT_FALSE(fs::exists(folder / ".tag-work"));
  }
}

// Rewriting a file by renaming a new one over it has two traps: renaming onto the link would turn
// the link into a plain file, and the new file would carry its own mode. Both are checked here.
TEST_F(TrackCover, ALinkedFileIsRewrittenWhereTheLinkLeadsAndKeepsItsMode) {
  const auto jpeg = cover_test::make_image(64, 64, cover_test::Saved::Jpeg);
  const auto folder = root / "linked";
  fs::create_directories(folder);
  const auto real = testing::make_audio(folder / "real.mp3", "sine=frequency=440:duration=1");
  // 0640 differs from the 0644 that a new file gets under the common umask 022, so a lost mode
  // would be noticed.
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  // The relative target is resolved from the link's own folder, so it leads to linked/real.mp3.
  fs::create_symlink("real.mp3", folder / "song.mp3");
  const auto t = track_at("l", folder / "song.mp3");
  auto cover = save_track_cover(*state, t.id, as_bytes(jpeg));
  ASSERT_TRUE(cover) << cover.error().to_string();
  EXPECT_TRUE(fs::is_symlink(folder / "song.mp3"));
  EXPECT_EQ(streams_of(real), (std::vector<std::string>{"audio,0", "video,1"}));
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  // The mask removes the file type bits: 0100640 & 07777 is 0640.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_FALSE(fs::exists(folder / ".tag-work"));
}

TEST_F(TrackCover, RefusalsLeaveNothingBehind) {
  const auto outside = home.home() / "elsewhere";
  fs::create_directories(outside);
  const auto gone = track_at("gone", root / "album" / "gone.mp3");
  // Only the file goes; the row stays, so the lookup succeeds and the refusal has to come from the
  // path.
  fs::remove(gone.file_path);
  track_at("outside", outside / "o.mp3");
  // An audio file inside the root reached through a link in a folder outside it: the cover would land outside.
  track_at("inner", root / "album" / "inner.mp3");
  fs::create_symlink(root / "album" / "inner.mp3", outside / "link.mp3");
  track_at("linked", outside / "link.mp3");
  struct Case {
    std::string id;
    std::string error;
  };
  const Case cases[] = {
      {"nobody", "Pista no encontrada"},
      {"gone", "Ruta de audio inválida"},
      {"outside", "Ruta fuera de la biblioteca"},
      {"linked", "Ruta fuera de la biblioteca"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // The bytes are no picture, yet the errors expected are about the track and its path, so those
    // are what the caller hears of first.
    auto r = write_track_cover(*state, c.id, as_bytes("img"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  EXPECT_FALSE(fs::exists(outside / "cover.jpg"));
  EXPECT_FALSE(fs::exists(root / "album" / "cover.jpg"));
  EXPECT_EQ(stored_cover("linked"), std::nullopt);
}

TEST_F(TrackCover, AnUnresolvableRootSaysWhy) {
  // The track is made while the music root is still valid; the root is swapped for the dangling
  // link only afterwards. Nothing creates "nowhere", so the link cannot be resolved.
  const auto t = track_at("t", root / "album" / "a.mp3");
  fs::create_symlink(state->data_dir / "nowhere", state->data_dir / "dangling");
  {
    auto music = state->music_root.lock();
    ASSERT_TRUE(music);
    **music = state->data_dir / "dangling";
  }
  auto r = write_track_cover(*state, t.id, as_bytes("img"));
  ASSERT_FALSE(r);
  // Only the start is compared, since the reason after the colon comes from the failed resolution.
  EXPECT_TRUE(r.error().to_string().starts_with("Carpeta de música inválida: ")) << r.error().to_string();
}

TEST_F(TrackCover, AFailedWriteKeepsThePreviousCoverWhole) {
  const auto t = track_at("t", root / "album" / "a.mp3");
  const auto first = cover_test::make_image(20, 20, cover_test::Saved::Jpeg);
  ASSERT_TRUE(write_track_cover(*state, t.id, as_bytes(first)));
  // The two operations fail at different stages: CreateNew before a new file exists, Rename when
  // the new picture is already written under a temporary name and must be cleaned up.
  for (FileOp op : {FileOp::CreateNew, FileOp::Rename}) {
    FaultyFileOps faulty;
    faulty.fail(op, EIO, -1);
    auto r = write_track_cover(*state, t.id, as_bytes(cover_test::make_image(30, 30, cover_test::Saved::Jpeg)),
                               FileEnv{.ops = &faulty, .attempts = 1});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "No se pudo guardir la carátula");
    // The first picture is 20x20 and the attempted one 30x30, so a replaced or half-written cover
    // cannot equal the first one's bytes.
    EXPECT_EQ(read_file(root / "album" / "cover.jpg"), first);
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(root / "album")) left.push_back(e.path().filename());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::ranges::sort(left);
    EXPECT_EQ(left, (std::vector<fs::path>{"a.mp3", "cover.jpg"})) << "no temporary file stays";
  }
}

// A link named cover.jpg gives way to a regular file, while its target outside the library keeps
// its text. A regular cover.jpg of the user's is treated differently: the new picture goes beside
// it, as a later test shows.
TEST_F(TrackCover, ALinkNamedCoverIsReplacedNotWrittenThrough) {
  const auto t = track_at("t", root / "album" / "a.mp3");
  const auto victim = home.home() / "victim.txt";
  write_file(victim, "keep me");
  fs::create_symlink(victim, root / "album" / "cover.jpg");
  const auto jpeg = cover_test::make_image(20, 20, cover_test::Saved::Jpeg);
  ASSERT_TRUE(write_track_cover(*state, t.id, as_bytes(jpeg)));
  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_FALSE(fs::is_symlink(root / "album" / "cover.jpg"));
  EXPECT_EQ(read_file(root / "album" / "cover.jpg"), jpeg);
}

TEST_F(TrackCover, OneCoverPerFolderTheLastWriteWins) {
  const auto a = track_at("a", root / "album" / "a.mp3");
  const auto b = track_at("b", root / "album" / "b.mp3");
  const auto first = cover_test::make_image(20, 20, cover_test::Saved::Jpeg);
  const auto second = cover_test::make_image(24, 24, cover_test::Saved::Jpeg);
  ASSERT_TRUE(save_track_cover(*state, a.id, as_bytes(first)));
  ASSERT_TRUE(save_track_cover(*state, b.id, as_bytes(second)));
  EXPECT_EQ(stored_cover("a"), (root / "album" / "cover.jpg").native());
  // Both rows hold the same path, so after the second save track a shows b's picture as well.
  EXPECT_EQ(stored_cover("b"), (root / "album" / "cover.jpg").native());
  EXPECT_EQ(read_file(root / "album" / "cover.jpg"), second);
}

TEST_F(TrackCover, TheUsersOwnCoverJpgStaysAndOursGoesBesideIt) {
  const auto a = track_at("a", root / "album" / "a.mp3");
  const auto b = track_at("b", root / "album" / "b.mp3");
  const auto users = cover_test::make_image(30, 30, cover_test::Saved::Jpeg);
  // Written directly, not through a save, which is what makes this cover the user's. The three
  // pictures differ in size (30, 20 and 24 pixels), so a comparison tells which one a file holds.
  write_file(root / "album" / "cover.jpg", users);
  const auto first = cover_test::make_image(20, 20, cover_test::Saved::Jpeg);
  const auto second = cover_test::make_image(24, 24, cover_test::Saved::Jpeg);
  auto cover = save_track_cover(*state, a.id, as_bytes(first));
  ASSERT_TRUE(cover) << cover.error().to_string();
  EXPECT_EQ(*cover, (root / "album" / "cover.vornix.jpg").native());
  EXPECT_EQ(read_file(root / "album" / "cover.jpg"), users);
  EXPECT_EQ(read_file(root / "album" / "cover.vornix.jpg"), first);
  // Our own picture beside it is ours to replace; the user's still stays.
  ASSERT_TRUE(save_track_cover(*state, b.id, as_bytes(second)));
  EXPECT_EQ(stored_cover("b"), (root / "album" / "cover.vornix.jpg").native());
  EXPECT_EQ(read_file(root / "album" / "cover.vornix.jpg"), second);
  EXPECT_EQ(read_file(root / "album" / "cover.jpg"), users);
  // The same through the folder-only write.
  ASSERT_TRUE(write_track_cover(*state, a.id, as_bytes(first)));
  EXPECT_EQ(read_file(root / "album" / "cover.jpg"), users);
}

// When the audio file cannot take the picture, the whole save is refused: no folder cover, no
// stored path, and the audio bytes stay as they were.
TEST_F(TrackCover, AFileTagLibCannotWriteIsRefusedNotReportedSaved) {
  // Raw ADTS AAC: audio ffmpeg plays, with no tag TagLib writes.
  const fs::path aac = root / "album" / "a.aac";
  testing::make_audio(aac, "sine=frequency=440:duration=1", {"-c:a", "aac", "-f", "adts"});
  const auto t = track_at("t", aac);
  const auto audio = read_file(aac);
  const auto jpeg = cover_test::make_image(20, 20, cover_test::Saved::Jpeg);
  auto cover = save_track_cover(*state, t.id, as_bytes(jpeg));
  ASSERT_FALSE(cover);
  // The message has two parts, the general failure and then the tag layer's reason, so a change to
  // either constant carries over to this check.
  EXPECT_EQ(cover.error().to_string(), std::string(kCoverFileNotWritten) + ": " + std::string(kTagFormatUnsupported));
  EXPECT_FALSE(fs::exists(root / "album" / "cover.jpg"));
  EXPECT_EQ(stored_cover("t"), std::nullopt);
  EXPECT_EQ(read_file(aac), audio);
}

TEST_F(TrackCover, TheFolderCoverIsAJpegWithTheFoldersModeAndTheFileGetsThePicture) {
  const auto t = track_at("t", root / "album" / "a.flac");
  ASSERT_EQ(::chmod(t.file_path.c_str(), 0644), 0);
  const auto png = cover_test::make_image(40, 30, cover_test::Saved::Png);
  auto cover = save_track_cover(*state, t.id, as_bytes(png));
  ASSERT_TRUE(cover) << cover.error().to_string();
  const std::string folder_cover = read_file(root / "album" / "cover.jpg");
  EXPECT_EQ(sniff_image_format(as_bytes(folder_cover)), ImageFormat::Jpeg);
  struct stat st {};
  ASSERT_EQ(::stat((root / "album" / "cover.jpg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // The file holds the picture as it was given.
  const auto front = read_front_cover(t.file_path);
  ASSERT_TRUE(front);
  EXPECT_EQ(front->mime, "image/png");
  EXPECT_EQ(std::string(front->bytes.begin(), front->bytes.end()), png);
}

// The first two cases fail on the picture, with a writable file. The third uses a real JPEG, so
// the read-only file is the only thing left to refuse.
TEST_F(TrackCover, WhatIsNoPictureOrAFileThatCannotTakeItChangesNothing) {
  const auto t = track_at("t", root / "album" / "a.mp3");
  const auto audio = read_file(t.file_path);
  const auto jpeg = cover_test::make_image(50, 50, cover_test::Saved::Jpeg);
  struct Case {
    std::string name;
    std::string image;
    std::function<void()> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"empty bytes", "", [] {}, "No se pudo leer la portada"},
      {"not a picture", "img", [] {}, "No se pudo leer la portada"},
      {"a read-only audio file", jpeg, [&] { fs::permissions(t.file_path, fs::perms::owner_read); },
       std::string(kCoverFileNotWritten) + ": " + std::string(kTagFileReadOnly)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto cover = save_track_cover(*state, t.id, as_bytes(c.image));
    // Write permission returns before the first ASSERT, because a failing ASSERT leaves the test
    // at once and the file would stay read-only.
    fs::permissions(t.file_path, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_FALSE(cover);
    EXPECT_EQ(cover.error().to_string(), c.error);
    EXPECT_FALSE(fs::exists(root / "album" / "cover.jpg"));
    EXPECT_EQ(stored_cover("t"), std::nullopt);
    EXPECT_EQ(read_file(t.file_path), audio);
    EXPECT_FALSE(fs::exists(root / "album" / ".tag-work"));
  }
}

// The album name "TikTok" in the row is what sets this track apart. The save still succeeds and
// writes the folder picture, but the audio file keeps its exact bytes.
TEST_F(TrackCover, ATrackFromTikTokKeepsItsFile) {
  const auto tiktok = track_at("tt", root / "album" / "tt.mp3", "TikTok");
  const auto audio = read_file(tiktok.file_path);
  const auto jpeg = cover_test::make_image(50, 50, cover_test::Saved::Jpeg);
  auto cover = save_track_cover(*state, "tt", as_bytes(jpeg));
  ASSERT_TRUE(cover) << cover.error().to_string();
  EXPECT_EQ(read_file(*cover), jpeg);
  EXPECT_EQ(read_file(tiktok.file_path), audio);
}

TEST_F(TrackCover, FilesWithoutExtensionOrWithAColonInTheNameGetTheirPicture) {
  // Made under plain names first: ffmpeg itself would read "x:" as a protocol.
  testing::make_audio(root / "album" / "made.mp3", "sine=duration=1");
  fs::copy_file(root / "album" / "made.mp3", root / "album" / "noext");
  fs::rename(root / "album" / "made.mp3", root / "album" / "x:y.mp3");
  const auto jpeg = cover_test::make_image(50, 50, cover_test::Saved::Jpeg);
  for (const std::string id : {"plain", "colon"}) {
    SCOPED_TRACE(id);
    // Both files exist by now, so track_at only adds the row and does not call ffmpeg on these
    // names. They share one folder and its cover, which is why the checks look at the picture
    // inside the file.
    const auto t = track_at(id, root / "album" / (id == "plain" ? "noext" : "x:y.mp3"));
    ASSERT_TRUE(save_track_cover(*state, id, as_bytes(jpeg)));
    const auto front = read_front_cover(t.file_path);
    ASSERT_TRUE(front);
    EXPECT_EQ(std::string(front->bytes.begin(), front->bytes.end()), jpeg);
  }
}

// Four saves run at once in one folder. The final cover.jpg depends on which save comes last, so
// it is not compared; what must hold is that no track ends up with another's picture or with none.
TEST_F(TrackCover, CoversOfOneFolderAtOnceAllReachTheirFiles) {
  constexpr int kTracks = 4;
  std::vector<std::string> images;
  for (int i = 0; i < kTracks; ++i) {
    track_at("t" + std::to_string(i), root / "album" / ("t" + std::to_string(i) + ".mp3"));
    // Widths 20 to 23 make the four pictures distinct, so a swapped one is caught. Rows and
    // pictures are complete before the first thread starts, so the vector does not grow while
    // threads read it.
    images.push_back(cover_test::make_image(20 + i, 20, cover_test::Saved::Jpeg));
  }
  std::vector<std::thread> savers;
  for (int i = 0; i < kTracks; ++i)
    savers.emplace_back([&, i] { EXPECT_TRUE(save_track_cover(*state, "t" + std::to_string(i), as_bytes(images[i]))); });
  // The threads hold references to images and the fixture's state, so they are joined before the
  // results are read and before those go away.
  for (auto& s : savers) s.join();
  for (int i = 0; i < kTracks; ++i) {
    SCOPED_TRACE(i);
    const auto front = read_front_cover(root / "album" / ("t" + std::to_string(i) + ".mp3"));
    ASSERT_TRUE(front);
    EXPECT_EQ(std::string(front->bytes.begin(), front->bytes.end()), images[i]);
  }
  // The savers work in the same folder, so the work folder must be gone once the last of them has
  // finished, whatever order they ended in.
  EXPECT_FALSE(fs::exists(root / "album" / ".tag-work"));
}

} // namespace
} // namespace vornix
