// Audio engine figures on fixtures made by the ffmpeg program (stereo, 44.1 kHz, pink noise and two
// tones, so the lossless codecs get no easy ride):
//   - decode speed per codec through the engine's decoder, as a multiple of real time, beside
//     `ffmpeg -i <file> -f null -` on the same file (process wall time and ffmpeg's own -benchmark rtime);
//   - first decode (open, 4096 samples, close) and seek latency (open, seek to 0.75 s, 2048 samples,
//     close) as the perf audit times them, plus seeks on an open decoder to targets across the file,
//     without and with a seek index;
//   - the sound profile's processing per second of stereo 48 kHz audio, the full profile (ten bands,
//     bass, preamplifier, limiter, boost) beside a neutral one;
//   - the engine over the Null backend paced like a device (48 kHz, 480-frame blocks): time to audio
//     of a Play and seek latency as the engine reports them; CPU per second of playback of each of its
//     threads for one track and for a crossfade with the spatial stage on; peak memory (VmHWM) during
//     the crossfade over the engine at rest.
//
//   build/<dir>/bench/oxe_bench [seconds=60] [decode runs=5] [latency runs=25] [window seconds=10] [folder]
//   build/<dir>/bench/oxe_bench sound                the sound profile's figures alone
//
// HOME and the XDG folders point into the temporary folder for the whole run.

#include <fmt/format.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "vornix/base/guarded.hpp"
#include "vornix/oxe/decoder.hpp"
#include "vornix/oxe/output.hpp"
#include "vornix/oxe/output_virtual.hpp"
#include "vornix/oxe_engine/engine.hpp"
#include "vornix/oxe_engine/play.hpp"
#include "vornix/oxe_engine/sound_profile.hpp"
#include "vornix/oxe_engine/spatial_stage.hpp"
#include "vornix/oxe_engine/status.hpp"

namespace fs = std::filesystem;
using namespace vornix;
using namespace std::chrono_literals;

using namespace vornix::bench;

