/*
 * Exercises the path from an fpcalc run to comparable fingerprints: raw output is parsed into
 * 32-bit words, written as "cp:" text, read back, bucketed by the first word and compared bit by
 * bit. The parsing, text and similarity tests are plain tables that start no process. The process
 * tests mostly plant a shell script in a temporary folder, point a SidecarLookup at it and then
 * check both the returned text and the exact arguments the script recorded. The last test needs a
 * real fpcalc in the system folders and audio generated for it, and checks that one signal in two
 * formats stays above the similarity threshold that two different tunes stay below.
 */
#include "vornix/analysis/chromaprint.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "vornix/db/track.hpp"
#include "vornix/sidecar/sidecar.hpp"
#include "vornix/testing/audio_fixtures.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// A shell script named fpcalc that records its arguments, prints `out` and exits with `code`.
class FakeFpcalc {
public:
  explicit FakeFpcalc(std::string_view out, int code = 0, std::string_view extra = {}) {
    testing::write_file(dir_ / "out.txt", out);
    const fs::path script = dir_ / "fpcalc";
    std::ofstream s(script);
    // printf reuses its format for each argument, so argv.txt holds one per line. The redirection
    // truncates the file, which means argv() shows the latest run only. The `extra` text runs
    // after the arguments are recorded and before any output, so a script that blocks there has
    // already left its record.
    s << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (dir_ / "argv.txt").string() << "'\n"
      << extra << "\ncat '" << (dir_ / "out.txt").string() << "'\nexit " << code << "\n";
    // Closed before the first run: the buffered text has to reach the file, and Linux refuses to
    // execute a file that is still open for writing.
    s.close();
    ::chmod(script.c_str(), 0755);
  }
  [[nodiscard]] SidecarLookup lookup() const {
    // The fake's folder comes first so that it wins over an fpcalc installed in the system
    // folders.
    return {.binaries_dir = {}, .search_path = dir_.path().string() + ":/usr/bin:/bin"};
  }
  // Empty text means the script has not run.
  [[nodiscard]] std::string argv() const { return fs::exists(dir_ / "argv.txt") ? testing::read_file(dir_ / "argv.txt") : ""; }
  [[nodiscard]] const fs::path& dir() const { return dir_.path(); }

private:
  TempDir dir_;
};

// Leaves out any fake's folder, so only an installed fpcalc can be found.
SidecarLookup system_lookup() { return {.binaries_dir = {}, .search_path = "/usr/bin:/bin"}; }

// A tune whose notes change with `seed`, so two seeds give different recordings.
std::string tune(int seed, int secs) {
  // Both seeds draw on the same pitches (220 to 660 Hz and 660 to 990 Hz) and differ in pace: seed
  // 1 steps both voices 3 times a second, seed 2 steps them 4 and 6 times. The single quotes keep
  // ffmpeg's filter parser from splitting the expression at the commas inside mod().
  return "aevalsrc='0.4*sin(2*PI*t*(220+110*mod(floor(t*(2+" + std::to_string(seed) +
         ")),5)))+0.2*sin(2*PI*t*(660+55*mod(floor(t*3*" + std::to_string(seed) + "),7)))':d=" + std::to_string(secs) +
         ":s=44100";
}

