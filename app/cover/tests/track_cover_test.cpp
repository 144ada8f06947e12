#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cover_fixture.hpp"
#include "image_support.hpp"
#include "vornix/cover/covers.hpp"
#include "vornix/fs_util/faulty_file_ops.hpp"
#include "vornix/fs_util/track_turn.hpp"
#include "vornix/testing/audio_fixtures.hpp"

namespace vornix {
namespace {
namespace fs = std::filesystem;
using cover_test::as_bytes;
using testing::read_file;
using testing::write_file;

class TrackCover : public cover_test::CoverFixture {
protected:
  void SetUp() override {
    CoverFixture::SetUp();
    fs::create_directories(root / "album");
    bin = home.home() / "bin";
    fs::create_directories(bin);
  }

  // A track row for an audio file (made by ffmpeg when it does not exist yet).
  Track track_at(const std::string& id, const fs::path& file, std::string album = "Album") {
    if (!fs::exists(fs::symlink_status(file))) testing::make_audio(file, "sine=frequency=440:duration=1");
    add(id, file, album);
    auto db = lock_db(state->db);
    return get_track_by_id(**db, id).value().value();
  }
  std::optional<std::string> stored_cover(const std::string& id) {
    auto db = lock_db(state->db);
    auto t = get_track_by_id(**db, id);
    return t && *t ? (*t)->cover_path : std::nullopt;
  }
  // A stand-in ffmpeg that runs `body` (sh), found before anything on PATH.
  CoverEmbedOptions fake_ffmpeg(const std::string& body, std::chrono::milliseconds limit = kFfmpegLimit) {
    write_file(bin / "ffmpeg", "#!/bin/sh\n" + body + "\n");
    fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
    return {.lookup = {.binaries_dir = bin, .search_path = ""}, .limit = limit};
  }
  static CoverEmbedOptions real_ffmpeg() { return {}; }