namespace {

constexpr double kFirstDecodeBudgetMs = 80.0;
constexpr double kSeekBudgetMs = 60.0;

double median(std::vector<double> v) { return figures(std::move(v)).p50; }

std::string budget_text(double p95, double budget) { return p95 <= budget ? "pass" : "MISS"; }

// ---- child processes ------------------------------------------------------------------------------

void ffmpeg_or_die(std::vector<std::string> args, const fs::path& log) {
  args.insert(args.begin(), {"ffmpeg", "-hide_banner", "-nostdin", "-y", "-loglevel", "error"});
  const auto run = run_process(args, log);
  if (run.exit_code != 0) {
    fmt::print(stderr, "oxe_bench: ffmpeg failed ({}):\n{}\n", run.exit_code, run.stderr_text);
    std::exit(2);
  }
}

// "bench: utime=0.086s stime=0.015s rtime=0.099s" → 99 ms.
std::optional<double> ffmpeg_rtime_ms(const std::string& text) {
  const auto at = text.find("rtime=");
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(text.c_str() + at + 6, nullptr) * 1000.0;
}

// ---- fixtures -------------------------------------------------------------------------------------

struct Codec {
  std::string name;
  std::string file;
  std::vector<std::string> args;
  bool engine_plays = true; // the engine's format gate takes the extension
};

std::vector<Codec> codecs() {
  return {
      {"MP3 320k", "sig.mp3", {"-c:a", "libmp3lame", "-b:a", "320k"}},
      {"AAC 256k (M4A)", "sig-aac.m4a", {"-c:a", "aac", "-b:a", "256k"}},
      {"FLAC", "sig.flac", {"-c:a", "flac"}},
      {"Vorbis q6 (OGG)", "sig.ogg", {"-c:a", "libvorbis", "-q:a", "6"}, false},
      {"ALAC (M4A)", "sig-alac.m4a", {"-c:a", "alac"}},
      {"ADPCM IMA (WAV)", "sig-adpcm-ima.wav", {"-c:a", "adpcm_ima_wav"}},
      {"ADPCM MS (WAV)", "sig-adpcm-ms.wav", {"-c:a", "adpcm_ms"}},
      {"PCM s16 (WAV)", "sig-pcm.wav", {"-c:a", "pcm_s16le"}},
  };
}

// A float WAV master (uncorrelated pink noise and a tone on each side), then every codec from it.
void make_fixtures(const fs::path& dir, double secs, const std::vector<Codec>& list) {
  const std::string d = fmt::format("{}", secs);
  const fs::path master = dir / "master.wav";
  const std::string graph = fmt::format(
      "anoisesrc=d={0}:c=pink:r=44100:a=0.2:seed=1[n1];anoisesrc=d={0}:c=pink:r=44100:a=0.2:seed=2[n2];"
      "sine=f=220:d={0}:r=44100[s1];sine=f=331:d={0}:r=44100[s2];"
      "[n1][s1]amix=inputs=2:normalize=0[l];[n2][s2]amix=inputs=2:normalize=0[r];"
      "[l][r]join=inputs=2:channel_layout=stereo[out]",
      d);
  const fs::path log = dir / "ffmpeg.log";
  ffmpeg_or_die({"-filter_complex", graph, "-map", "[out]", "-c:a", "pcm_f32le", master.string()}, log);
  for (const auto& c : list) {
    std::vector<std::string> args{"-i", master.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back((dir / c.file).string());
    ffmpeg_or_die(args, log);
  }
}

// ---- decoder figures ------------------------------------------------------------------------------

// Decodes the whole file; returns the frames.
std::uint64_t decode_all(const fs::path& file) {
  auto d = must(open_audio_decoder(file), "open");
  std::uint64_t samples = 0;
  for (;;) {
    const std::size_t n = must(read_samples(d, 4096), "decode");
    if (n == 0) break;
    d.consume(n);
    samples += n;
  }
  return samples / std::max<std::uint16_t>(d.channels(), 1);
}

struct FirstDecode {
  double open_ms = 0;
  double total_ms = 0; // open, first chunk, close
};

FirstDecode first_decode(const fs::path& file) {
  FirstDecode out;
  const auto start = std::chrono::steady_clock::now();
  {
    auto d = must(open_audio_decoder(file), "open");
    out.open_ms = ms_since(start);
    const std::size_t n = must(read_samples(d, 4096), "decode chunk");
    if (n == 0) {
      fmt::print(stderr, "oxe_bench: nothing decoded from {}\n", file.string());
      std::exit(2);
    }
    d.consume(n);
  }
  out.total_ms = ms_since(start);
  return out;
}

double audit_seek_ms(const fs::path& file) {
  const auto start = std::chrono::steady_clock::now();
  {
    auto d = must(open_audio_decoder(file), "open");
    must(seek_decoder(d, 0.75), "seek");
    if (must(read_samples(d, 2048), "decode after seek") == 0) {
      fmt::print(stderr, "oxe_bench: nothing decoded after the seek in {}\n", file.string());
      std::exit(2);
    }
  }
  return ms_since(start);
}

struct OpenSeekFigures {
  Figures ms;
  double worst_miss_ms = 0; // largest |position reached − target|
};

// Seeks on one open decoder to the given targets, each followed by a read of 2048 samples.
OpenSeekFigures open_decoder_seeks(const fs::path& file, std::shared_ptr<const SeekIndex> index,
                                   const std::vector<double>& targets) {
  auto d = must(open_audio_decoder(file, std::move(index)), "open");
  std::vector<double> ms;
  double worst = 0;
  for (double t : targets) {
    const auto start = std::chrono::steady_clock::now();
    must(seek_decoder(d, t), "seek");
    const std::uint64_t reached = d.position();
    (void)must(read_samples(d, 2048), "decode after seek");
    ms.push_back(ms_since(start));
    worst = std::max(worst, std::fabs(static_cast<double>(reached) / d.sample_rate() - t) * 1000.0);
  }
  return {figures(std::move(ms)), worst};
}

// ---- process and thread figures -------------------------------------------------------------------

struct MemoryFigures {
  double rss_mb = 0;
  double hwm_mb = 0;
};

MemoryFigures read_memory() {
  std::ifstream in("/proc/self/status");
  MemoryFigures m;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) m.rss_mb = std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    if (line.starts_with("VmHWM:")) m.hwm_mb = std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return m;
}

// Sets VmHWM back to the current RSS ("5" in clear_refs).
bool reset_peak_memory() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

double cpu_ms(clockid_t clock) {
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) return -1.0;
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The CPU-time clock of another thread of this process (what pthread_getcpuclockid builds from a tid).
clockid_t thread_cpu_clock(pid_t tid) {
  return static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6u);
}

