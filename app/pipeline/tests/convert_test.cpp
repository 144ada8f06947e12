/*
 * Exercises the conversion steps against a real ffmpeg wrapped in a logging script, so each case
 * can check the files left on disk, the number of runs and the arguments of each run. The usual
 * path is to synthesise a short tone, call one step with the wrapper's lookup, then read the log
 * back and compare. Broken inputs are plain repeated bytes or text, which shows how many fallbacks
 * a step tries and which error text it reports. The tests need ffmpeg installed, and the sample
 * rate check also needs ffprobe.
 */
#include "vornix/pipeline/convert.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "vornix/base/text.hpp"
#include "vornix/pipeline/output_install.hpp"
#include "vornix/testing/audio_fixtures.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {
namespace fs = std::filesystem;
using testing::make_audio;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A lookup whose "ffmpeg" is a script that writes its arguments, one run per line (NUL-free, separated
// by "|"), then hands over to the real ffmpeg, so a test sees every run and its argument list.
struct LoggingFfmpeg {
  TempDir dir;
  SidecarLookup lookup;
  // The text of before_exec is spliced in directly before the exec, so it has to end in a newline
  // or a semicolon or it would fuse with that command. Construction throws when no real ffmpeg is
  // found, which fails the test at once instead of letting it pass with no runs logged.
  explicit LoggingFfmpeg(std::string_view before_exec = "") {
    const auto real = find_sidecar_program(SidecarLookup::for_this_process(), "ffmpeg");
    if (!real) throw std::runtime_error("ffmpeg is not installed");
    fs::create_directories(dir / "bin");
    // The subshell keeps the changed IFS away from the rest of the script; inside it "$*" joins
    // the arguments with "|", so -i a.wav is logged as -i|a.wav. The real program gets "$@", which
    // keeps each argument whole even with spaces in it. Through exec it takes the place of the
    // shell, so its exit status is what the caller sees.
    write_file(dir / "bin" / "ffmpeg", "#!/bin/sh\n(IFS='|'; printf '%s\\n' \"$*\") >> '" + (dir / "runs.log").string() + "'\n" +
                                           std::string(before_exec) + "exec '" + real->string() + "' \"$@\"\n");
    // Without the execute bit the script could not be started as a program.
    fs::permissions(dir / "bin" / "ffmpeg", fs::perms::owner_all);
    // The empty search path leaves the script's directory as the only place this lookup names, so
    // a system ffmpeg is not reached without being logged.
    lookup = SidecarLookup{.binaries_dir = dir / "bin", .search_path = ""};
  }
  // A missing log means ffmpeg was never started and gives an empty list. Splitting is purely
  // textual: an argument holding "|" or a newline would come back in pieces, and an empty last
  // argument is lost, so the tests keep to arguments without these.
  [[nodiscard]] std::vector<std::vector<std::string>> runs() const {
    std::vector<std::vector<std::string>> out;
    if (!fs::exists(dir / "runs.log")) return out;
    std::istringstream lines(read_file(dir / "runs.log"));
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> args;
      std::istringstream parts(line);
      for (std::string a; std::getline(parts, a, '|');) args.push_back(a);
      out.push_back(args);
    }
    return out;
  }
};

// Every input of every run is a local file that ffmpeg may open only through the file protocol.
void expect_local_inputs_only(const std::vector<std::vector<std::string>>& runs) {
  // An empty list of runs passes, so callers that need a run check the count themselves.
  for (const auto& args : runs)
    for (std::size_t i = 0; i < args.size(); ++i)
      if (args[i] == "-i") {
        // Guards the two look-backs below: i is unsigned, so i - 2 would wrap to a huge index for
        // an -i in the first two places. A failed ASSERT leaves only this helper, not the test
        // that called it.
        ASSERT_GE(i, 2u);
        EXPECT_EQ(args[i - 2], "-protocol_whitelist");
        EXPECT_EQ(args[i - 1], "file");
      }
}

// The extension doubles as the format name. Both numbers are set whatever the mode, so a case for
// FLAC level 12 has to pass a bit rate first, as in plan_of(flac_encode, "flac", 0, 12).
AudioOutputPlan plan_of(AudioExtractMode mode, std::string ext, std::uint32_t kbps = 192, std::uint8_t level = 8) {
  return AudioOutputPlan{.mode = mode, .flac_level = level, .opus_kbps = kbps, .extension = ext, .format = ext};
}

