/*
 * Runs the audio probe on real files and compares its text listing with what the ffmpeg program
 * prints and its tags with those written into the files. ProbeFixtures makes the audio once for
 * the whole suite and shares the folder through a static pointer, so the files made there must
 * stay as they are. Other tests put FIFOs, sockets, links and empty files before the probe, or
 * hand it many paths to check order, progress and behaviour under load. The last two need no
 * generated audio: they check the workers' scheduling class and that a playlist's address is not
 * contacted.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <csignal>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "vornix/library/audio_probe.hpp"
#include "vornix/testing/audio_fixtures.hpp"
#include "vornix/testing/temp_dir.hpp"
#include "vornix/workers/workers.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using testing::make_audio;
using testing::TempDir;

// The duration of three seconds is what the fixtures' duration check expects.
constexpr std::string_view kTone = "sine=frequency=440:sample_rate=44100:duration=3";
// Far more than a short file needs, so that a slow machine does not cut a listing that must match
// the program's in full.
constexpr ProbeOptions kRoomy{.time_limit = std::chrono::seconds(30)};

// Turns each "key=value" into the two arguments ffmpeg takes for it, so five pairs give ten
// arguments.
std::vector<std::string> tags(std::initializer_list<std::string> pairs) {
  std::vector<std::string> out;
  for (const auto& p : pairs) {
    out.push_back("-metadata");
    out.push_back(p);
  }
  return out;
}

// The first list is taken by value, so it can be extended and handed back without touching the
// caller's.
std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// What the ffmpeg program itself prints to standard error for the probe's arguments.
std::string ffmpeg_program_report(const fs::path& file) {
  // The order of the redirections matters: standard error is first pointed at the pipe, and only
  // then is standard output sent to /dev/null. The other way round both would be thrown away and
  // the report would be empty.
  const std::string cmd = "ffmpeg -hide_banner -nostdin -i '" + file.string() + "' -t 0.08 -f null - 2>&1 >/dev/null";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The program's description of its input: the "Input #0" line and the indented lines under it.
std::string input_section(std::string_view report) {
  // A report without this line, as for a file ffmpeg cannot open, gives an empty section.
  const std::size_t at = report.find("Input #0");
  if (at == std::string_view::npos) return {};
  std::string out;
  bool first = true;
  // Each round takes one line with its line break, or the rest if there is none. The line is never
  // empty, so the remainder shrinks every time and the loop ends.
  for (std::string_view rest = report.substr(at); !rest.empty();) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
    // The "Input #0" line itself is not indented, so the check is skipped for it; the next line
    // that does not start with a space closes the section.
    if (!first && !line.starts_with(' ')) break;
    out += line;
    first = false;
    rest.remove_prefix(line.size());
  }
  return out;
}

void truncate_copy(const fs::path& from, const fs::path& to, std::size_t keep) {
  std::ifstream in(from, std::ios::binary);
  std::string bytes(keep, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(keep));
  // Writes only the bytes that were really read, so a source shorter than keep is copied whole and
  // not padded with zeros.
  std::ofstream(to, std::ios::binary).write(bytes.data(), in.gcount());
}

struct Fixture {
  std::string_view name;
  fs::path file;
  EmbeddedTags want; // duration checked apart: only roughly known in advance
};

class ProbeFixtures : public ::testing::Test {
protected:
  // The order of the steps counts: cover.png must exist before picture.mp3 takes it as an input,
  // and tagged.mp3 before it is cut short.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const fs::path d = dir_->path();
    const auto common = tags({"title=Song A", "artist=Art", "album=Alb", "date=2019-05-01", "genre=Rock"});
    make_audio(d / "tagged.mp3", std::string(kTone),
               join(common, tags({"TBPM=128", "TKEY=Am", "album_artist=AA", "lyrics=one\\ntwo"})));
    // The key and tempo go in under other names than in the MP3, and the tempo has a fraction. The
    // doubled backslash puts a backslash and an n into the tag, not a line break.
    make_audio(d / "tagged.flac", std::string(kTone), join(common, tags({"BPM=97.5", "initialkey=F#m", "LYRICS=la\\nla"})));
    make_audio(d / "tagged.m4a", std::string(kTone), join({"-c:a", "aac"}, common));
    make_audio(d / "tagged.ogg", std::string(kTone), join({"-c:a", "libvorbis"}, common));
    // Dropping the metadata is not enough, as ffmpeg adds its own encoder tag; the bitexact flag
    // keeps that out too.
    make_audio(d / "untagged.flac", std::string(kTone), {"-map_metadata", "-1", "-fflags", "+bitexact"});
    make_audio(d / "cover.png", "color=c=red:size=16x16", {"-frames:v", "1"});
    // The tone is input 0 and the picture input 1, which is what the two maps refer to. The
    // attached_pic disposition marks the image as a cover instead of a video stream.
    make_audio(d / "picture.mp3", std::string(kTone),
               join({"-i", (d / "cover.png").string(), "-map", "0:a", "-map", "1:v", "-c:v", "png", "-id3v2_version", "3",
                     "-disposition:v", "attached_pic", "-metadata:s:v", "title=Front cover"},
                    tags({"title=Song P"})));
    // An ID3v2 tag stands at the front of an MP3, so the first 3000 bytes still hold the tags
    // while most of the sound is gone.
    truncate_copy(d / "tagged.mp3", d / "truncated.mp3", 3000);
  }
  static void TearDownTestSuite() {
    // The pointer is valid only between the suite's set-up and this point, so at() must not be
    // used outside a running test of the suite.
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path at(std::string_view name) { return dir_->path() / name; }
  static inline TempDir* dir_ = nullptr;
};

// The listing is the ffmpeg program's own; the tags come from the file through TagLib, never through it.
TEST_F(ProbeFixtures, InProcessListingIsTheProgramsAndTheTagsAreTheFilesOwn) {
  const Fixture fixtures[] = {
      {"tagged mp3",
       at("tagged.mp3"),
       {.title = "Song A",
        .artist = "Art",
        .album = "Alb",
        .year = 2019,
        .genre = "Rock",
        .musical_key = "Am",
        .bpm = 128,
        .lyrics = "one\\ntwo", // the file's own text; the lyrics record turns the escape into a line break
        .album_artist = "AA"}},
      {"tagged flac",
       at("tagged.flac"),
       {.title = "Song A",
        .artist = "Art",
        .album = "Alb",
        .year = 2019,
        .genre = "Rock",
        .musical_key = "F#m",
        .bpm = 97.5,
        .lyrics = "la\\nla"}},
      {"tagged m4a", at("tagged.m4a"), {.title = "Song A", .artist = "Art", .album = "Alb", .year = 2019, .genre = "Rock"}},
      {"tagged ogg", at("tagged.ogg"), {.title = "Song A", .artist = "Art", .album = "Alb", .year = 2019, .genre = "Rock"}},
      {"untagged flac", at("untagged.flac"), {}},
      {"mp3 with a front cover", at("picture.mp3"), {.title = "Song P", .pictures = {TagPicture{}}}},
  };
  for (const Fixture& f : fixtures) {
    SCOPED_TRACE(f.name);
    const std::string report = ffmpeg_program_report(f.file);
    // Both sides get the same path, because the "Input #0" line repeats it and the comparison is
    // byte for byte.
    EXPECT_EQ(describe_audio_input(f.file, kRoomy).text, input_section(report));
    const EmbeddedTags got = probe_audio_decodes(f.file, kRoomy);
    ASSERT_TRUE(got.duration_secs.has_value());
    // The tolerance leaves room for the padding that lossy encoders add at the ends.
    EXPECT_NEAR(*got.duration_secs, 3.0, 0.1);
    EXPECT_EQ(got.title, f.want.title);
    EXPECT_EQ(got.artist, f.want.artist);
    EXPECT_EQ(got.album, f.want.album);
    EXPECT_EQ(got.year, f.want.year);
    EXPECT_EQ(got.genre, f.want.genre);
    EXPECT_EQ(got.musical_key, f.want.musical_key);
    EXPECT_EQ(got.bpm, f.want.bpm);
    EXPECT_EQ(got.lyrics, f.want.lyrics);
    EXPECT_EQ(got.album_artist, f.want.album_artist);
    // Only the number of pictures is compared, so the blank TagPicture in the cover case stands
    // for any one picture.
    EXPECT_EQ(got.pictures.size(), f.want.pictures.size());
  }
}

TEST_F(ProbeFixtures, TruncatedFileGivesWhatWasReadBeforeTheEnd) {
  const std::string report = ffmpeg_program_report(at("truncated.mp3"));
  EXPECT_EQ(describe_audio_input(at("truncated.mp3"), kRoomy).text, input_section(report));
  const EmbeddedTags got = probe_audio_decodes(at("truncated.mp3"), kRoomy);
  EXPECT_EQ(got.title, "Song A");
  EXPECT_EQ(got.album_artist, "AA");
}

// probe_audio_decodes has no separate error to return: a path it cannot read gives the same record
// as a file without tags or duration.
TEST_F(ProbeFixtures, MissingFileOrFolderGivesTheEmptyRecord) {
  EXPECT_EQ(probe_audio_decodes(at("nothing-here.mp3"), kRoomy), EmbeddedTags{});
  EXPECT_EQ(probe_audio_decodes(dir_->path(), kRoomy), EmbeddedTags{});
}

TEST_F(ProbeFixtures, PathThatIsNotUtf8IsProbedByItsBytes) {
  // The byte 0xff never occurs in valid UTF-8. The dash also ends the hex escape, which would
  // otherwise go on through any hex digits after it.
  const fs::path odd = dir_->path() / "bad\xff-name.mp3";
  fs::copy_file(at("tagged.mp3"), odd, fs::copy_options::overwrite_existing);
  EXPECT_TRUE(describe_audio_input(odd, kRoomy).text.find("Song A") != std::string::npos);
  const ProbeReport report = probe_audio_file(odd, kRoomy);
  EXPECT_EQ(report.verdict, ProbeVerdict::Audio);
  EXPECT_EQ(report.tags.title, "Song A");
  // Both entry points must give the same tags for the same path.
  EXPECT_EQ(probe_audio_decodes(odd, kRoomy), report.tags);
}

TEST_F(ProbeFixtures, OnlyRegularFilesAreOpenedAndEachGetsItsVerdict) {
  TempDir local;
  const fs::path fifo = local / "x.mp3";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path socket_file = local / "s.flac";
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf ends the path with a null and keeps it within sun_path, which is short. The temporary
  // folder's path has to fit, or the bind below would create the socket under a shortened name.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_file.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  testing::write_file(local / "text.mp3", "plain words, no sound at all");
  // The verdict goes by what a link leads to, so this one counts as audio.
  fs::create_symlink(at("tagged.mp3"), local / "link.mp3");
  for (const char* empty : {"empty.flac", "empty.mp3", "empty.wav", "empty.ogg", "empty.m4a"})
    testing::write_file(local / empty, "");
  struct Case {
    std::string_view name;
    fs::path path;
    ProbeVerdict verdict;
  };
  const Case cases[] = {
      {"fifo", fifo, ProbeVerdict::NotAFile},
      {"socket", socket_file, ProbeVerdict::NotAFile},
      {"folder", local.path(), ProbeVerdict::NotAFile},
      {"missing", local / "none.mp3", ProbeVerdict::NotAFile},
      {"text", local / "text.mp3", ProbeVerdict::NoAudio},
      // A demuxer that trusts the extension makes a stream of nothing: no sound all the same.
      {"empty flac", local / "empty.flac", ProbeVerdict::NoAudio},
      {"empty mp3", local / "empty.mp3", ProbeVerdict::NoAudio},
      {"empty wav", local / "empty.wav", ProbeVerdict::NoAudio},
      {"empty ogg", local / "empty.ogg", ProbeVerdict::NoAudio},
      {"empty m4a", local / "empty.m4a", ProbeVerdict::NoAudio},
      {"audio", at("tagged.mp3"), ProbeVerdict::Audio},
      {"link to audio", local / "link.mp3", ProbeVerdict::Audio},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A FIFO opened with no writer would be read until the time limit: it is refused at once instead.
    const ProbeListing listing = describe_audio_input(c.path, kRoomy);
    // With a limit of 30 seconds, this separates a path refused at once from one that was waited
    // on.
    EXPECT_FALSE(listing.timed_out);
    EXPECT_EQ(listing.verdict, c.verdict);
    EXPECT_EQ(probe_audio_file(c.path, kRoomy).verdict, c.verdict);
  }

  // Refused paths stand before and between the good ones, so a result that slips into a
  // neighbour's place shows. The musical keys tell the two audio files apart: F#m for the FLAC and
  // Am for the MP3.
  const std::vector<fs::path> paths = {fifo, at("tagged.flac"), fifo, at("tagged.mp3")};
  for (unsigned parallel : {1u, 3u}) {
    SCOPED_TRACE(parallel);
    const auto got = probe_audio_files_many(paths, {.probe = kRoomy, .parallel = parallel});
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], (ProbeReport{.tags = {}, .verdict = ProbeVerdict::NotAFile}));
    EXPECT_EQ(got[1].tags.musical_key, "F#m");
    EXPECT_EQ(got[2].verdict, ProbeVerdict::NotAFile);
    EXPECT_EQ(got[3].tags.musical_key, "Am");
  }
  ::close(sock);
}

TEST_F(ProbeFixtures, SeveralAtOnceKeepTheOrderOfThePaths) {
  std::vector<fs::path> paths;
  // Two files with different titles alternate, so the title at each index tells whether the result
  // belongs there.
  for (int i = 0; i < 12; ++i) paths.push_back(at(i % 2 == 0 ? "tagged.flac" : "picture.mp3"));
  EXPECT_TRUE(probe_audio_decodes_many({}).empty());
  const auto got = probe_audio_decodes_many(paths, {.probe = kRoomy, .parallel = 4});
  ASSERT_EQ(got.size(), paths.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].title, i % 2 == 0 ? "Song A" : "Song P") << i;
}

TEST_F(ProbeFixtures, ProgressComesInOrderOnTheCallingThreadWhateverFinishesFirst) {
  std::vector<fs::path> paths;
  for (int i = 0; i < 7; ++i) paths.push_back(at(i % 2 == 0 ? "tagged.flac" : "picture.mp3"));
  struct Case {
    unsigned parallel;
    std::size_t step;
    std::vector<std::size_t> want;
  };
  // With seven files, a step of 3 reports after 3 and 6 and once more at the end with 7. A step of
  // 10 is never reached and gives only the final 7, and a step of 0 works like 1. The number of
  // threads must not change any of this.
  const Case cases[] = {
      {1, 3, {3, 6, 7}}, {4, 3, {3, 6, 7}}, {3, 1, {1, 2, 3, 4, 5, 6, 7}}, {4, 10, {7}}, {2, 0, {1, 2, 3, 4, 5, 6, 7}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "parallel " << c.parallel << ", step " << c.step);
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<std::size_t> reports;
    bool elsewhere = false;
    const auto got = probe_audio_decodes_many(paths, {.probe = kRoomy, .parallel = c.parallel},
                                              {.step = c.step, .report = [&](std::size_t done) {
                                                 // Any single call from another thread sets the flag
                                                 // for good, whatever the later calls do.
                                                 elsewhere |= std::this_thread::get_id() != caller;
                                                 reports.push_back(done);
                                               }});
    EXPECT_EQ(reports, c.want);
    EXPECT_FALSE(elsewhere) << "a report came from a worker thread";
    ASSERT_EQ(got.size(), paths.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].title, i % 2 == 0 ? "Song A" : "Song P") << i;
  }
  // Without paths there is no report at all, not even a closing one of zero.
  std::vector<std::size_t> none;
  EXPECT_TRUE(probe_audio_decodes_many({}, {}, {.step = 2, .report = [&](std::size_t d) { none.push_back(d); }}).empty());
  EXPECT_TRUE(none.empty());
}

// Two busy loops on the one core the probes run on, and a time limit a loaded machine passes at once:
// the tags are the files' all the same (a probe that gives up on the FFmpeg side still has them).
TEST_F(ProbeFixtures, ABusyMachineNeverCostsAFileItsTags) {
  TempDir local;
  std::vector<fs::path> files;
  for (int i = 0; i < 3; ++i) {
    files.push_back(local / ("small" + std::to_string(i) + ".mp3"));
    make_audio(files.back(), "sine=frequency=440:sample_rate=44100:duration=1",
               tags({"title=Pequeña " + std::to_string(i), "artist=Art"}));
  }
  // The core this test is running on now, which is one it is certainly allowed to use.
  const int core = ::sched_getcpu();
  ASSERT_GE(core, 0);
  cpu_set_t one{};
  CPU_ZERO(&one);
  CPU_SET(core, &one);
  // The old set of cores is kept because the change applies to this thread beyond the test, and
  // later tests would otherwise stay on one core.
  cpu_set_t before{};
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0); // the probe threads start from here and keep it
  std::vector<pid_t> loops;
  for (int i = 0; i < 2; ++i) {
    const pid_t pid = ::fork();
    // The child never leaves this branch, so it cannot return into the test runner and run the
    // remaining tests a second time; only the kill below ends it.
    if (pid == 0) {
      ::sched_setaffinity(0, sizeof one, &one);
      // The empty asm statement counts as a side effect. Without one, the compiler may assume that
      // an endless loop ends and remove it.
      for (;;) __asm__ __volatile__("" ::: "memory");
    }
    ASSERT_GT(pid, 0);
    loops.push_back(pid);
  }
  const auto got = probe_audio_files_many(files, {.probe = {.time_limit = std::chrono::milliseconds(2)}, .parallel = 2});
  // The loops are killed and waited for before the results are checked, so a failed check below
  // leaves no busy child and no zombie behind.
  for (pid_t pid : loops) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
  ASSERT_EQ(got.size(), files.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].tags.title, "Pequeña " + std::to_string(i));
    EXPECT_EQ(got[i].tags.artist, "Art");
    // Even with a limit of 2 ms on a crowded core, the verdict must not fall to one that says the
    // file has no sound.
    EXPECT_EQ(got[i].verdict, ProbeVerdict::Audio);
  }
}

// Compares only the class that the thread name maps to; no worker is started here.
TEST(ProbeWorkers, RunInTheIdleClassBelowTheWindowsCommands) {
  // The workers take the class of their name; class 3 is the idle one.
  EXPECT_EQ(thread_name_class(kProbeThreadName), static_cast<int>(ThreadClass::background));
}

TEST(ProbeProtocols, PlaylistNamingANetworkAddressIsNotFollowed) {
  // Non-blocking, so that the accept at the end returns at once with an error when nobody has
  // connected, instead of waiting for ever.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  // The port was left at zero, so the system picked a free one at bind; this call reads back
  // which, for use in the playlist.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // From here on the system completes a connection by itself and keeps it in the queue, so one
  // made during the probe is still there to be found afterwards.
  ASSERT_EQ(::listen(listener, 4), 0);

  TempDir dir;
  const fs::path list = dir / "list.m3u8";
  // sin_port is in network byte order and must be turned round before it is printed as a number.
  testing::write_file(list, "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nhttp://127.0.0.1:" +
                                std::to_string(ntohs(addr.sin_port)) + "/seg.mp3\n#EXT-X-ENDLIST\n");
  (void)describe_audio_input(list, {.time_limit = std::chrono::seconds(3)});
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0) << "the probe connected to the address the playlist names";
  ::close(listener);
}

} // namespace
} // namespace vornix