std::string thread_name(pid_t tid) {
  std::ifstream in(fmt::format("/proc/self/task/{}/comm", tid));
  std::string name;
  std::getline(in, name);
  return name;
}

std::vector<pid_t> thread_ids() {
  std::vector<pid_t> ids;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/task", ec)) ids.push_back(static_cast<pid_t>(std::stoi(e.path().filename())));
  return ids;
}

// CPU of each thread of the process over a window, sampled every 20 ms; a thread that starts inside
// the window counts from zero, one that ends loses at most its last interval.
struct CpuWindow {
  double wall_s = 0;
  double process_ms = 0;               // the whole process (exact), minus the measuring thread
  std::map<std::string, double> by_name; // thread name → ms
  int threads_seen = 0;
};

CpuWindow measure_cpu(std::chrono::milliseconds window, const std::function<void()>& at_start = {}) {
  struct Seen {
    std::string name;
    double first = 0;
    double last = 0;
  };
  std::map<pid_t, Seen> seen;
  const pid_t self = static_cast<pid_t>(::gettid());
  const auto sample = [&](bool at_begin) {
    for (pid_t tid : thread_ids()) {
      if (tid == self) continue;
      const double now = cpu_ms(thread_cpu_clock(tid));
      if (now < 0) continue;
      auto it = seen.find(tid);
      if (it == seen.end()) it = seen.emplace(tid, Seen{thread_name(tid), at_begin ? now : 0.0, now}).first;
      it->second.last = now;
    }
  };
  const double self_start = cpu_ms(CLOCK_THREAD_CPUTIME_ID);
  const double proc_start = cpu_ms(CLOCK_PROCESS_CPUTIME_ID);
  sample(true);
  const auto start = std::chrono::steady_clock::now();
  if (at_start) at_start();
  while (std::chrono::steady_clock::now() - start < window) {
    std::this_thread::sleep_for(20ms);
    sample(false);
  }
  CpuWindow w;
  w.wall_s = ms_since(start) / 1000.0;
  w.process_ms = (cpu_ms(CLOCK_PROCESS_CPUTIME_ID) - proc_start) - (cpu_ms(CLOCK_THREAD_CPUTIME_ID) - self_start);
  for (const auto& [tid, s] : seen) w.by_name[s.name] += s.last - s.first;
  w.threads_seen = static_cast<int>(seen.size());
  return w;
}

void print_cpu(std::string_view label, const CpuWindow& w) {
  fmt::print("{:<40} {:5.1f} s   process {:6.2f} ms/s ({:5.2f} % of one core)\n", label, w.wall_s,
             w.process_ms / w.wall_s, w.process_ms / w.wall_s / 10.0);
  for (const auto& [name, ms] : w.by_name) {
    if (ms / w.wall_s < 0.005) continue;
    fmt::print("    {:<20} {:6.2f} ms/s\n", name, ms / w.wall_s);
  }
}

// ---- the engine ------------------------------------------------------------------------------------

bool wait_until(OxeEngine& engine, const std::function<bool(const OxeStatus&)>& pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred(engine.snapshot())) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

void send(OxeEngine& engine, OxeCommand::Kind kind) { must(engine.send(OxeCommand{std::move(kind)}), "send"); }

void stop_and_wait(OxeEngine& engine) {
  send(engine, OxeCommand::Stop{});
  (void)wait_until(engine, [](const OxeStatus& s) { return !s.active && !s.crossfading; }, 2000ms);
}