// Output that is JSON as a whole is judged strictly: one negative, fractional or oversized word
// rejects the entire fingerprint. Raw FINGERPRINT= lines are judged leniently: a bad piece is
// dropped and the rest kept, so "1,2,x,3" gives 1, 2, 3.
TEST(ChromaprintParse, FpcalcOutputForms) {
  struct Case {
    const char* name;
    std::string out;
    std::optional<ChromaprintWords> want;
  };
  // Text after the closing brace means the output is no longer JSON, and the raw lines are
  // searched instead; with none there, the result is empty even though the braces held good words.
  // A raw line needs a comma to count, which keeps an all-digit compressed value such as 12345
  // from passing for a word. 4294967296 is 2^32, one more than a word can hold.
  const std::vector<Case> cases{
      {"json array", R"({"duration": 10.00, "fingerprint": [1, 22, 333]})", ChromaprintWords{1, 22, 333}},
      {"json with blanks around", "\n  {\"fingerprint\":[4294967295]}  \n", ChromaprintWords{4294967295u}},
      {"json other keys skipped", R"({"x": {"y": [1]}, "fingerprint": [5, 6]})", ChromaprintWords{5, 6}},
      {"json compressed string", R"({"duration": 10, "fingerprint": "AQAAO0mU"})", std::nullopt},
      {"json string then raw line", "{\"fingerprint\": \"AQAA\"}\nFINGERPRINT=7,8\n", ChromaprintWords{7, 8}},
      {"json followed by text", "{\"fingerprint\": [1,2]} tail\nFINGERPRINT=9,10", ChromaprintWords{9, 10}},
      {"json followed by text alone", "{\"fingerprint\": [1,2]} tail", std::nullopt},
      {"json negative word", R"({"fingerprint": [1, -2]})", std::nullopt},
      {"json fractional word", R"({"fingerprint": [1, 2.5]})", std::nullopt},
      {"json word too large", R"({"fingerprint": [4294967296]})", std::nullopt},
      {"json duration a string", R"({"fingerprint": [1], "duration": "10"})", std::nullopt},
      {"json null duration", R"({"fingerprint": [3], "duration": null})", ChromaprintWords{3}},
      {"json empty fingerprint", R"({"fingerprint": []})", std::nullopt},
      {"raw line", "DURATION=10\r\nFINGERPRINT=1,2,x,3\r\n", ChromaprintWords{1, 2, 3}},
      {"raw line with plus and blanks", "FINGERPRINT= +4 , 5", ChromaprintWords{4, 5}},
      {"raw negative piece dropped", "FINGERPRINT=-4,5", ChromaprintWords{5}},
      {"compressed value ignored", "FINGERPRINT=12345\n", std::nullopt},
      {"unreadable line passed over", "FINGERPRINT=a,b\nFINGERPRINT=6,7\n", ChromaprintWords{6, 7}},
      {"first qualifying line wins", "FINGERPRINT=1,2\nFINGERPRINT=3,4\n", ChromaprintWords{1, 2}},
      {"indented key is no key", " FINGERPRINT=1,2\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_fpcalc_output(c.out), c.want);
  }
}

// The plain form wants the compressed fingerprint, so the comma rule is the reverse of the raw
// parser's: values with commas are passed over. The last usable fingerprint wins here, not the
// first. For the duration the last line decides even when it is unreadable, so 215 followed by
// "abc" yields no record. Both values are required.
TEST(ChromaprintParse, PlainOutput) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<FpcalcPlainRecord> want;
  };
  const std::vector<Case> cases{
      {"both", "DURATION=215\nFINGERPRINT=AQAAO0mU\n", FpcalcPlainRecord{215, "AQAAO0mU"}},
      {"plus and blanks", "DURATION= +7 \r\nFINGERPRINT= AQAB \r\n", FpcalcPlainRecord{7, "AQAB"}},
      {"last duration decides", "DURATION=215\nDURATION=abc\nFINGERPRINT=AQAA\n", std::nullopt},
      {"last valid duration", "DURATION=abc\nDURATION=12\nFINGERPRINT=AQAA\n", FpcalcPlainRecord{12, "AQAA"}},
      {"empty duration", "DURATION=\nFINGERPRINT=AQAA\n", std::nullopt},
      {"fractional duration", "DURATION=1.5\nFINGERPRINT=AQAA\n", std::nullopt},
      {"negative duration", "DURATION=-1\nFINGERPRINT=AQAA\n", std::nullopt},
      {"duration too large", "DURATION=4294967296\nFINGERPRINT=AQAA\n", std::nullopt},
      {"comma values ignored", "DURATION=10\nFINGERPRINT=1,2\n", std::nullopt},
      {"later fingerprint replaces", "DURATION=10\nFINGERPRINT=AAA\nFINGERPRINT=BBB\nFINGERPRINT=1,2\n",
       FpcalcPlainRecord{10, "BBB"}},
      {"no duration", "FINGERPRINT=AQAA\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_fpcalc_plain_output(c.text), c.want);
  }
}