  fs::path bin;
};

// The streams of a file as ffprobe lists them: "audio,0", "video,1" (type, attached picture).
std::vector<std::string> streams_of(const fs::path& file) {
  const std::vector<std::string> args{"-v",  "error",   "-show_entries", "stream=codec_type:stream_disposition=attached_pic",
                                      "-of", "csv=p=0", file.native()};
  auto out = run_sidecar_blocking(SidecarLookup::for_this_process(), "ffprobe", args, std::chrono::seconds(60));
  EXPECT_TRUE(out && out->success);
  std::vector<std::string> lines;
  std::string line;
  for (char c : out ? out->stdout_bytes : "") {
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
    const auto folder = root / ext;
    fs::create_directories(folder);
    const auto t = track_at("t-" + ext, folder / ("song." + ext));
    auto cover = save_track_cover(*state, t.id, as_bytes(jpeg), real_ffmpeg());
    ASSERT_TRUE(cover) << cover.error().to_string();
    EXPECT_EQ(*cover, (folder / "cover.jpg").native());
    EXPECT_EQ(stored_cover(t.id), *cover);
    EXPECT_EQ(read_file(folder / "cover.jpg"), jpeg);
    EXPECT_EQ(streams_of(folder / ("song." + ext)), (std::vector<std::string>{"audio,0", "video,1"}));
    EXPECT_FALSE(fs::exists(folder / ".cover-work"));
  }
}

TEST_F(TrackCover, ALinkedFileIsRewrittenWhereTheLinkLeadsAndKeepsItsMode) {
  const auto jpeg = cover_test::make_image(64, 64, cover_test::Saved::Jpeg);
  const auto folder = root / "linked";
  fs::create_directories(folder);
  const auto real = testing::make_audio(folder / "real.mp3", "sine=frequency=440:duration=1");
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  fs::create_symlink("real.mp3", folder / "song.mp3");
  const auto t = track_at("l", folder / "song.mp3");
  auto cover = save_track_cover(*state, t.id, as_bytes(jpeg), real_ffmpeg());
  ASSERT_TRUE(cover) << cover.error().to_string();
  EXPECT_TRUE(fs::is_symlink(folder / "song.mp3"));
  EXPECT_EQ(streams_of(real), (std::vector<std::string>{"audio,0", "video,1"}));
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_FALSE(fs::exists(folder / ".cover-work"));
}

TEST_F(TrackCover, RefusalsLeaveNothingBehind) {
  const auto outside = home.home() / "elsewhere";
  fs::create_directories(outside);
  const auto gone = track_at("gone", root / "album" / "gone.mp3");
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
    auto r = write_track_cover(*state, c.id, as_bytes("img"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  EXPECT_FALSE(fs::exists(outside / "cover.jpg"));
  EXPECT_FALSE(fs::exists(root / "album" / "cover.jpg"));
  EXPECT_EQ(stored_cover("linked"), std::nullopt);
}

TEST_F(TrackCover, AnUnresolvableRootSaysWhy) {
  const auto t = track_at("t", root / "album" / "a.mp3");
  fs::create_symlink(state->data_dir / "nowhere", state->data_dir / "dangling");
  {
    auto music = state->music_root.lock();
    ASSERT_TRUE(music);
    **music = state->data_dir / "dangling";
  }
  auto r = write_track_cover(*state, t.id, as_bytes("img"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("Carpeta de música inválida: ")) << r.error().to_string();
}

TEST_F(TrackCover, AFailedWriteKeepsThePreviousCoverWhole) {
  const auto t = track_at("t", root / "album" / "a.mp3");
  ASSERT_TRUE(write_track_cover(*state, t.id, as_bytes("first cover")));
  for (FileOp op : {FileOp::CreateNew, FileOp::Rename}) {
    FaultyFileOps faulty;
    faulty.fail(op, EIO, -1);
    auto r = write_track_cover(*state, t.id, as_bytes("second"), FileEnv{.ops = &faulty, .attempts = 1});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "No se pudo guardir la carátula");
    EXPECT_EQ(read_file(root / "album" / "cover.jpg"), "first cover");
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(root / "album")) left.push_back(e.path().filename());
    std::ranges::sort(left);
    EXPECT_EQ(left, (std::vector<fs::path>{"a.mp3", "cover.jpg"})) << "no temporary file stays";
  }
}

TEST_F(TrackCover, ALinkNamedCoverIsReplacedNotWrittenThrough) {
  const auto t = track_at("t", root / "album" / "a.mp3");
  const auto victim = home.home() / "victim.txt";
  write_file(victim, "keep me");
  fs::create_symlink(victim, root / "album" / "cover.jpg");
  ASSERT_TRUE(write_track_cover(*state, t.id, as_bytes("new")));
  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_FALSE(fs::is_symlink(root / "album" / "cover.jpg"));
  EXPECT_EQ(read_file(root / "album" / "cover.jpg"), "new");
}

TEST_F(TrackCover, OneCoverPerFolderTheLastWriteWins) {
  const auto a = track_at("a", root / "album" / "a.mp3");
  const auto b = track_at("b", root / "album" / "b.mp3");
  ASSERT_TRUE(save_track_cover(*state, a.id, as_bytes("A"), fake_ffmpeg("exit 1")));
  ASSERT_TRUE(save_track_cover(*state, b.id, as_bytes("B"), fake_ffmpeg("exit 1")));
  EXPECT_EQ(stored_cover("a"), (root / "album" / "cover.jpg").native());
  EXPECT_EQ(stored_cover("b"), (root / "album" / "cover.jpg").native());
  EXPECT_EQ(read_file(root / "album" / "cover.jpg"), "B");
}

TEST_F(TrackCover, EmbeddingIsBestEffort) {
  const auto t = track_at("t", root / "album" / "a.mp3");
  const auto audio = read_file(t.file_path);
  const auto tiktok = track_at("tt", root / "album" / "tt.mp3", "TikTok");
  const auto tiktok_audio = read_file(tiktok.file_path);
  struct Case {
    std::string name;
    std::string track;
    std::string image;
    CoverEmbedOptions options;
  };
  const Case cases[] = {
      {"empty image, real ffmpeg", "t", "", real_ffmpeg()},
      {"ffmpeg missing", "t", "img", {.lookup = {.binaries_dir = {}, .search_path = ""}}},
      {"ffmpeg hangs past the limit", "t", "img", fake_ffmpeg("sleep 30", std::chrono::milliseconds(300))},
      {"ffmpeg fails", "t", "img", fake_ffmpeg("exit 3")},
      {"tiktok", "tt", cover_test::make_image(50, 50, cover_test::Saved::Jpeg), real_ffmpeg()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cover = save_track_cover(*state, c.track, as_bytes(c.image), c.options);
    ASSERT_TRUE(cover) << cover.error().to_string();
    EXPECT_EQ(read_file(*cover), c.image);
    EXPECT_FALSE(fs::exists(root / "album" / ".cover-work"));
  }
  EXPECT_EQ(read_file(t.file_path), audio);
  EXPECT_EQ(read_file(tiktok.file_path), tiktok_audio);
}

TEST_F(TrackCover, FfmpegGetsTheFileProtocolOnlyAndTheAudioFilesContainer) {
  // Made under plain names first: ffmpeg itself would read "x:" as a protocol.
  testing::make_audio(root / "album" / "made.mp3", "sine=duration=1");
  fs::copy_file(root / "album" / "made.mp3", root / "album" / "noext");
  fs::rename(root / "album" / "made.mp3", root / "album" / "x:y.mp3");
  const auto plain = track_at("plain", root / "album" / "noext");
  const auto mp3 = track_at("mp3", root / "album" / "x:y.mp3");
  const auto log = home.home() / "argv.txt";
  const auto options = fake_ffmpeg(fmt::format("for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '{}'\nexit 1", log.native()));
  const auto folder = (root / "album").native();
  struct Case {
    std::string id;
    std::string audio;
    std::string output;
  };
  const Case cases[] = {
      {"plain", plain.file_path, "tagged.opus"},
      {"mp3", mp3.file_path, "tagged.mp3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(save_track_cover(*state, c.id, as_bytes("img"), options));
    const std::string expected = fmt::format(
        "-y\n-protocol_whitelist\nfile\n-i\nfile:{}\n-protocol_whitelist\nfile\n-i\nfile:{}/cover.jpg\n-map\n0\n-map\n1\n"
        "-c\ncopy\n-disposition:v:0\nattached_pic\nfile:{}/.cover-work/{}\n",
        c.audio, folder, folder, c.output);
    EXPECT_EQ(read_file(log), expected);
  }
}

TEST_F(TrackCover, EmbeddingsInOneFolderTakeTurns) {
  const auto a = track_at("a", root / "album" / "a.mp3");
  const auto b = track_at("b", root / "album" / "b.mp3");
  const auto log = home.home() / "turns.txt";
  // Each run marks its start and end; overlapping runs would interleave the marks.
  const auto options = fake_ffmpeg(fmt::format("echo start >> '{0}'\nsleep 0.3\necho end >> '{0}'\nexit 1", log.native()));
  std::thread other([&] { embed_cover_into_audio(take_track_turn("b"), b, (root / "album" / "cover.jpg").native(), options); });
  embed_cover_into_audio(take_track_turn("a"), a, (root / "album" / "cover.jpg").native(), options);
  other.join();
  EXPECT_EQ(read_file(log), "start\nend\nstart\nend\n");
}

} // namespace
} // namespace vornix