std::uint64_t unix_ns_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

void point_home_at(const fs::path& root) {
  const fs::path home = root / "home";
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
}

// Seek targets spread over the file, the same in both processes.
std::vector<double> seek_targets(double secs, int count) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> anywhere(0.0, secs - 1.0);
  std::vector<double> targets(static_cast<std::size_t>(count));
  for (auto& t : targets) t = anywhere(rng);
  return targets;
}

// Decoder figures: decode speed beside ffmpeg, first decode and seeks.
void decoder_phase(const fs::path& root, const std::vector<Codec>& list, double secs, int decode_runs, int latency_runs) {
  const auto file_of = [&](const Codec& c) { return root / c.file; };
  // The very first open of the process (codec tables and probing set up on first use).
  fmt::print("first decode of the process (MP3, cold in-process): {:.2f} ms\n\n", first_decode(file_of(list.front())).total_ms);

  fmt::print("decode speed, {} s files, median of {} runs (x = multiple of real time)\n", secs, decode_runs);
  fmt::print("{:<18} {:>7} | {:>9} {:>7} | {:>14} {:>6} | {:>14} {:>6}\n", "codec", "kbit/s", "oxe ms", "x",
             "ffmpeg proc ms", "x", "ffmpeg rtime", "x");
  for (const auto& c : list) {
    const fs::path file = file_of(c);
    std::vector<double> ours;
    std::uint64_t frames = 0;
    for (int i = 0; i < decode_runs; ++i) {
      const auto start = std::chrono::steady_clock::now();
      frames = decode_all(file);
      ours.push_back(ms_since(start));
    }
    std::vector<double> proc, rtime;
    for (int i = 0; i < decode_runs; ++i) {
      const auto run = run_process({"ffmpeg", "-hide_banner", "-nostdin", "-benchmark", "-i", file.string(), "-f", "null", "-"},
                                   root / "ffmpeg-null.log");
      if (run.exit_code != 0) {
        fmt::print(stderr, "oxe_bench: ffmpeg -f null failed on {}\n{}\n", file.string(), run.stderr_text);
        std::exit(2);
      }
      proc.push_back(run.wall_ms);
      if (auto r = ffmpeg_rtime_ms(run.stderr_text)) rtime.push_back(*r);
    }
    const double o = median(ours), p = median(proc), r = median(rtime);
    const double kbps = static_cast<double>(fs::file_size(file)) * 8.0 / secs / 1000.0;
    fmt::print("{:<18} {:>7.0f} | {:>9.2f} {:>6.0f}x | {:>14.2f} {:>5.0f}x | {:>11.2f} ms {:>5.0f}x", c.name, kbps, o,
               secs * 1000.0 / o, p, secs * 1000.0 / p, r, secs * 1000.0 / r);
    const auto expected = static_cast<std::uint64_t>(std::llround(secs * 44100));
    if (frames != expected) fmt::print("   ({:+} frames)", static_cast<std::int64_t>(frames) - static_cast<std::int64_t>(expected));
    fmt::print("\n");
  }

  const auto targets = seek_targets(secs, latency_runs);
  fmt::print("\nfirst decode: open, 4096 samples, close (budget {:.0f} ms); audit seek: open, seek to 0.75 s, 2048 samples, "
             "close (budget {:.0f} ms); open-decoder seeks: {} targets across the file, 2048 samples each; n={}\n",
             kFirstDecodeBudgetMs, kSeekBudgetMs, targets.size(), latency_runs);
  fmt::print("{:<18} | {:>8} | {:>25} | {:>25} | {:>25} | {:>25}\n", "codec", "open p50", "first decode p50/p95/max",
             "audit seek p50/p95/max", "open-decoder seek p50/p95", "with seek index p50/p95");
  for (const auto& c : list) {
    const fs::path file = file_of(c);
    std::vector<double> open, first, seek;
    for (int i = 0; i < latency_runs; ++i) {
      const FirstDecode f = first_decode(file);
      open.push_back(f.open_ms);
      first.push_back(f.total_ms);
    }
    for (int i = 0; i < latency_runs; ++i) seek.push_back(audit_seek_ms(file));
    const Figures f = figures(first), s = figures(seek);
    const auto plain = open_decoder_seeks(file, nullptr, targets);
    auto index = std::make_shared<const SeekIndex>(must(build_seek_index(file), "seek index"));
    const auto indexed = open_decoder_seeks(file, index, targets);
    fmt::print("{:<18} | {:>5.2f} ms | {:>5.2f} /{:>6.2f} /{:>6.2f} {:<4} | {:>5.2f} /{:>6.2f} /{:>6.2f} {:<4} | "
               "{:>6.2f} /{:>6.2f} (±{:.2f}) | {:>6.2f} /{:>6.2f} (±{:.2f})\n",
               c.name, median(open), f.p50, f.p95, f.max, budget_text(f.p95, kFirstDecodeBudgetMs), s.p50, s.p95, s.max,
               budget_text(s.p95, kSeekBudgetMs), plain.ms.p50, plain.ms.p95, plain.worst_miss_ms, indexed.ms.p50,
               indexed.ms.p95, indexed.worst_miss_ms);
  }
  fmt::print("(times in ms; ±: largest distance in ms between a seek target and the position the decoder reports)\n");
}

