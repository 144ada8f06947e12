#include "vornix/analysis/acoustic_fingerprint.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "vornix/sidecar/sidecar.hpp"
#include "vornix/testing/audio_fixtures.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// A folder holding the real ffmpeg and, when asked, a fake that records its runs, but never fpcalc.
class ProgramsWithoutFpcalc {
public:
  ProgramsWithoutFpcalc() { fs::create_symlink("/usr/bin/ffmpeg", dir_ / "ffmpeg"); }
  void add_fpcalc_printing(std::string_view json) {
    testing::write_file(dir_ / "fp.json", json);
    write_script("fpcalc", "cat '" + (dir_ / "fp.json").string() + "'");
  }
  void replace_ffmpeg_with_recorder() {
    fs::remove(dir_ / "ffmpeg");
    write_script("ffmpeg", "touch '" + (dir_ / "ffmpeg.ran").string() + "'; exit 1");
  }
  // A fake that writes its arguments, one a line, and fails.
  void replace_ffmpeg_with_argument_recorder() {
    fs::remove(dir_ / "ffmpeg");
    write_script("ffmpeg", "printf '%s\\n' \"$@\" > '" + (dir_ / "ffmpeg.args").string() + "'; exit 1");
  }
  [[nodiscard]] std::string ffmpeg_arguments() const { return testing::read_file(dir_ / "ffmpeg.args"); }
  [[nodiscard]] bool ffmpeg_ran() const { return fs::exists(dir_ / "ffmpeg.ran"); }
  [[nodiscard]] SidecarLookup lookup() const { return {.binaries_dir = {}, .search_path = dir_.path().string()}; }

private:
  void write_script(const std::string& name, const std::string& body) {
    std::ofstream s(dir_ / name);
    s << "#!/bin/sh\n" << body << "\n";
    s.close();
    ::chmod((dir_ / name).c_str(), 0755);
  }
  TempDir dir_;
};

TEST(InternalFingerprint, HashOfSampledHighBytes) {
  std::string pcm(3 * 4096 + 2, '\0');
  pcm[1] = static_cast<char>(0x85);
  pcm[4097] = 0x7f;
  pcm[8193] = static_cast<char>(0xff);
  pcm[12289] = 0x01;
  // Reference values computed apart from this code (Python hashlib over the same bytes).
  EXPECT_EQ(hash_pcm_fingerprint(pcm), "ac:26eea8f589ecb57d");
  // The point at 12289 lies past the end of a 12289-byte excerpt.
  EXPECT_EQ(hash_pcm_fingerprint(std::string_view(pcm).substr(0, 12289)), "ac:aa771bebb67809f9");
  // Only the sampled bytes count.
  std::string other = pcm;
  other[0] = 9;
  other[4096] = 9;
  other[12290] = 9;
  EXPECT_EQ(hash_pcm_fingerprint(other), hash_pcm_fingerprint(pcm));
  // A single byte feeds only the tag: every such excerpt shares one text.
  EXPECT_EQ(hash_pcm_fingerprint(std::string(1, 'x')), "ac:6bb685d883e86a5b");
  EXPECT_EQ(hash_pcm_fingerprint(std::string(1, 'y')), "ac:6bb685d883e86a5b");
}

TEST(InternalFingerprint, DistinctiveExcerpts) {
  struct Case {
    const char* name;
    std::string pcm;
    bool want;
  };
  std::string loud(8192, '\0');
  loud[4097] = 0x20;
  std::string quiet(8192, '\0');
  quiet[1] = static_cast<char>(0xff);
  std::string one_point(4096, '\0');
  one_point[1] = 0x40;
  const std::vector<Case> cases{
      {"sound at one of two points", loud, true},
      {"silent at every point", std::string(8192, '\0'), false},
      {"quiet below the high byte", quiet, false},
      {"a single sampled point", one_point, false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pcm_excerpt_is_distinctive(c.pcm), c.want);
  }
}

TEST(InternalFingerprint, FfmpegRouteWithoutFpcalc) {
  TempDir dir;
  ProgramsWithoutFpcalc programs;
  const auto flac = testing::make_audio(dir / "a.flac", "sine=frequency=440:sample_rate=44100:duration=5");
  const auto wav = testing::make_audio(dir / "a.wav", "sine=frequency=440:sample_rate=44100:duration=5");
  const auto other = testing::make_audio(dir / "b.flac", "sine=frequency=1250:sample_rate=44100:duration=5");
  const auto silent_a = testing::make_audio(dir / "s1.flac", "anullsrc=r=44100:cl=mono:d=95");
  const auto silent_b = testing::make_audio(dir / "s2.wav", "anullsrc=r=22050:cl=stereo:d=100");
  testing::write_file(dir / "junk.mp3", "this is not audio");

  const auto fa = fingerprint_audio_file(programs.lookup(), flac);
  ASSERT_TRUE(fa);
  EXPECT_TRUE(fa->starts_with("ac:")) << *fa;
  EXPECT_EQ(fa->size(), 19u);
  EXPECT_EQ(fingerprint_audio_file(programs.lookup(), wav), fa); // lossless copies decode alike
  EXPECT_NE(fingerprint_audio_file(programs.lookup(), other), fa);

  // 90 s or more of digital silence: one text for every such file, unless distinctive ones are asked for.
  const auto s1 = fingerprint_audio_file(programs.lookup(), silent_a);
  ASSERT_TRUE(s1);
  EXPECT_EQ(fingerprint_audio_file(programs.lookup(), silent_b), s1);
  EXPECT_EQ(fingerprint_audio_file(programs.lookup(), silent_a, {.distinctive_only = true}), std::nullopt);
  EXPECT_EQ(fingerprint_audio_file(programs.lookup(), flac, {.distinctive_only = true}), fa);

  EXPECT_EQ(fingerprint_audio_file(programs.lookup(), dir / "junk.mp3"), std::nullopt);
  EXPECT_EQ(fingerprint_audio_file(programs.lookup(), dir / "missing.flac"), std::nullopt);
  EXPECT_EQ(fingerprint_audio_file(SidecarLookup{.binaries_dir = {}, .search_path = dir.path().string()}, flac), std::nullopt);
}

// A container may name further resources; like every other ffmpeg run, this one opens local files only.
TEST(InternalFingerprint, FfmpegOpensLocalFilesOnly) {
  TempDir dir;
  testing::write_file(dir / "a.flac", "x");
  ProgramsWithoutFpcalc programs;
  programs.replace_ffmpeg_with_argument_recorder();
  EXPECT_EQ(fingerprint_audio_file(programs.lookup(), dir / "a.flac"), std::nullopt);
  const std::string args = programs.ffmpeg_arguments();
  const auto whitelist = args.find("-protocol_whitelist\nfile\n");
  ASSERT_NE(whitelist, std::string::npos) << args;
  EXPECT_LT(whitelist, args.find("-i\n")) << args;
}

TEST(InternalFingerprint, ChromaprintFirstAndFfmpegNeverRun) {
  TempDir dir;
  testing::write_file(dir / "a.flac", "x");
  ProgramsWithoutFpcalc programs;
  programs.replace_ffmpeg_with_recorder();
  programs.add_fpcalc_printing(R"({"fingerprint": [65536, 2]})");
  EXPECT_EQ(fingerprint_audio_file(programs.lookup(), dir / "a.flac"), "cp:65536,2");
  EXPECT_FALSE(programs.ffmpeg_ran());
}

} // namespace
} // namespace vornix
