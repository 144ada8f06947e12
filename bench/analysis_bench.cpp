// The loudness measurement and the ReplayGain tag writer over generated files, beside the plain ffmpeg
// runs they build on (`ffmpeg -af ebur128 -f null -` and `ffmpeg -c copy`) on the same files in the
// same run. The measurement's figures are checked against the program's own EBU R128 filter on every file
// (integrated loudness within 0.1 LU, true peak within 0.1 dB).
//
//   analysis_bench [files=20] [seconds per file=300] [work folder=system temp]

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "vornix/analysis/loudness.hpp"
#include "vornix/analysis/replaygain.hpp"
#include "vornix/sidecar/sidecar.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using bench::ms_since;

// The index sets the pitch in steps of 37 Hz: file 0 is at 220 Hz, file 3 at 331 Hz. The extension
// of out picks the format. An ffmpeg that cannot be run and one that exits with an error both come
// back as a failed Status.
Status make_file(const SidecarLookup& lookup, const fs::path& out, int index, int seconds) {
  // A tone with a little noise, a different pitch per file; FLAC and MP3 in turn.
  const std::string source = fmt::format("sine=frequency={}:sample_rate=44100:duration={}", 220 + 37 * index, seconds);
  std::vector<std::string> args = {"-hide_banner",
                                   "-nostdin",
                                   "-y",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   source,
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   fmt::format("anoisesrc=d={}:c=pink:a=0.05", seconds),
                                   "-filter_complex",
                                   "[0][1]amix=inputs=2,aformat=channel_layouts=stereo"};
  // Only the MP3 needs a bit rate; FLAC is lossless and takes none.
  if (out.extension() == ".mp3") {
    args.push_back("-b:a");
    args.push_back("256k");
  }
  args.push_back(out.string());
  const auto run = TRY(run_sidecar_blocking(lookup, "ffmpeg", args, std::chrono::minutes(10)));
  if (!run.success) return fail("ffmpeg could not make " + out.string());
  return {};
}

struct Timing {
  double seconds = 0;
  int failures = 0;
};