// The engine in a fresh process, so the memory figures start from an engine at rest and not from a
// heap that earlier phases grew.
void engine_phase(const fs::path& root, const std::vector<Codec>& list, double secs, int latency_runs,
                  std::chrono::milliseconds window) {
  const auto file_of = [&](const Codec& c) { return root / c.file; };
  VirtualHostOptions host_options;
  host_options.devices = {VirtualDeviceInfo{.name = "Null Output", .config = {.sample_rate = 48000, .channels = 2}}};
  host_options.pacing = Pacing::RealTime;
  host_options.block_frames = 480;
  install_audio_host(make_null_host(host_options));
  set_preferred_output_device(std::nullopt);

  Guarded<std::vector<std::string>> failures;
  OxeEngineOptions options;
  options.blackbox = [&](const OxeFailureRecord& r) {
    if (auto records = failures.lock()) (*records)->push_back(r.message);
  };
  options.breadcrumb = [](std::string_view, std::string_view) {};
  OxeEngine engine(std::move(options));
  engine.spawn();
  std::this_thread::sleep_for(500ms);

  fmt::print("\nengine over the Null backend (48 kHz stereo, 480-frame blocks paced in real time), fresh process\n");
  fmt::print("CPU per second of playback, FLAC → MP3 (both 44.1 kHz, resampled to the device's 48 kHz)\n");
  const fs::path a = file_of(list[2]);
  const fs::path b = file_of(list[0]);
  const MemoryFigures rest = read_memory();
  const bool peak_reset = reset_peak_memory();
  print_cpu("engine at rest (output running)", measure_cpu(window / 2));

  spatial_settings().enabled.store(false);
  must(oxe_play(engine, a, kPresetTransparent, 0.0, 1.0f), "play");
  std::this_thread::sleep_for(1500ms); // past the first fill of the decode-ahead ring
  print_cpu("one track, spatial off", measure_cpu(window));
  spatial_settings().enabled.store(true);
  print_cpu("one track, spatial on", measure_cpu(window));
  const MemoryFigures playing = read_memory();

  const auto fade_ms = static_cast<std::uint32_t>(std::clamp<std::int64_t>(window.count(), 100, 10'000));
  const CpuWindow xfade = measure_cpu(std::chrono::milliseconds(fade_ms), [&] {
    send(engine, OxeCommand::Crossfade{.path = b.native(), .start_secs = 0.0, .fade_ms = fade_ms, .gain_linear = 1.0f});
  });
  print_cpu(fmt::format("crossfade of {} ms, spatial on", fade_ms), xfade);
  const MemoryFigures after_fade = read_memory();
  const OxeStatus st = engine.snapshot();
  fmt::print("  status at the end of the window: active {}, crossfading {}, spatial_active {}, last_error {}\n", st.active,
             st.crossfading, spatial_settings().active(), st.last_error.value_or("none"));
  stop_and_wait(engine);

  fmt::print("\npeak memory (VmHWM){}\n", peak_reset ? "" : " — clear_refs refused: the peak includes start-up");
  fmt::print("  engine at rest (VmRSS)            {:7.1f} MB\n", rest.rss_mb);
  fmt::print("  peak up to one track playing      {:7.1f} MB   (+{:.1f} MB over rest)\n", playing.hwm_mb,
             playing.hwm_mb - rest.rss_mb);
  fmt::print("  peak through the crossfade        {:7.1f} MB   (+{:.1f} MB over rest, +{:.1f} MB over one track)\n",
             after_fade.hwm_mb, after_fade.hwm_mb - rest.rss_mb, after_fade.hwm_mb - playing.hwm_mb);

  // Time to audio of a Play as the engine measures it: request to a started sink on a prefilled ring.
  fmt::print("\n{:<18} | {:>30}\n", "codec", "Play time to audio p50/p95/max");
  for (const auto& c : list) {
    if (!c.engine_plays) {
      fmt::print("{:<18} | {:>30}\n", c.name, "n/a (the format gate refuses .ogg)");
      continue;
    }
    std::vector<double> tta;
    for (int i = 0; i < latency_runs; ++i) {
      must(oxe_play(engine, file_of(c), kPresetTransparent, 0.0, 1.0f), "play");
      tta.push_back(engine.snapshot().last_tta_ms);
      stop_and_wait(engine);
    }
    const Figures f = figures(tta);
    fmt::print("{:<18} | {:>8.2f} / {:>6.2f} / {:>6.2f} ms\n", c.name, f.p50, f.p95, f.max);
  }

  // Seek latency as the engine records it: request to the first block of audio of the new position.
  fmt::print("\nengine Seek latency (request to the first block of the new position), targets across the file\n");
  for (const std::size_t which : {std::size_t{2}, std::size_t{0}}) {
    const Codec& c = list[which];
    must(oxe_play(engine, file_of(c), kPresetTransparent, 0.0, 1.0f), "play");
    std::this_thread::sleep_for(500ms);
    std::vector<double> ms;
    for (double t : seek_targets(secs, latency_runs)) {
      const float before = engine.snapshot().last_seek_latency_ms;
      send(engine, OxeCommand::Seek{.secs = t, .requested_at_unix_ns = unix_ns_now()});
      if (!wait_until(engine, [&](const OxeStatus& s) { return s.last_seek_latency_ms != before; }, 2000ms)) {
        fmt::print("  seek to {:.2f} s: no latency reported within 2 s\n", t);
        continue;
      }
      ms.push_back(engine.snapshot().last_seek_latency_ms);
      std::this_thread::sleep_for(150ms);
    }
    const Figures f = figures(ms);
    fmt::print("{:<18} n={:<3} p50 {:6.2f}  p95 {:6.2f}  max {:6.2f} ms   budget p95 {:.0f} ms: {}\n", c.name, ms.size(),
               f.p50, f.p95, f.max, kSeekBudgetMs, budget_text(f.p95, kSeekBudgetMs));
    stop_and_wait(engine);
  }
  if (auto records = failures.lock(); records && !(*records)->empty())
    fmt::print("engine failure records: {} (first: {})\n", (*records)->size(), (*records)->front());
}

// CPU of the sound profile over `secs` of stereo 48 kHz noise with tones, in the sources' blocks of 1024
// samples: ms of the thread's processor per second of audio, the best of five runs.
double sound_profile_cpu_ms_per_s(const SoundProfile& profile, double secs) {
  constexpr std::uint32_t rate = 48000;
  const auto frames = static_cast<std::size_t>(secs * rate);
  std::vector<float> source(frames * 2);
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.08f);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    const auto tone = static_cast<float>(0.4 * std::sin(2 * M_PI * 55 * t) + 0.2 * std::sin(2 * M_PI * 2500 * t));
    source[2 * i] = tone + noise(rng);
    source[2 * i + 1] = tone + noise(rng);
  }
  double best = INFINITY;
  for (int run = 0; run < 5; ++run) {
    std::vector<float> block = source;
    SoundProcessor p;
    p.reset(profile, rate, 2);
    const double start = cpu_ms(CLOCK_THREAD_CPUTIME_ID);
    for (std::size_t i = 0; i < block.size(); i += 1024)
      p.process(std::span<float>(block).subspan(i, std::min<std::size_t>(1024, block.size() - i)));
    best = std::min(best, (cpu_ms(CLOCK_THREAD_CPUTIME_ID) - start) / secs);
    if (block[block.size() / 2] == 1234.5f) fmt::print(""); // keeps the work
  }
  return best;
}