TEST(IngestConvert, DurationLine) {
  struct Case {
    std::string_view text;
    std::optional<double> seconds;
  };
  // The first row is 3 * 60 + 25.5 = 205.5. The second shows that an N/A line does not end the
  // search, the third that a no-break space may follow the colon, and the fourth that the hours
  // need two digits.
  const Case cases[] = {
      {"  Duration: 00:03:25.50, start: 0", 205.5},
      {"Duration: N/A\n  Duration: 01:00:00.01", 3600.01},
      {"Duration:\u00a000:00:02.00", 2.0},
      {"Duration: 0:03:25.50", std::nullopt},
      {"nothing", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_ffmpeg_duration(c.text), c.seconds);
  }
}

TEST(IngestConvert, ProbeDuration) {
  TempDir dir;
  LoggingFfmpeg ffmpeg;
  make_audio(dir / "two.flac", "sine=frequency=440:duration=2");
  auto d = probe_duration_secs(ffmpeg.lookup, dir / "two.flac");
  ASSERT_TRUE(d);
  // The tolerance allows for the rounding of the printed duration, which has only hundredths of a
  // second.
  EXPECT_NEAR(*d, 2.0, 0.05);
  write_file(dir / "junk.webm", "not media");
  EXPECT_FALSE(probe_duration_secs(ffmpeg.lookup, dir / "junk.webm"));
  expect_local_inputs_only(ffmpeg.runs());

  // Stand-in ffmpeg programs for what a loaded machine or a stuck one does.
  struct Case {
    std::string_view name;
    std::string_view script;
    std::chrono::milliseconds limit;
    std::optional<double> seconds;
  };
  // The first row holds only while kDurationProbeLimit is longer than the five second sleep. The
  // second prints a valid line but outlives its one second limit, so a duration counts only once
  // the program has ended. Its exec makes the sleep the very process that was started, not a child
  // of it.
  const Case cases[] = {
      // Five seconds to start and answer, as ffmpeg takes when every core is busy: the finished download stands.
      {"slow to start", "#!/bin/sh\nsleep 5\necho '  Duration: 00:00:02.00' >&2\n", kDurationProbeLimit, 2.0},
      {"hung after its line", "#!/bin/sh\necho '  Duration: 00:00:02.00' >&2\nexec sleep 30\n", std::chrono::seconds(1),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir stand_in;
    fs::create_directories(stand_in / "bin");
    write_file(stand_in / "bin" / "ffmpeg", c.script);
    fs::permissions(stand_in / "bin" / "ffmpeg", fs::perms::owner_all);
    // The scripts never look at two.flac; the expected two seconds come from their own echo.
    EXPECT_EQ(probe_duration_secs(SidecarLookup{.binaries_dir = stand_in / "bin"}, dir / "two.flac", {}, c.limit), c.seconds);
  }
}

TEST(IngestConvert, ExtractAudioStream) {
  TempDir dir;
  make_audio(dir / "src.m4a", "sine=frequency=440:duration=2", {"-c:a", "aac"});
  {
    LoggingFfmpeg ffmpeg;
    ASSERT_TRUE(extract_audio_stream(ffmpeg.lookup, dir / "src.m4a", dir / "out.m4a"));
    EXPECT_EQ(ffmpeg.runs().size(), 1u); // copied as is
    EXPECT_TRUE(validate_output_audio(dir / "out.m4a", "m4a"));
    expect_local_inputs_only(ffmpeg.runs());
  }
  {
    // FLAC cannot be stream-copied into an m4a: the third attempt re-encodes to AAC.
    make_audio(dir / "src.flac", "sine=frequency=440:duration=2");
    LoggingFfmpeg ffmpeg;
    ASSERT_TRUE(extract_audio_stream(ffmpeg.lookup, dir / "src.flac", dir / "aac.m4a"));
    const auto runs = ffmpeg.runs();
    // Stops the test here on a wrong count, since the next checks index runs[1] and runs[2]. The
    // second attempt is known by its explicit stream map, the third by its encoder.
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_NE(std::ranges::find(runs[1], "0:a:0"), runs[1].end());
    EXPECT_NE(std::ranges::find(runs[2], "aac"), runs[2].end());
  }
  {
    write_file(dir / "junk.m4a", "not media");
    LoggingFfmpeg ffmpeg;
    // Text that is no media fails all three attempts, and only then does the error carry the
    // prefix checked below.
    auto r = extract_audio_stream(ffmpeg.lookup, dir / "junk.m4a", dir / "never.m4a");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().to_string().starts_with("ffmpeg extract audio: ")) << r.error().to_string();
    EXPECT_EQ(ffmpeg.runs().size(), 3u);
  }
  {
    // No ffmpeg: the runner's error after the first attempt.
    auto r = extract_audio_stream(SidecarLookup{}, dir / "src.m4a", dir / "none.m4a");
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().to_string().starts_with("ffmpeg extract audio"));
  }
  // The byte 0xff never occurs in valid UTF-8. The lookup is empty too, so the message also shows
  // that the path is reported rather than the missing program.
  auto bad = extract_audio_stream(SidecarLookup{}, fs::path("/tmp/\xff.m4a"), dir / "x.m4a");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().to_string().starts_with("ruta no UTF-8: "));
}

