#include <gtest/gtest.h>

extern "C" {
#include <libavformat/version.h>
}
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>

#include <fmt/format.h>

#include "oxe_test_support.hpp"
#include "vornix/oxe/decoder.hpp"
#include "vornix/testing/audio_fixtures.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

using testing::make_audio;
using testing::TempDir;

const std::string kSine = "sine=frequency=440:sample_rate=44100:duration=2";
// A linear ramp from -1 to 1 over 2 s.
const std::string kRamp = "aevalsrc=exprs='t-1':s=44100:d=2";
// A 1 kHz tone: a seek that lands a few samples off shows as a large difference.
const std::string kTone = "aevalsrc=exprs='0.5*sin(2*PI*1000*t)':s=44100:d=2";
// A cover picture (or a video track) mapped before the audio.
std::vector<std::string> with_picture(const std::filesystem::path& picture, std::vector<std::string> codec_args,
                                      bool attached) {
  std::vector<std::string> args = {"-i", picture.string(), "-map", "1:v", "-map", "0:a", "-c:v", "png"};
  if (attached) args.insert(args.end(), {"-disposition:v", "attached_pic"});
  args.insert(args.end(), codec_args.begin(), codec_args.end());
  return args;
}

double rms(std::span<const float> s) {
  double sum = 0;
  for (float x : s) sum += static_cast<double>(x) * x;
  return s.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(s.size()));
}

// FFmpeg is opened with the first decode, not with the program: a program whose loader finds a broken FFmpeg still
// starts, and its decode fails naming the library and what the loader said, with no crash.
TEST(OxeDecoder, AnFfmpegThatCannotBeOpenedFailsTheDecodeWithTheLoadersWords) {
  TempDir dir;
  const auto file = make_audio(dir / "tono.flac", kSine);
  const auto libs = dir / "libs";
  std::filesystem::create_directory(libs);
  const std::string soname = "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR);
  // Longer than an ELF header, so the loader reads it and says what it is not.
  testing::write_file(libs / soname, std::string(256, '#'));
  struct Case {
    std::string environment;
    int status;
    std::string said;
  };
  const Case cases[] = {
      {"", 0, "88200 tramas"},
      {"LD_LIBRARY_PATH='" + libs.string() + "' ", 1,
       "oxe-decode: No se pudo cargar " + soname + ": " + (libs / soname).string() + ": invalid ELF header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.environment);
    const std::string command = c.environment + "'" VORNIX_OXE_DECODE "' '" + file.string() + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string said;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) said.append(buf, n);
    const int status = ::pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status)) << said;
    EXPECT_EQ(WEXITSTATUS(status), c.status) << said;
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
  }
}

