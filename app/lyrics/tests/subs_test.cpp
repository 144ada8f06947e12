/*
 * Checks lyrics taken from video subtitles and lyrics kept in a sidecar file beside the audio. The
 * subtitle tests put a shell script in place of yt-dlp, let the download run it, and compare both
 * the converted text and the arguments the script recorded. The sidecar tests write, read and set
 * aside real files in a temporary folder, including kinds of file that must not be read.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>

#include "vornix/base/text.hpp"
#include "vornix/library/track_source.hpp"
#include "vornix/lyrics/subs.hpp"
#include "vornix/sidecar/sidecar.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {
namespace fs = std::filesystem;

// Creates missing parent folders and replaces existing content. The stream is a temporary, so the
// file is closed before the next statement runs.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A file that cannot be opened reads as an empty string.
  return {std::istreambuf_iterator<char>(in), {}};
}

// The first cue spans two lines and must come out as one; 00:00:01,500 becomes [00:01.50].
constexpr std::string_view kSrt = "1\n00:00:01,500 --> 00:00:03,000\nHola\nmundo\n\n2\n00:00:04,000 --> 00:00:05,000\nAdiós\n";

// A fake yt-dlp first in the lookup: records its arguments, then writes into the "-o" folder what
// the test put in `files/` (or fails with exit 1 when `fail` exists).
struct FakeYtdlp {
  // Has to be declared before lookup, whose initializer uses it.
  testing::TempDir dir;
  // The empty search path keeps a yt-dlp installed on the machine from being picked up.
  SidecarLookup lookup{.binaries_dir = dir / "bin", .search_path = ""};
  FakeYtdlp() {
    // The arguments are saved before the check for `fail`, so a failed run leaves them too.
    // Without a `files` folder the script still exits 0, which stands for a video without
    // subtitles.
    write(dir / "bin" / "yt-dlp", "#!/bin/sh\n"
                                  "here=$(dirname \"$0\")/..\n"
                                  "printf '%s\\n' \"$@\" > \"$here/argv\"\n"
                                  "[ -e \"$here/fail\" ] && exit 1\n"
                                  "out=''; prev=''\n"
                                  "for a in \"$@\"; do [ \"$prev\" = -o ] && out=$a; prev=$a; done\n"
                                  "[ -d \"$here/files\" ] && cp \"$here\"/files/* \"$(dirname \"$out\")\"/\n"
                                  "exit 0\n");
    // A file made by a stream is not executable, so the script could not be started without this.
    fs::permissions(dir / "bin" / "yt-dlp", fs::perms::owner_all);
  }
  // One element per argument; the list is empty if the script never ran.
  std::vector<std::string> argv() const {
    std::vector<std::string> lines;
    std::ifstream in(dir / "argv");
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
};

TEST(LyricsSubtitles, CandidatesInLanguageOrderAmongRegularFiles) {
  testing::TempDir dir;
  write(dir / "subs.en.srt", "x");
  write(dir / "subs.es-419.srt", "x");
  write(dir / "subs.pt.vtt", "x");
  write(dir / "notas.txt", "x");
  // A folder and a symbolic link with fitting names: neither may be listed, though the link would
  // rank among the Spanish files.
  fs::create_directories(dir / "carpeta.srt");
  fs::create_symlink(dir / "subs.en.srt", dir / "enlace.es.srt");
  EXPECT_EQ(subtitle_candidates(dir.path()),
            (std::vector<fs::path>{dir / "subs.es-419.srt", dir / "subs.en.srt", dir / "subs.pt.vtt"}));
  EXPECT_EQ(find_subtitle_file(dir.path()), dir / "subs.es-419.srt");
  // A missing folder gives no file instead of throwing.
  EXPECT_FALSE(find_subtitle_file(dir / "no-existe"));
}

TEST(LyricsSubtitles, DownloadRunsYtdlpSafelyAndConvertsTheFirstUsableFile) {
  FakeYtdlp fake;
  // The Spanish file did not convert (WebVTT timing): the English SubRip is used.
  write(fake.dir / "files" / "subs.es.vtt", "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nHola\n");
  write(fake.dir / "files" / "subs.en.srt", std::string(kSrt));
  testing::ScopedEnv runtime;
  // Puts the download's private folder inside the test's own, where its path can be checked.
  runtime.set("XDG_RUNTIME_DIR", (fake.dir / "run").string());
  fs::create_directories(fake.dir / "run");

  // The blanks around the link are deliberate; the recorded argument must come without them.
  auto got = download_youtube_subtitles(fake.lookup, " https://www.youtube.com/watch?v=abc ");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->timed, "[00:01.50]Hola mundo\n[00:04.00]Adiós");
  EXPECT_EQ(got->plain, "Hola mundo\nAdiós");

  const auto argv = fake.argv();
  // Eight fixed arguments, the output template, "--" and the link. An ASSERT, because the indexes
  // below rely on it.
  ASSERT_EQ(argv.size(), 11u);
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 8),
            (std::vector<std::string>{"--write-subs", "--write-auto-subs", "--sub-langs", "es,en,es-419,en-US,en-orig,es-ES",
                                      "--convert-subs", "srt", "--skip-download", "-o"}));
  // Ends the options, so whatever follows is taken as a link even if it starts with a dash.
  EXPECT_EQ(argv[9], "--");
  EXPECT_EQ(argv[10], "https://www.youtube.com/watch?v=abc");
  // A private folder of its own, gone after the run.
  const fs::path out = fs::path(argv[8]).parent_path();
  EXPECT_EQ(out.parent_path(), fake.dir / "run" / "vornix");
  EXPECT_TRUE(out.filename().string().starts_with("vornix-subs-"));
  EXPECT_FALSE(fs::exists(out));
}

TEST(LyricsSubtitles, NothingOnRefusalsFailuresAndEmptyCues) {
  FakeYtdlp fake;
  testing::ScopedEnv runtime;
  runtime.set("XDG_RUNTIME_DIR", (fake.dir / "run").string());
  fs::create_directories(fake.dir / "run");

  // Not a web link: yt-dlp is never asked (an option-looking link included).
  for (const char* link : {"--exec=rm -rf ~", "file:///etc/passwd", ""}) {
    SCOPED_TRACE(link);
    EXPECT_FALSE(download_youtube_subtitles(fake.lookup, link));
  }
  // Has to come before the first accepted link, because that run writes argv.
  EXPECT_FALSE(fs::exists(fake.dir / "argv"));

  EXPECT_FALSE(download_youtube_subtitles(fake.lookup, "https://youtu.be/abc")) << "no files written";
  // Well-formed timing, but the cue's text is only blanks.
  write(fake.dir / "files" / "subs.es.srt", "1\n00:00:01,000 --> 00:00:02,000\n   \n");
  EXPECT_FALSE(download_youtube_subtitles(fake.lookup, "https://youtu.be/abc")) << "cues without text";
  // A usable file is back, so only the exit code can explain the next refusal.
  write(fake.dir / "files" / "subs.es.srt", std::string(kSrt));
  write(fake.dir / "fail", "");
  EXPECT_FALSE(download_youtube_subtitles(fake.lookup, "https://youtu.be/abc")) << "yt-dlp failed";
  // With no folder and no search path, yt-dlp cannot be found, and that too gives nothing.
  EXPECT_FALSE(download_youtube_subtitles(SidecarLookup{.binaries_dir = {}, .search_path = ""}, "https://youtu.be/abc"));
}

TEST(LyricsSidecar, ReadWriteAndRemoveBesideTheAudioFile) {
  testing::TempDir dir;
  // Only the last extension is replaced: song.final.mp3 goes with song.final.lrc.
  const fs::path audio = dir / "Música" / "song.final.mp3";
  write(audio, "audio");
  EXPECT_FALSE(read_lyrics_sidecar(audio));

  ASSERT_TRUE(write_lyrics_sidecar(audio, "[00:01.00]Hola\n"));
  EXPECT_EQ(read(dir / "Música" / "song.final.lrc"), "[00:01.00]Hola\n");
  EXPECT_EQ(read_lyrics_sidecar(audio), (std::pair<std::string, std::string>{"local", "[00:01.00]Hola\n"}));
  // A second write replaces the first text entirely.
  ASSERT_TRUE(write_lyrics_sidecar(audio, "otra"));
  EXPECT_EQ(read(dir / "Música" / "song.final.lrc"), "otra");

  // A blank ".lrc" gives way to ".LRC".
  write(dir / "Música" / "song.final.lrc", " \n");
  // Needs a file system that tells upper from lower case; otherwise this would overwrite the blank
  // file.
  write(dir / "Música" / "song.final.LRC", "MAYÚSCULAS");
  EXPECT_EQ(read_lyrics_sidecar(audio)->second, "MAYÚSCULAS");
  // Set aside for a fetch that starts anew: out of the way, never gone.
  set_lyrics_sidecars_aside(audio);
  EXPECT_FALSE(fs::exists(dir / "Música" / "song.final.lrc"));
  EXPECT_FALSE(fs::exists(dir / "Música" / "song.final.LRC"));
  EXPECT_FALSE(read_lyrics_sidecar(audio));
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(dir / "Música"))
    if (e.path().extension() == ".bak") kept.push_back(read(e.path()));
  // Directory order is unspecified, so the contents are sorted before comparing.
  std::ranges::sort(kept);
  EXPECT_EQ(kept, (std::vector<std::string>{" \n", "MAYÚSCULAS"}));
  set_lyrics_sidecars_aside(audio); // nothing left: still quiet
}

// A sidecar that is a FIFO, a link out of the track's folder or larger than the import's limit is not read, and
// never waited on; a link to a file beside the track is.
TEST(LyricsSidecar, OnlyARegularFileOfTheTracksFolderWithinTheLimitIsRead) {
  testing::TempDir dir;
  const fs::path folder = dir / "Música";
  write(folder / "propia.lrc", "[00:01.00]Propia\n");
  write(dir / "fuera.lrc", "[00:01.00]Fuera\n");
  struct Case {
    std::string_view name;
    // Returns void because ASSERT_EQ requires it. A failure there leaves only the lambda, and the
    // loop goes on with the case.
    std::function<void(const fs::path& sidecar)> make;
    bool read;
  };
  // The limit is inclusive: kMaxLrcFileBytes bytes are read, one more is refused.
  const Case cases[] = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
      {"a link out of the folder", [&](const fs::path& p) { fs::create_symlink(dir / "fuera.lrc", p); }, false},
      {"a link beside the track", [&](const fs::path& p) { fs::create_symlink(folder / "propia.lrc", p); }, true},
      {"larger than the limit", [](const fs::path& p) { write(p, std::string(kMaxLrcFileBytes + 1, 'a')); }, false},
      {"at the limit", [](const fs::path& p) { write(p, std::string(kMaxLrcFileBytes, 'a')); }, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new number per case keeps one case's sidecar from being found by the next.
    const fs::path audio = folder / ("t" + std::to_string(++n) + ".flac");
    const fs::path sidecar = folder / ("t" + std::to_string(n) + ".lrc");
    write(audio, "audio");
    c.make(sidecar);
    // Opening a FIFO for reading can block until a writer opens it, so the read runs on its own
    // thread and a hang becomes a failure after 30 seconds.
    auto reading = std::async(std::launch::async, [&] { return read_lyrics_sidecar(audio); });
    if (reading.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the sidecar's read waits for a writer";
      // A writer comes and goes, so that the read ends.
      std::ofstream(sidecar).close();
    }
    EXPECT_EQ(reading.get().has_value(), c.read);
  }
}

} // namespace
} // namespace vornix