TEST(IngestConvert, PlansMakeTheirContainer) {
  TempDir dir;
  make_audio(dir / "opus.webm", "sine=frequency=440:duration=2", {"-c:a", "libopus"});
  make_audio(dir / "tone.wav", "sine=frequency=440:duration=2");
  make_audio(dir / "tone.m4a", "sine=frequency=440:duration=2", {"-c:a", "aac"});
  struct Case {
    std::string_view name;
    std::string input;
    AudioOutputPlan plan;
    std::size_t runs;
    std::string_view marker; // an argument of the last run
  };
  const Case cases[] = {
      {"webm opus is copied", "opus.webm", plan_of(AudioExtractMode::opus_from_webm, "opus"), 1, "copy"},
      {"wav to flac 12", "tone.wav", plan_of(AudioExtractMode::flac_encode, "flac", 0, 12), 1, "12"},
      {"wav to opus 192", "tone.wav", plan_of(AudioExtractMode::opus_encode, "opus", 192), 1, "192k"},
      {"aac copied into m4a", "tone.m4a", plan_of(AudioExtractMode::aac_copy, "m4a"), 1, "copy"},
      {"kept wav", "tone.wav", plan_of(AudioExtractMode::keep_native, "wav"), 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoggingFfmpeg ffmpeg;
    // The loop variable is a reference into the array, so the pointer difference is the row's
    // index: the first row writes out-0.opus. Two rows share the opus extension, and the index
    // keeps their outputs apart.
    const auto out = dir / fmt::format("out-{}.{}", &c - cases, c.plan.extension);
    auto s = convert_output_audio(ffmpeg.lookup, c.plan, dir / c.input, out);
    ASSERT_TRUE(s) << s.error().to_string();
    // A bare container header would stay below this size, so the check asks for real audio data.
    EXPECT_TRUE(fs::file_size(out) > 1024);
    const auto runs = ffmpeg.runs();
    ASSERT_EQ(runs.size(), c.runs);
    // The kept wav expects zero runs, and calling back() on an empty vector is undefined.
    if (!runs.empty()) {
      EXPECT_NE(std::ranges::find(runs.back(), c.marker), runs.back().end());
    }
    expect_local_inputs_only(runs);
  }
  // keep_native onto itself copies nothing.
  LoggingFfmpeg ffmpeg;
  // The extra "." makes the two paths differ as text while naming one file, so comparing strings
  // would not be enough to notice it. An unchanged write time shows that the file was not
  // rewritten.
  const auto before = fs::last_write_time(dir / "tone.wav");
  ASSERT_TRUE(convert_output_audio(ffmpeg.lookup, plan_of(AudioExtractMode::keep_native, "wav"), dir / "tone.wav",
                                   dir / "." / "tone.wav"));
  EXPECT_EQ(fs::last_write_time(dir / "tone.wav"), before);
}

TEST(IngestConvert, FailedEncodesLeaveNothing) {
  TempDir dir;
  write_file(dir / "junk.mp4", std::string(5000, 'j'));
  write_file(dir / "junk.mkv", std::string(5000, 'j'));
  struct Case {
    std::string_view name;
    std::string input;
    AudioOutputPlan plan;
    std::size_t runs;
    std::string_view prefix;
    std::string_view contains;
  };
  // The run counts pin the fallback chain. FLAC is tried twice; Opus is encoded twice, and a remux
  // is added for the mkv but not for the mp4, giving 3 and 2 runs. The webm plan makes one remux
  // and one encode.
  const Case cases[] = {
      {"flac twice", "junk.mp4", plan_of(AudioExtractMode::flac_encode, "flac"), 2, "ffmpeg flac: ", ""},
      {"opus from mp4: no remux", "junk.mp4", plan_of(AudioExtractMode::opus_encode, "opus", 256), 2,
       "no se pudo generar Opus reproducible (libopus/remux fallaron). Prueba calidad Premium (conserva M4A nativo). Detalle: ",
       ""},
      {"opus from mkv: remux tried", "junk.mkv", plan_of(AudioExtractMode::opus_encode, "opus", 256), 3,
       "no se pudo generar Opus reproducible", "\nremux: "},
      {"webm remux and encode", "junk.mkv", plan_of(AudioExtractMode::opus_from_webm, "opus"), 2, "ffmpeg opus remux: ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoggingFfmpeg ffmpeg;
    const auto out = dir / ("out." + c.plan.extension);
    auto s = convert_output_audio(ffmpeg.lookup, c.plan, dir / c.input, out);
    ASSERT_FALSE(s);
    const auto text = s.error().to_string();
    EXPECT_TRUE(text.starts_with(c.prefix)) << text;
    // An empty contains is found at position 0, so rows without one pass here and rest on the
    // prefix alone.
    EXPECT_NE(text.find(c.contains), std::string::npos) << text;
    EXPECT_GT(text.size(), c.prefix.size()); // ffmpeg's own words follow
    EXPECT_EQ(ffmpeg.runs().size(), c.runs);
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST(IngestConvert, LoudnessPassByPlan) {
  TempDir dir;
  // This file is the only thing through which the test itself sets up the work directory that the
  // passes below are given.
  make_audio(dir / "work" / "placeholder.wav", "sine=duration=1");
  make_audio(dir / "enc.opus", "sine=frequency=440:duration=2", {"-c:a", "libopus"});
  make_audio(dir / "kept.m4a", "sine=frequency=440:duration=2", {"-c:a", "aac"});
  {
    LoggingFfmpeg ffmpeg;
    auto pass = normalize_output_loudness(ffmpeg.lookup, plan_of(AudioExtractMode::opus_encode, "opus", 256), dir / "enc.opus",
                                          dir / "work");
    ASSERT_TRUE(pass) << pass.error().to_string();
    EXPECT_EQ(pass->outcome, LoudnessOutcome::normalized);
    const auto runs = ffmpeg.runs();
    // One run means that the loudness is measured and corrected in a single pass. The filter has
    // to arrive as one argument, and the bit rate comes from the plan, 256 becoming 256k.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_NE(std::ranges::find(runs[0], "loudnorm=I=-14:TP=-1.5:LRA=11"), runs[0].end());
    EXPECT_NE(std::ranges::find(runs[0], "256k"), runs[0].end());
    EXPECT_FALSE(fs::exists(dir / "work" / "normalized.opus")); // renamed over the output
    EXPECT_TRUE(validate_output_audio(dir / "enc.opus", "opus"));
    expect_local_inputs_only(runs);
  }
  {
    // Each encode keeps its rate: loudnorm's own 192 kHz never reaches the file.
    struct Case {
      std::string_view name;
      AudioOutputPlan plan;
      std::string rate;
      std::string expected;
    };
    const Case cases[] = {
        {"CD-rate FLAC", plan_of(AudioExtractMode::flac_encode, "flac"), "44100", "44100"},
        {"high-rate FLAC", plan_of(AudioExtractMode::flac_encode, "flac"), "96000", "96000"},
        {"Opus", plan_of(AudioExtractMode::opus_encode, "opus", 192), "48000", "48000"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // The rate is part of the name, so the two FLAC rows get separate files, rate-44100.flac and
      // rate-96000.flac.
      const auto file = dir / ("rate-" + c.rate + "." + c.plan.extension);
      make_audio(file, "sine=frequency=440:duration=2:sample_rate=" + c.rate,
                 c.plan.extension == "opus" ? std::vector<std::string>{"-c:a", "libopus"} : std::vector<std::string>{});
      auto pass = normalize_output_loudness(SidecarLookup::for_this_process(), c.plan, file, dir / "work");
      ASSERT_TRUE(pass) << pass.error().to_string();
      EXPECT_EQ(pass->outcome, LoudnessOutcome::normalized);
      // These print options drop the section wrapper and the key, leaving the bare number and a
      // newline, which is why the result is trimmed before it is compared.
      const auto rate = testing::program_output({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                                 "stream=sample_rate", "-of", "default=nw=1:nk=1", file.string()});
      ASSERT_TRUE(rate);
      EXPECT_EQ(std::string(trim_white_space(*rate)), c.expected);
    }
  }
  {
    // A kept stream runs no pass that ffmpeg would refuse, and says so.
    LoggingFfmpeg ffmpeg;
    // The whole content is kept for comparison, since a copied stream has to stay byte for byte
    // the same.
    const auto before = read_file(dir / "kept.m4a");
    auto pass = normalize_output_loudness(ffmpeg.lookup, plan_of(AudioExtractMode::aac_copy, "m4a"), dir / "kept.m4a",
                                          dir / "work");
    ASSERT_TRUE(pass);
    EXPECT_EQ(pass->outcome, LoudnessOutcome::kept_for_replaygain);
    EXPECT_TRUE(ffmpeg.runs().empty());
    EXPECT_EQ(read_file(dir / "kept.m4a"), before);
    EXPECT_EQ(loudness_pass_message(*pass), "Audio original conservado: el volumen lo ajusta ReplayGain");
  }
  {
    // A pass ffmpeg refuses is reported as failed with its reason; the output is untouched.
    write_file(dir / "bad.flac", std::string(3000, 'b'));
    LoggingFfmpeg ffmpeg;
    auto pass = normalize_output_loudness(ffmpeg.lookup, plan_of(AudioExtractMode::flac_encode, "flac"), dir / "bad.flac",
                                          dir / "work");
    // A refused pass is still a successful call: the failure sits in the outcome and the detail,
    // so a caller that looks only at the result would take it for a normalized file.
    ASSERT_TRUE(pass);
    EXPECT_EQ(pass->outcome, LoudnessOutcome::failed);
    EXPECT_FALSE(pass->detail.empty());
    EXPECT_TRUE(loudness_pass_message(*pass).starts_with("Normalización de volumen fallida: "));
    EXPECT_EQ(read_file(dir / "bad.flac"), std::string(3000, 'b'));
  }
}

TEST(IngestConvert, CoverEmbedding) {
  TempDir dir;
  fs::create_directories(dir / "work");
  make_audio(dir / "song.m4a", "sine=frequency=440:duration=2", {"-c:a", "aac"});
  // Draws a single red frame as the cover, so the test needs no image file of its own.
  ASSERT_EQ(testing::run_program({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=red:size=64x64", "-frames:v", "1",
                                  (dir / "cover.jpg").string()}),
            0);
  const auto lookup = SidecarLookup::for_this_process();
  ASSERT_TRUE(embed_cover_art(lookup, dir / "song.m4a", dir / "cover.jpg", "m4a", dir / "work"));
  // With an input and no output ffmpeg lists the streams on stderr and exits with an error status.
  // The check below therefore asks only that the run took place, and the text is what counts.
  auto probe = run_ffmpeg(lookup, std::vector<std::string>{"-hide_banner", "-i", (dir / "song.m4a").string()});
  ASSERT_TRUE(probe);
  EXPECT_NE(probe->stderr_bytes.find("attached pic"), std::string::npos) << probe->stderr_bytes;
  EXPECT_TRUE(validate_output_audio(dir / "song.m4a", "m4a"));

  // A cover ffmpeg cannot read leaves the output as it was and the job going.
  write_file(dir / "junk.jpg", "no image");
  const auto before = read_file(dir / "song.m4a");
  // Success here means that the job may go on, not that a cover was embedded; the comparison of
  // bytes shows that nothing was.
  EXPECT_TRUE(embed_cover_art(lookup, dir / "song.m4a", dir / "junk.jpg", "m4a", dir / "work"));
  EXPECT_EQ(read_file(dir / "song.m4a"), before);
  // Unlike an unreadable cover, an output path that is not UTF-8 is a real error.
  auto bad = embed_cover_art(lookup, fs::path("/tmp/\xff.m4a"), dir / "cover.jpg", "m4a", dir / "work");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().to_string().starts_with("ruta no UTF-8: "));
}

} // namespace
} // namespace vornix