TEST(OxeDecoder, DecodesEveryAdmittedFormat) {
  struct Case {
    std::string_view name;
    std::string file;
    std::string source;
    std::vector<std::string> args;
    std::uint32_t rate;
    std::uint16_t channels;
    std::string_view codec;
  };
  TempDir dir;
  const auto pic = make_audio(dir / "pic.png", "color=c=red:s=32x32:d=1", {"-frames:v", "1"});
  const std::vector<Case> cases = {
      {"mp3", "a.mp3", kSine, {"-ac", "2", "-c:a", "libmp3lame", "-b:a", "128k"}, 44100, 2, "mp3"},
      {"aac in m4a", "a.m4a", kSine, {"-ac", "2", "-c:a", "aac"}, 44100, 2, "aac"},
      {"raw adts aac", "a.aac", kSine, {"-c:a", "aac", "-f", "adts"}, 44100, 1, "aac"},
      {"flac", "a.flac", kSine, {"-c:a", "flac"}, 44100, 1, "flac"},
      {"vorbis", "a.ogg", kSine, {"-ac", "2", "-c:a", "libvorbis"}, 44100, 2, "vorbis"},
      {"alac", "alac.m4a", kSine, {"-c:a", "alac"}, 44100, 1, "alac"},
      {"adpcm wav", "adpcm.wav", kSine, {"-c:a", "adpcm_ima_wav"}, 44100, 1, "adpcm_ima_wav"},
      {"pcm s16 wav", "s16.wav", kSine, {"-c:a", "pcm_s16le"}, 44100, 1, "pcm_s16le"},
      {"pcm s24 wav", "s24.wav", kSine, {"-c:a", "pcm_s24le"}, 44100, 1, "pcm_s24le"},
      {"pcm u8 wav", "u8.wav", kSine, {"-c:a", "pcm_u8"}, 44100, 1, "pcm_u8"},
      {"96 kHz flac", "hi.flac", "sine=frequency=440:sample_rate=96000:duration=2", {}, 96000, 1, "flac"},
      {"6 channels", "six.flac", kSine, {"-ac", "6"}, 44100, 6, "flac"},
      {"mp3 with cover", "cover.mp3", kSine, with_picture(pic, {"-c:a", "libmp3lame"}, true), 44100, 1, "mp3"},
      {"m4a with cover", "cover.m4a", kSine, with_picture(pic, {"-c:a", "aac"}, true), 44100, 1, "aac"},
      {"flac with cover", "cover.flac", kSine, with_picture(pic, {"-c:a", "flac"}, true), 44100, 1, "flac"},
      {"video track first", "video.mkv", kSine, with_picture(pic, {"-c:a", "flac"}, false), 44100, 1, "flac"},
      {"opus", "a.opus", kSine, {"-ac", "2", "-c:a", "libopus"}, 48000, 2, "opus"},
      {"vorbis as oga", "a.oga", kSine, {"-c:a", "libvorbis", "-f", "ogg"}, 44100, 1, "vorbis"},
      {"opus in webm", "a.webm", kSine, {"-c:a", "libopus"}, 48000, 1, "opus"},
      {"vorbis in matroska audio", "a.mka", kSine, {"-c:a", "libvorbis"}, 44100, 1, "vorbis"},
      {"aiff", "a.aiff", kSine, {}, 44100, 1, "pcm_s16be"},
      {"wma", "a.wma", kSine, {"-c:a", "wmav2"}, 44100, 1, "wmav2"},
      {"wavpack", "a.wv", kSine, {"-c:a", "wavpack"}, 44100, 1, "wavpack"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = make_audio(dir / c.file, c.source, c.args);
    auto d = open_audio_decoder(path);
    ASSERT_TRUE(d.has_value()) << d.error().to_string();
    EXPECT_EQ(d->sample_rate(), c.rate);
    EXPECT_EQ(d->channels(), c.channels);
    EXPECT_EQ(d->codec_name(), c.codec);
    EXPECT_EQ(d->position(), 0u);
    const auto all = oxe_test::decode_all(*d);
    ASSERT_EQ(all.size() % c.channels, 0u);
    const double frames = static_cast<double>(all.size()) / c.channels;
    // Two seconds; raw ADTS AAC and ADPCM blocks cannot say where their audio ends.
    EXPECT_NEAR(frames / c.rate, 2.0, 0.1);
    EXPECT_EQ(d->position(), static_cast<std::uint64_t>(frames));
    // The sine's default amplitude is 1/8 (RMS 0.088); an upmix spreads it over fewer channels.
    EXPECT_GT(rms(all), 0.02);
    EXPECT_LT(rms(all), 0.1);
    EXPECT_LE(*std::max_element(all.begin(), all.end()), 1.0f);
    if (d->total_frames()) {
      EXPECT_NEAR(d->duration_secs(), 2.0, 0.1);
    }
  }
}

// A sweep whose every stretch has its own shape, so that a shift by any number of samples shows.
const std::string kSweep = "aevalsrc=exprs='0.4*sin(2*PI*(1000*t+1500*t*t))|0.4*cos(2*PI*(800*t+1200*t*t))':s=48000:d=2";

// The lag (within ±max_lag) at which `got` matches `want` best on the first channel, by normalised
// cross-correlation over `span` frames from frame `from`, and that correlation.
struct Alignment {
  long lag = 0;
  double correlation = 0;
};
Alignment align(const std::vector<float>& want, const std::vector<float>& got, std::size_t channels, std::size_t from,
                std::size_t span, long max_lag) {
  Alignment best{.lag = 0, .correlation = -2};
  for (long lag = -max_lag; lag <= max_lag; ++lag) {
    double xy = 0, xx = 0, yy = 0;
    for (std::size_t i = from; i < from + span; ++i) {
      const long j = static_cast<long>(i) + lag;
      if (j < 0 || static_cast<std::size_t>(j) * channels >= got.size() || i * channels >= want.size()) continue;
      const double x = want[i * channels];
      const double y = got[static_cast<std::size_t>(j) * channels];
      xy += x * y;
      xx += x * x;
      yy += y * y;
    }
    const double r = xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0;
    if (r > best.correlation) best = {.lag = lag, .correlation = r};
  }
  return best;
}

// Encoder delay and padding are the container's to declare and the decoder's to drop: a track decodes to
// exactly the samples it was made from, at their own place, and a seek lands where the source had the sample.
TEST(OxeDecoder, EncoderDelayAndPaddingAreTrimmedToTheSourceLength) {
  constexpr std::size_t kFrames = 72'037; // 1.5 s and 37 frames: no codec's frame size divides it
  TempDir dir;
  const auto source = make_audio(dir / "source.wav", kSweep, {"-c:a", "pcm_f32le"});
  // iTunes' gapless record: priming, padding and the number of real samples, in hexadecimal.
  const std::string smpb = fmt::format(" 00000000 00000400 {:08X} {:016X} 00000000 00000000 00000000 00000000 00000000 "
                                       "00000000 00000000 00000000",
                                       (kFrames + 1024 + 1023) / 1024 * 1024 - kFrames - 1024, kFrames);
  struct Case {
    std::string_view name;
    std::string file;
    std::vector<std::string> args;
    // Frames the container cannot account for: its edit list is kept in whole milliseconds.
    std::size_t slack = 0;
    // Where in the sweep the track was cut from (a track of an album).
    std::size_t from = 0;
  };
  const Case cases[] = {
      {"flac", "a.flac", {"-c:a", "flac"}},
      {"mp3 (LAME header), constant rate", "cbr.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}},
      {"mp3 (LAME header), variable rate", "vbr.mp3", {"-c:a", "libmp3lame", "-q:a", "2"}},
      {"aac in m4a, edit list", "edit.m4a", {"-c:a", "aac", "-b:a", "192k", "-movie_timescale", "48000"}},
      {"aac in m4a, edit list in milliseconds", "ms.m4a", {"-c:a", "aac", "-b:a", "192k"}, 48},
      {"aac in m4a, iTunSMPB without an edit list",
       "smpb.m4a",
       {"-c:a", "aac", "-b:a", "192k", "-use_editlist", "0", "-movflags", "+use_metadata_tags", "-metadata", "iTunSMPB=" + smpb}},
      {"opus (pre-skip and end trimming)", "a.opus", {"-c:a", "libopus", "-b:a", "160k"}},
      {"vorbis (granule positions)", "a.ogg", {"-c:a", "libvorbis", "-q:a", "6"}},
      // The last packet holds less audio than the padding to drop: FFmpeg keeps it all.
      {"vorbis at the default quality", "q3.ogg", {"-c:a", "libvorbis"}},
      {"mp3 cut from the middle", "mid.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}, 0, 12'345},
      {"aac cut from the middle", "mid.m4a", {"-c:a", "aac", "-b:a", "192k", "-movie_timescale", "48000"}, 0, 12'345},
      {"opus cut from the middle", "mid.opus", {"-c:a", "libopus", "-b:a", "160k"}, 0, 12'345},
      {"vorbis cut from the middle", "mid.ogg", {"-c:a", "libvorbis"}, 0, 12'345},
  };
  auto reference_decoder = open_audio_decoder(source);
  ASSERT_TRUE(reference_decoder.has_value()) << reference_decoder.error().to_string();
  const auto sweep = oxe_test::decode_all(*reference_decoder);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE((c.from + kFrames) * 2, sweep.size());
    const std::vector<float> reference(sweep.begin() + static_cast<std::ptrdiff_t>(c.from * 2),
                                       sweep.begin() + static_cast<std::ptrdiff_t>((c.from + kFrames) * 2));
    // The piece's own time starts at 0, as a file of an album does.
    const std::string trim = fmt::format("atrim=start_sample={}:end_sample={},asetpts=N/SR/TB", c.from, c.from + kFrames);
    std::vector<std::string> args = {"-af", trim};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto path = make_audio(dir / c.file, kSweep, args);
    auto d = open_audio_decoder(path);
    ASSERT_TRUE(d.has_value()) << d.error().to_string();
    const auto all = oxe_test::decode_all(*d);
    const std::size_t frames = all.size() / 2;
    const auto distance = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; };
    EXPECT_LE(distance(frames, kFrames), c.slack) << frames << " frames decoded from " << kFrames;
    ASSERT_TRUE(d->total_frames().has_value());
    EXPECT_LE(distance(*d->total_frames(), frames), c.slack) << "the declared length is the decoded one";
    // The first sample is the source's first: no priming in front, no shift.
    for (std::size_t from : {std::size_t{0}, kFrames / 2, kFrames - 4000}) {
      SCOPED_TRACE(from);
      const auto a = align(reference, all, 2, from, 2000, 1200);
      EXPECT_EQ(a.lag, 0);
      EXPECT_GT(a.correlation, 0.98);
    }
    // A seek lands on the source's sample.
    ASSERT_TRUE(seek_decoder(*d, 0.9).has_value());
    const auto rest = oxe_test::decode_all(*d);
    const std::vector<float> tail(reference.begin() + 2 * 43'200, reference.end());
    const auto a = align(tail, rest, 2, 0, 2000, 1200);
    EXPECT_EQ(a.lag, 0);
    EXPECT_GT(a.correlation, 0.98);
    EXPECT_EQ(rest.size() / 2, frames - 43'200);
  }
}

TEST(OxeDecoder, OpenFailuresReadAsTheEngineShowsThem) {
  TempDir dir;
  testing::write_file(dir / "junk.mp3", std::string(4096, '\x01'));
  make_audio(dir / "picture.png", "color=c=blue:s=16x16:d=1", {"-frames:v", "1"});
  struct Case {
    std::string_view name;
    std::filesystem::path path;
    std::string expected_prefix;
  };
  const Case cases[] = {
      {"missing file", dir / "nope.flac", "No such file or directory (os error 2)"},
      {"not audio at all", dir / "junk.mp3", "Formato no soportado: "},
      {"a picture has no audio track", dir / "picture.png", "Sin pista de audio"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = open_audio_decoder(c.path);
    ASSERT_FALSE(d.has_value());
    EXPECT_TRUE(d.error().to_string().starts_with(c.expected_prefix)) << d.error().to_string();
  }
}

TEST(OxeDecoder, NamesDoNotDecideTheFormat) {
  TempDir dir;
  const auto flac = make_audio(dir / "src.flac", kSine);
  // A leading dot and no other is no extension; an upper-case one is a hint like any other.
  for (const char* name : {".mp3", "song.FLAC", "noextension", "trailing."}) {
    SCOPED_TRACE(name);
    std::filesystem::copy_file(flac, dir / name);
    auto d = open_audio_decoder(dir / name);
    ASSERT_TRUE(d.has_value()) << d.error().to_string();
    EXPECT_EQ(d->codec_name(), "flac");
  }
}

TEST(OxeDecoder, ReadsDeliverEverySampleOnceWhateverTheChunk) {
  TempDir dir;
  const auto path = make_audio(dir / "ramp.flac", kRamp, {"-ac", "2"});
  auto whole = open_audio_decoder(path);
  ASSERT_TRUE(whole.has_value());
  const auto reference = oxe_test::decode_all(*whole, 1 << 22);
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{8192}}) {
    SCOPED_TRACE(chunk);
    auto d = open_audio_decoder(path);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(oxe_test::decode_all(*d, chunk), reference);
  }
  // A read asking for less than a packet leaves the surplus for the next read.
  auto d = open_audio_decoder(path);
  ASSERT_TRUE(d.has_value());
  auto n = read_samples(*d, 10);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 10u);
  EXPECT_GT(d->samples().size(), 10u);
}

TEST(OxeDecoder, EndOfStreamGivesTheRestThenZeroUntilASeek) {
  TempDir dir;
  std::vector<std::int16_t> pcm(1000);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>(i * 16);
  oxe_test::write_pcm16_wav(dir / "short.wav", 8000, 1, pcm);
  auto d = open_audio_decoder(dir / "short.wav");
  ASSERT_TRUE(d.has_value()) << d.error().to_string();
  auto n = read_samples(*d, 4096);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 1000u);
  EXPECT_FLOAT_EQ(d->samples()[999], 999 * 16 / 32768.0f);
  d->consume(*n);
  for (int i = 0; i < 3; ++i) {
    auto again = read_samples(*d, 4096);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, 0u);
  }
  ASSERT_TRUE(seek_decoder(*d, 0.05).has_value());
  EXPECT_EQ(d->position(), 400u);
  n = read_samples(*d, 4096);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 600u);
  EXPECT_FLOAT_EQ(d->samples()[0], 400 * 16 / 32768.0f);
}

TEST(OxeDecoder, AccurateSeeksLandOnTheSampleTheyReport) {
  struct Case {
    std::string_view name;
    std::string file;
    std::vector<std::string> args;
    float tolerance; // lossy codecs reconverge after their pre-roll, within rounding
  };
  const Case cases[] = {
      {"flac", "r.flac", {}, 0.0f},
      {"pcm wav", "r.wav", {"-c:a", "pcm_s16le"}, 0.0f},
      {"alac", "r.m4a", {"-c:a", "alac"}, 0.0f},
      {"mp3", "r.mp3", {"-c:a", "libmp3lame", "-b:a", "320k"}, 0.05f},
      {"aac", "a.m4a", {"-c:a", "aac", "-b:a", "256k"}, 0.05f},
      {"vorbis", "r.ogg", {"-c:a", "libvorbis", "-q:a", "8"}, 0.05f},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = make_audio(dir / c.file, kTone, c.args);
    auto d = open_audio_decoder(path);
    ASSERT_TRUE(d.has_value()) << d.error().to_string();
    const auto reference = oxe_test::decode_all(*d);
    for (double secs : {1.2345, 0.5, 0.0001, 1.9}) {
      SCOPED_TRACE(secs);
      ASSERT_TRUE(seek_decoder(*d, secs).has_value());
      const auto target = static_cast<std::uint64_t>(secs * d->sample_rate());
      EXPECT_EQ(d->position(), target);
      EXPECT_TRUE(d->samples().empty());
      auto n = read_samples(*d, 1024);
      ASSERT_TRUE(n.has_value());
      ASSERT_GE(*n, 1u);
      const auto got = d->samples().first(*n);
      ASSERT_LE(target + got.size(), reference.size());
      float worst = 0;
      for (std::size_t i = 0; i < got.size(); ++i)
        worst = std::max(worst, std::fabs(got[i] - reference[target + i]));
      EXPECT_LE(worst, c.tolerance);
      RecordProperty(std::string(c.name) + "@" + std::to_string(secs), std::to_string(worst));
    }
  }
}

TEST(OxeDecoder, OddSeekTimesGoToTheStart) {
  TempDir dir;
  auto d = open_audio_decoder(make_audio(dir / "r.flac", kRamp));
  ASSERT_TRUE(d.has_value());
  const auto first = oxe_test::decode_all(*d, 64);
  for (double secs : {-5.0, std::numeric_limits<double>::quiet_NaN(), 0.0}) {
    SCOPED_TRACE(secs);
    ASSERT_TRUE(read_samples(*d, 100).has_value());
    ASSERT_TRUE(seek_decoder(*d, secs).has_value());
    EXPECT_EQ(d->position(), 0u);
    EXPECT_TRUE(d->samples().empty());
    auto n = read_samples(*d, 64);
    ASSERT_TRUE(n.has_value());
    EXPECT_TRUE(std::equal(d->samples().begin(), d->samples().begin() + 64, first.begin()));
  }
}

TEST(OxeDecoder, OnlyTheFirstAudioTrackIsDecoded) {
  TempDir dir;
  // Track 1 a sine, track 2 silence, in one Matroska file.
  const auto path = make_audio(dir / "two.mka", kSine,
                               {"-f", "lavfi", "-i", "anullsrc=r=44100:cl=mono:d=2", "-map", "0:a", "-map", "1:a",
                                "-c:a", "flac"});
  const auto single = make_audio(dir / "one.flac", kSine);
  auto two = open_audio_decoder(path);
  auto one = open_audio_decoder(single);
  ASSERT_TRUE(two.has_value() && one.has_value());
  EXPECT_EQ(two->track_id(), 0u);
  EXPECT_EQ(oxe_test::decode_all(*two), oxe_test::decode_all(*one));
}

TEST(OxeDecoder, TruncatedFilesGiveWhatTheyHoldWithoutCrashing) {
  TempDir dir;
  for (const char* name : {"t.mp3", "t.flac", "t.m4a", "t.ogg"}) {
    SCOPED_TRACE(name);
    const auto full = make_audio(dir / (std::string("full-") + name), kSine);
    std::ifstream in(full, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    testing::write_file(dir / name, bytes.substr(0, bytes.size() / 2));
    auto d = open_audio_decoder(dir / name);
    if (!d) continue; // a container cut before its index (MP4 keeps it at the end) may not open
    std::size_t total = 0;
    for (int i = 0; i < 10000; ++i) {
      auto n = read_samples(*d, 4096);
      if (n && *n == 0) break;
      if (n) {
        total += *n;
        d->consume(*n);
      }
    }
    EXPECT_GT(total, 0u);
  }
}

} // namespace
} // namespace vornix