int run(int argc, char** argv) {
  bench::program = "analysis_bench";
  // atoi gives 0 for text that is not a number, and max lifts that to 1, so "abc" means one file
  // and the divisions further down never see zero files or seconds.
  const int files = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 300;
  // The process id keeps two runs at the same time apart. The clean-up removes this subfolder
  // only, not the folder given on the command line.
  const fs::path work = (argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path()) /
                        fmt::format("vornix-analysis-bench-{}", ::getpid());
  fs::create_directories(work / "copies");
  const auto lookup = SidecarLookup::for_this_process();

  std::vector<fs::path> paths;
  const auto made = std::chrono::steady_clock::now();
  for (int i = 0; i < files; ++i) {
    // Even indexes are FLAC and odd ones MP3: track00.flac, track01.mp3, track02.flac.
    paths.push_back(work / fmt::format("track{:02}.{}", i, i % 2 == 0 ? "flac" : "mp3"));
    bench::must(make_file(lookup, paths.back(), i, seconds), "generate");
  }
  fmt::print("{} files of {} s made in {:.1f} s (FLAC and MP3 in turn)\n", files, seconds, ms_since(made) / 1000);
  const double audio_seconds = static_cast<double>(files) * seconds;

  // One wall-clock time for the whole pass, file after file. A failed file still adds its time and
  // is counted, so a rate means something only beside its failures column.
  auto timed = [&](auto&& body) {
    Timing t;
    const auto start = std::chrono::steady_clock::now();
    for (const auto& p : paths)
      if (!body(p)) ++t.failures;
    t.seconds = ms_since(start) / 1000;
    return t;
  };

  std::vector<LoudnessAnalysis> measured;
  // Pushes a result for a failed file too, so measured[i] stays in step with paths[i] in the
  // comparison below.
  const Timing ours = timed([&](const fs::path& p) {
    measured.push_back(measure_loudness(p));
    return measured.back().integrated_lufs.has_value();
  });
  const Timing ebur128 = timed([&](const fs::path& p) {
    const std::vector<std::string> args = {"-hide_banner", "-i", p.string(), "-af", "ebur128", "-f", "null", "-"};
    auto r = run_ffmpeg_long(lookup, args);
    return r && r->success;
  });
  // Outside the timings: what the program's own filter prints for each file.
  int differing = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // ffmpeg writes the filter's report to stderr. A run that could not be made gives an empty
    // string, which then counts as a difference.
    const auto report = [&](std::string_view filter) {
      const std::vector<std::string> args = {"-hide_banner", "-i", paths[i].string(), "-af", std::string(filter), "-f",
                                             "null",         "-"};
      auto r = run_ffmpeg_long(lookup, args);
      return r ? std::string(r->stderr_bytes.begin(), r->stderr_bytes.end()) : std::string();
    };
    // A separate run from the timed one, because the filter measures and prints true peak only
    // when asked to.
    const std::string loudness = report("ebur128=peak=true");
    const auto lufs = parse_integrated_lufs(loudness);
    // The last "Peak:" is the one in the summary at the end of the output. The +5 below skips the
    // word and its colon, and stod skips the blanks before the number.
    const auto peak_at = loudness.rfind("Peak:");
    const auto& m = measured[i];
    // The order matters: each optional is tested before it is read, and the position before substr
    // uses it.
    const bool agrees = lufs && m.integrated_lufs && std::abs(*lufs - *m.integrated_lufs) <= 0.1 && m.levels &&
                        peak_at != std::string::npos &&
                        std::abs(std::stod(loudness.substr(peak_at + 5)) - m.levels->peak_db) <= 0.1;
    if (!agrees) {
      fmt::print("{}: the figures differ from the program's own filter\n", paths[i].filename().string());
      ++differing;
    }
  }
  // Writes into the generated files themselves, so it has to come after the passes that measure
  // them. The gains are fixed figures, with each file treated as an album of one track.
  const Timing tags = timed([&](const fs::path& p) {
    const AlbumTrackGain gain{.file_path = p.string(), .lufs = -14.0, .peak = 0.9, .gain_db = -4.0};
    return outcomes_of(write_replaygain_tags(lookup, {}, {gain}, -14.0, 0.9, -4.0)) == std::vector{ReplayGainWrite::Written};
  });
  // Copies the streams without decoding them, which makes it the baseline for the tag writer.
  const Timing copy = timed([&](const fs::path& p) {
    const std::vector<std::string> args = {
        "-hide_banner", "-y", "-i", p.string(), "-c", "copy", (work / "copies" / p.filename()).string()};
    auto r = run_ffmpeg_long(lookup, args);
    return r && r->success;
  });
  fs::remove_all(work);

  // With the defaults there are 20 files and 20 * 300 = 6,000 s of audio, so a pass of 10 s prints
  // 2.00 files/s and 600.0x real time.
  auto line = [&](std::string_view name, const Timing& t) {
    fmt::print("{:<40} {:8.2f} s   {:6.2f} files/s   {:7.1f}x real time   failures {}\n", name, t.seconds, files / t.seconds,
               audio_seconds / t.seconds, t.failures);
  };
  line("measure_loudness (one decode)", ours);
  line("ffmpeg -af ebur128 -f null -", ebur128);
  line("write_replaygain_tags", tags);
  line("ffmpeg -c copy", copy);
  fmt::print("RESULT loudness_files_per_s={:.3f} files/s\n", files / ours.seconds);
  fmt::print("RESULT loudness_x_realtime={:.1f} x\n", audio_seconds / ours.seconds);
  fmt::print("RESULT ffmpeg_ebur128_files_per_s={:.3f} files/s\n", files / ebur128.seconds);
  // A ratio of times with ours on top: below 1 means faster than plain ffmpeg, above 1 slower.
  fmt::print("RESULT loudness_vs_ffmpeg_ratio={:.2f} x\n", ours.seconds / ebur128.seconds);
  fmt::print("RESULT replaygain_write_files_per_s={:.3f} files/s\n", files / tags.seconds);
  fmt::print("RESULT ffmpeg_copy_files_per_s={:.3f} files/s\n", files / copy.seconds);
  fmt::print("RESULT replaygain_vs_copy_ratio={:.2f} x\n", tags.seconds / copy.seconds);
  fmt::print("RESULT loudness_files_differing_from_ffmpeg={} files\n", differing);
  // One failed file in any pass, or one differing figure, makes the exit code 1, though the
  // figures are printed all the same.
  return ours.failures + ebur128.failures + tags.failures + copy.failures + differing == 0 ? 0 : 1;
}

} // namespace
} // namespace vornix

int main(int argc, char** argv) { return vornix::run(argc, argv); }