void sound_profile_phase() {
  SoundProfile full;
  full.preamp_db = -3;
  full.eq_gains_db = {3, 2, 1, 0.5, -1, 0.5, 1, 2, 3, 2};
  full.bass_boost_db = 4;
  full.limiter = LimiterMode::Standard;
  full.ceiling_db = -1;
  full.volume_boost = 1.5;
  constexpr double secs = 20.0;
  fmt::print("RESULT oxe_sound_profile_cpu_ms_per_s={:.3f} ms   per second of stereo 48 kHz: ten bands, bass, preamp, "
             "standard limiter, boost\n",
             sound_profile_cpu_ms_per_s(full, secs));
  fmt::print("RESULT oxe_sound_profile_neutral_cpu_ms_per_s={:.4f} ms   the neutral profile\n",
             sound_profile_cpu_ms_per_s(SoundProfile{}, secs));
}

} // namespace

int main(int argc, char** argv) {
  program = "oxe_bench";
  if (argc == 2 && std::string_view(argv[1]) == "sound") {
    sound_profile_phase();
    return 0;
  }
  // The engine phase, run by this program in a child process of its own.
  if (argc == 6 && std::string_view(argv[1]) == "--engine-phase") {
    engine_phase(argv[2], codecs(), std::strtod(argv[3], nullptr), std::atoi(argv[4]),
                 std::chrono::milliseconds(std::atoll(argv[5])));
    return 0;
  }
  const double secs = argc > 1 ? std::max(5.0, std::strtod(argv[1], nullptr)) : 60.0;
  const int decode_runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const int latency_runs = argc > 3 ? std::max(4, std::atoi(argv[3])) : 25;
  const auto window = std::chrono::milliseconds(
      static_cast<std::int64_t>(1000 * (argc > 4 ? std::max(2.0, std::strtod(argv[4], nullptr)) : 10.0)));
  const fs::path root = (argc > 5 ? fs::path(argv[5]) : fs::temp_directory_path()) /
                        fmt::format("vornix-oxe-bench-{}", ::getpid());
  fs::create_directories(root);
  point_home_at(root);

  const auto list = codecs();
  {
    const auto start = std::chrono::steady_clock::now();
    make_fixtures(root, secs, list);
    fmt::print("fixtures: {} s stereo 44.1 kHz (pink noise + tones), {} codecs, made in {:.0f} ms\n", secs, list.size(),
               ms_since(start));
  }
  decoder_phase(root, list, secs, decode_runs, latency_runs);
  sound_profile_phase();

  std::fflush(stdout);
  const std::vector<std::string> args{"/proc/self/exe", "--engine-phase", root.string(), fmt::format("{}", secs),
                                      fmt::format("{}", latency_runs), fmt::format("{}", window.count())};
  std::vector<char*> argv_child;
  for (const auto& s : args) argv_child.push_back(const_cast<char*>(s.c_str()));
  argv_child.push_back(nullptr);
  pid_t pid = 0;
  int status = 1;
  if (posix_spawn(&pid, argv_child[0], nullptr, nullptr, argv_child.data(), environ) != 0 || ::waitpid(pid, &status, 0) != pid ||
      !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    fmt::print(stderr, "oxe_bench: the engine phase failed\n");

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