TEST(ChromaprintText, FormatParseAndBucket) {
  EXPECT_EQ(format_chromaprint_text(ChromaprintWords{1, 22, 333}), "cp:1,22,333");
  EXPECT_EQ(format_chromaprint_text(ChromaprintWords{4294967295u}), "cp:4294967295");
  EXPECT_EQ(parse_chromaprint_text("cp:1,22,333"), (ChromaprintWords{1, 22, 333}));
  // Unreadable pieces are skipped, but a text that leaves no word at all gives no fingerprint,
  // never an empty list.
  EXPECT_EQ(parse_chromaprint_text("cp:7, ,8"), (ChromaprintWords{7, 8}));
  EXPECT_EQ(parse_chromaprint_text("cp:+9"), (ChromaprintWords{9}));
  EXPECT_EQ(parse_chromaprint_text("cp:"), std::nullopt);
  EXPECT_EQ(parse_chromaprint_text("cp:x,y"), std::nullopt);
  EXPECT_EQ(parse_chromaprint_text("ac:0123456789abcdef"), std::nullopt);
  EXPECT_EQ(parse_chromaprint_text("CP:1,2"), std::nullopt);

  struct Case {
    std::uint32_t first;
    const char* key;
  };
  // The key is the upper 16 bits of the first word as four lowercase hex digits. 65535 has only
  // lower bits set and gives "0000", 65536 gives "0001", and 4779 is 0x12ab. The second word plays
  // no part.
  for (const auto& c : {Case{65535, "0000"}, Case{4294967295u, "ffff"}, Case{4779u << 16, "12ab"}, Case{65536, "0001"}}) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(chromaprint_bucket_key(ChromaprintWords{c.first, 1}), c.key);
  }
}

TEST(ChromaprintSimilarity, BitErrorRatio) {
  const ChromaprintWords ten{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const ChromaprintWords five{1, 2, 3, 4, 5};
  // Only the length both lists share is compared, so a list matches its own beginning fully, in
  // either argument order. An empty list leaves nothing to compare and gives no figure instead of
  // a zero.
  EXPECT_EQ(chromaprint_similarity(ten, five), 1.0f);
  EXPECT_EQ(chromaprint_similarity(five, ten), 1.0f);
  EXPECT_EQ(chromaprint_similarity(ten, {}), std::nullopt);
  // 8 differing bits over 5 words is exactly 5 %: the threshold itself.
  const ChromaprintWords eight_bits{1 ^ 0xFFu, 2, 3, 4, 5};
  ASSERT_TRUE(chromaprint_similarity(five, eight_bits));
  // Equality is exact on purpose: a result rounded one step below 0.95f would fail a >= comparison
  // right at the threshold.
  EXPECT_EQ(*chromaprint_similarity(five, eight_bits), 0.95f);
  EXPECT_GE(*chromaprint_similarity(five, eight_bits), 0.95f);
  // Nine bits over 5 words of 32 is 9/160, a similarity of about 0.944.
  const ChromaprintWords nine_bits{1 ^ 0x1FFu, 2, 3, 4, 5};
  EXPECT_LT(*chromaprint_similarity(five, nine_bits), 0.95f);
  EXPECT_EQ(chromaprint_similarity(ChromaprintWords{0}, ChromaprintWords{0xFFFFFFFFu}), 0.0f);
}

TEST(ChromaprintFpcalc, LocateIgnoresFoldersAndFindsFile) {
  TempDir dir;
  // A folder named fpcalc stands earlier in the search path than the real script; the search has
  // to pass over it and go on, or find nothing when it is the only match.
  fs::create_directories(dir / "a" / "fpcalc");
  FakeFpcalc fake("");
  const SidecarLookup lookup{.binaries_dir = {}, .search_path = (dir / "a").string() + ":" + fake.dir().string()};
  EXPECT_EQ(locate_fpcalc(lookup), fake.dir() / "fpcalc");
  EXPECT_EQ(locate_fpcalc(SidecarLookup{.binaries_dir = {}, .search_path = (dir / "a").string()}), std::nullopt);
}

TEST(ChromaprintFpcalc, ExitCodesAndArguments) {
  TempDir dir;
  testing::write_file(dir / "a.flac", "not audio, the fake never reads it");
  struct Case {
    const char* name;
    std::string out;
    int code;
    std::optional<std::string> want;
  };
  // Exit codes 0 and 3 let the output be read, since 3 is what a file shorter than the requested
  // length ends with. With any other code tried here, even well-formed output is refused. An
  // accepted code does not help output that holds no raw words.
  const std::vector<Case> cases{
      {"success", R"({"fingerprint": [1, 2]})", 0, "cp:1,2"},
      {"ended before the length", R"({"fingerprint": [3, 4]})", 3, "cp:3,4"},
      {"exit 3 unreadable", "ERROR: Error decoding audio frame", 3, std::nullopt},
      {"could not open", R"({"fingerprint": [1, 2]})", 2, std::nullopt},
      {"exit 1", R"({"fingerprint": [1, 2]})", 1, std::nullopt},
      {"compressed only", "DURATION=10\nFINGERPRINT=AQAA\n", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFpcalc fake(c.out, c.code);
    EXPECT_EQ(fpcalc_fingerprint_text(fake.lookup(), dir / "a.flac", "20"), c.want);
    EXPECT_EQ(fake.argv(), "-json\n-raw\n-length\n20\n" + (dir / "a.flac").string() + "\n");
  }
}

TEST(ChromaprintFpcalc, TrackRouteResolvesPathsAndRefusesNonFiles) {
  TempDir music;
  fs::create_directories(music / "sub");
  testing::write_file(music / "sub" / "a.flac", "x");
  FakeFpcalc fake(R"({"fingerprint": [5]})");
  Track track;

  track.file_path = "sub/a.flac";
  EXPECT_EQ(fingerprint_file_with_fpcalc(fake.lookup(), music.path(), track), "cp:5");
  EXPECT_EQ(fake.argv(), "-json\n-raw\n-length\n120\n" + (music / "sub" / "a.flac").string() + "\n");

  // An absolute path is used as it stands, so the music root need not exist.
  track.file_path = (music / "sub" / "a.flac").string();
  EXPECT_EQ(fingerprint_file_with_fpcalc(fake.lookup(), "/nonexistent-root", track), "cp:5");

  // A folder, a missing file and an empty path all give nothing. Joined to the root, an empty path
  // would name the root folder itself.
  for (const std::string bad : {"sub", "missing.flac", ""}) {
    SCOPED_TRACE(bad);
    track.file_path = bad;
    EXPECT_EQ(fingerprint_file_with_fpcalc(fake.lookup(), music.path(), track), std::nullopt);
  }
  // The loop left the path empty; with a good file again, the only cause left for an empty result
  // is that no fpcalc is found.
  track.file_path = "sub/a.flac";
  EXPECT_EQ(fingerprint_file_with_fpcalc(SidecarLookup{.binaries_dir = {}, .search_path = music.path().string()}, music.path(),
                                         track),
            std::nullopt);

  // A name that is not UTF-8 reaches fpcalc by its exact bytes.
  const std::string latin1 = "caf\xe9.flac";
  // 0xE9 opens a three-byte sequence in UTF-8 and the dot after it cannot continue one, so a
  // conversion to text on the way would change or reject the name.
  testing::write_file(music / latin1, "x");
  FakeFpcalc latin(R"({"fingerprint": [5]})");
  track.file_path = latin1;
  EXPECT_EQ(fingerprint_file_with_fpcalc(latin.lookup(), music.path(), track), "cp:5");
  EXPECT_EQ(latin.argv(), "-json\n-raw\n-length\n120\n" + (music / latin1).string() + "\n");
}

// A relative name is handed over with "./" in front. Without it fpcalc would take "-version" for
// an option, and the second name for a URL to open. Neither file is created here, so this route
// answers without requiring that the file exists.
TEST(ChromaprintFpcalc, RelativePathIsNeitherOptionNorProtocol) {
  FakeFpcalc fake(R"({"fingerprint": [5]})");
  for (const std::string name : {"-version", "http://127.0.0.1:9/a.mp3"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(fpcalc_fingerprint_text(fake.lookup(), name, "120"), "cp:5");
    EXPECT_EQ(fake.argv(), "-json\n-raw\n-length\n120\n./" + name + "\n");
  }
}

TEST(ChromaprintFpcalc, HangingRunEndsWithItsGroupOnStop) {
  TempDir dir;
  testing::write_file(dir / "a.flac", "x");
  const fs::path pid_file = dir / "child.pid";
  // The shell starts a child of its own and waits for it, so killing the shell alone would leave
  // the sleep running.
  FakeFpcalc fake(R"({"fingerprint": [5]})", 0, "sleep 600 & echo $! > '" + pid_file.string() + "'\nwait");
  std::stop_source stop;
  // The shell creates the pid file before echo writes to it, so the stop waits for content and not
  // just for the file.
  std::jthread stopper([&] {
    while (!fs::exists(pid_file) || fs::file_size(pid_file) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop.request_stop();
  });
  EXPECT_EQ(fpcalc_fingerprint_text(fake.lookup(), dir / "a.flac", "120", stop.get_token()), std::nullopt);
  stopper.join();
  const int child = std::stoi(testing::read_file(pid_file));
  // The grandchild goes down with the group (reaped by init, or a zombie at worst). The kill is
  // delivered asynchronously, so its end is awaited, within a bound.
  auto state_of = [&] {
    std::string state;
    // The third word of the stat line is the process state, after the pid and the name in
    // parentheses; splitting at blanks works because the name has none. The text stays empty once
    // the process is gone.
    if (std::ifstream st("/proc/" + std::to_string(child) + "/stat"); st) {
      std::string skip;
      st >> skip >> skip >> state;
    }
    return state;
  };
  std::string state = state_of();
  // At most 500 waits of 10 ms, about 5 s. That is far below the child's 600 s sleep, so it cannot
  // pass by ending on its own.
  for (int i = 0; i < 500 && !(state.empty() || state == "Z"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    state = state_of();
  }
  EXPECT_TRUE(state.empty() || state == "Z") << state;
}

TEST(ChromaprintFpcalc, RealFpcalcMatchesOneSignalAcrossFormats) {
  TempDir dir;
  const auto a_flac = testing::make_audio(dir / "a.flac", tune(1, 20));
  const auto a_mp3 = testing::make_audio(dir / "a.mp3", tune(1, 20), {"-b:a", "128k"});
  const auto b_flac = testing::make_audio(dir / "b.flac", tune(2, 20));
  const auto lookup = system_lookup();
  ASSERT_TRUE(locate_fpcalc(lookup));

  const auto fa = fpcalc_fingerprint_text(lookup, a_flac, "120"); // exits 3: the file is shorter
  const auto fm = fpcalc_fingerprint_text(lookup, a_mp3, "120");
  const auto fb = fpcalc_fingerprint_text(lookup, b_flac, "120");
  ASSERT_TRUE(fa && fm && fb);
  const auto wa = parse_chromaprint_text(*fa), wm = parse_chromaprint_text(*fm), wb = parse_chromaprint_text(*fb);
  ASSERT_TRUE(wa && wm && wb);
  // Similarity looks only at the shared length, so a very short fingerprint would make the
  // comparisons below mean little.
  EXPECT_GT(wa->size(), 50u);
  EXPECT_GE(*chromaprint_similarity(*wa, *wm), 0.95f);
  EXPECT_LT(*chromaprint_similarity(*wa, *wb), 0.95f);
  EXPECT_EQ(format_chromaprint_text(*wa), *fa);

  Track track;
  track.file_path = "a.flac";
  // The track route asks for the same 120 seconds, so its text must equal the direct call's.
  EXPECT_EQ(fingerprint_file_with_fpcalc(lookup, dir.path(), track), fa);
  EXPECT_EQ(fpcalc_fingerprint_text(lookup, dir / "missing.flac", "120"), std::nullopt);
}

} // namespace
} // namespace vornix
