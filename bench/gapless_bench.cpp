// How albums join, heard in the recording: a 15 s logarithmic sweep (60 Hz to 6 kHz, so every stretch
// has a shape of its own) cut into 7 tracks at points no codec's frame size divides, encoded by the
// ffmpeg program as FLAC, MP3 (LAME), M4A (AAC), Opus and Vorbis, and played as an album through the
// real engine into a recording device, beside mpv --gapless-audio=yes playing the same files into the
// same kind of device in the same run:
//   - the File backend (a device paced like a sound card that records exactly what was pulled), beside
//     mpv --ao=pcm;
//   - an ALSA "file" PCM through PortAudio (declared in a temporary home), beside mpv --ao=alsa on it.
// The album is driven the way the player drives it: each next track is handed to the engine as soon as
// the engine reports that the one before it plays. (The figures before the hand-ahead came from this
// benchmark's first version, which drove the engine as the page's timers did: the next track 0.35 s
// before the end, the crossfade decided every 250 ms.)
//
// Each track is located in the recording by cross-correlation of its first 8192 samples. Figures:
//   gapless_join_error_max_ms   worst change of the timeline at a join, crossfade off: where a track
//                               starts against where the one before it ended (bound 1 ms);
//   gapless_join_step_ratio_max largest sample step within ±2 ms of a join over the sweep's own largest
//                               step (bound 1.5);
//   crossfade_lost_ms_max       with the default 280 ms crossfade, how far a join lies from an overlap of
//                               exactly 280 ms: audio cut short or a drop-out (bound 1 ms). mpv does not
//                               crossfade: its figure is for its own overlap, none.
// And on the ALSA file PCM, which has no clock, the engine at rest after a track: the seconds of sound it
// gave the device over 15 s, and the processor it took meanwhile.
//
//   build/dev/bench/gapless_bench [codecs=flac,mp3,m4a,opus,vorbis] [devices=file,alsa] [profile=none|neutral|eq]
//                                the engine with a sound profile on every track: the tracks are then found
//                                by the album run through the same profile as one stream, and mpv is left
//                                out (it plays without one); the figures carry _neutral or _eq
//   build/dev/bench/gapless_bench album DIR [mixed]              the FLAC album alone, for another player; mixed:
//                                                                the same cuts, each track of another codec
//   build/dev/bench/gapless_bench measure RAW OVERLAP_MS NAME    the joins in another player's recording, the
//                                                                tracks in whatever order they were played
//
// HOME and the XDG folders point into a temporary folder for the whole run.

#include <fmt/format.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "vornix/oxe/decoder.hpp"
#include "vornix/oxe/output.hpp"
#include "vornix/oxe/output_virtual.hpp"
#include "vornix/oxe_engine/engine.hpp"
#include "vornix/oxe_engine/play.hpp"
#include "vornix/oxe_engine/sound_profile.hpp"
#include "vornix/oxe_engine/status.hpp"

namespace fs = std::filesystem;
using namespace vornix;
using namespace vornix::bench;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr double kAlbumSecs = 15.0;
constexpr std::size_t kTracks = 7;
constexpr std::size_t kProbe = 8192;
// Probes start this far into a track, past any fade-in: a track's start is where its probe lies, less this.
constexpr std::size_t kProbeOffset = kRate * 2 / 5;
constexpr std::uint32_t kFadeMs = 280;
constexpr double kJoinBoundMs = 1.0;
constexpr double kStepBound = 1.5;

// The sound profile every track plays with; none: no processing.
std::optional<SoundProfile> g_profile;

std::optional<SoundProfile> profile_named(std::string_view name) {
  if (name == "neutral") return SoundProfile{};
  if (name != "eq") return std::nullopt;
  SoundProfile p;
  p.preamp_db = -3;
  p.eq_gains_db = {6, 3, 0, 0, -3, 0, 2, 0, -4, 3};
  p.bass_boost_db = 5;
  p.limiter = LimiterMode::Light;
  p.ceiling_db = -1;
  return p;
}

// ---- child processes --------------------------------------------------------------------------------

int run(const std::vector<std::string>& args) { return run_process(args, "/dev/null").exit_code; }

void run_or_die(const std::vector<std::string>& args) {
  if (const int rc = run(args); rc != 0) {
    fmt::print(stderr, "{}: {} exited with {}\n", program, args.front(), rc);
    std::exit(2);
  }
}

// ---- the album ----------------------------------------------------------------------------------------

struct Codec {
  std::string name;
  std::string extension;
  std::vector<std::string> args;
};

const std::vector<Codec>& codecs() {
  static const std::vector<Codec> all = {
      {"flac", "flac", {"-c:a", "flac"}},
      {"mp3", "mp3", {"-c:a", "libmp3lame", "-b:a", "256k"}},
      // The track's own timescale: an edit list in the default whole milliseconds cannot say where a track ends.
      {"m4a", "m4a", {"-c:a", "aac", "-b:a", "256k", "-movie_timescale", "48000"}},
      {"opus", "opus", {"-c:a", "libopus", "-b:a", "192k"}},
      {"vorbis", "ogg", {"-c:a", "libvorbis", "-q:a", "6"}},
  };
  return all;
}

// The sweep as aevalsrc writes it; the right channel a quarter turn behind the left.
std::string sweep_source() {
  const std::string phase = fmt::format("2*PI*60*{0}/log(100)*(pow(100,t/{0})-1)", kAlbumSecs);
  return fmt::format("aevalsrc=exprs='0.5*sin({0})|0.5*cos({0})':s={1}:d={2}", phase, kRate, kAlbumSecs);
}

// Track boundaries in frames: even shares of the album, moved off every codec's frame grid.
std::vector<std::size_t> boundaries(std::size_t total) {
  std::vector<std::size_t> b = {0};
  for (std::size_t k = 1; k < kTracks; ++k) b.push_back(total * k / kTracks + 37 * k + 11);
  b.push_back(total);
  return b;
}

struct Album {
  std::vector<float> source; // interleaved stereo; through the sound profile when one is set
  std::vector<std::size_t> bounds;
  std::map<std::string, std::vector<fs::path>> files; // per codec
  double max_step = 0;
};

std::vector<float> decode_file(const fs::path& path) {
  auto d = must(open_audio_decoder(path), "decode " + path.string());
  std::vector<float> all;
  for (;;) {
    auto n = must(read_samples(d, 1 << 16), "read " + path.string());
    if (n == 0) break;
    auto s = d.samples().first(n);
    all.insert(all.end(), s.begin(), s.end());
    d.consume(n);
  }
  return all;
}

// `tags`: each track tagged with its number as title, in the album «Mezcla» of the artist «Mezcla».
Album make_album(const fs::path& dir, const std::vector<std::string>& wanted, bool tags = false) {
  Album a;
  fs::create_directories(dir);
  const fs::path wav = dir / "sweep.wav";
  run_or_die({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i", sweep_source(), "-c:a",
              "pcm_f32le", wav.string()});
  a.source = decode_file(wav);
  a.bounds = boundaries(a.source.size() / 2);
  // The album as the engine should play it: one stream through the profile, block by block.
  std::vector<float> played = a.source;
  if (g_profile) {
    SoundProcessor p;
    p.reset(*g_profile, kRate, 2);
    for (std::size_t i = 0; i < played.size(); i += 1024)
      p.process(std::span<float>(played).subspan(i, std::min<std::size_t>(1024, played.size() - i)));
  }
  for (std::size_t i = 2; i < played.size(); ++i)
    a.max_step = std::max(a.max_step, std::fabs(static_cast<double>(played[i] - played[i - 2])));
  for (const auto& c : codecs()) {
    if (std::find(wanted.begin(), wanted.end(), c.name) == wanted.end()) continue;
    for (std::size_t k = 0; k < kTracks; ++k) {
      const fs::path out = dir / c.name / fmt::format("{:02}.{}", k + 1, c.extension);
      fs::create_directories(out.parent_path());
      // Each track's own time starts at 0, as an album's files do.
      std::vector<std::string> args = {
          "ffmpeg",    "-hide_banner",
          "-loglevel", "error",
          "-nostdin",  "-y",
          "-i",        wav.string(),
          "-af",       fmt::format("atrim=start_sample={}:end_sample={},asetpts=N/SR/TB", a.bounds[k], a.bounds[k + 1])};
      args.insert(args.end(), c.args.begin(), c.args.end());
      if (tags)
        for (const std::string& t : {fmt::format("title={:02}", k + 1), fmt::format("track={}", k + 1),
                                     std::string("album=Mezcla"), std::string("artist=Mezcla")})
          args.insert(args.end(), {"-metadata", t});
      args.push_back(out.string());
      run_or_die(args);
      a.files[c.name].push_back(out);
    }
  }
  a.source = std::move(played);
  return a;
}

// ---- locating the tracks --------------------------------------------------------------------------------

using Complex = std::complex<double>;

void fft(std::vector<Complex>& v, bool inverse) {
  const std::size_t n = v.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; (j & bit) != 0; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(v[i], v[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const double angle = 2 * M_PI / static_cast<double>(len) * (inverse ? 1 : -1);
    const Complex step(std::cos(angle), std::sin(angle));
    for (std::size_t i = 0; i < n; i += len) {
      Complex w(1);
      for (std::size_t j = 0; j < len / 2; ++j) {
        const Complex u = v[i + j];
        const Complex t = v[i + j + len / 2] * w;
        v[i + j] = u + t;
        v[i + j + len / 2] = u - t;
        w *= step;
      }
    }
  }
  if (inverse)
    for (auto& x : v) x /= static_cast<double>(n);
}

// Where (in frames, with a fraction) `probe` (left channel) lies in `rec` (left channel) between
// frames `from` and `to`, by normalised cross-correlation; none when it matches nowhere.
std::optional<double> locate(const std::vector<double>& rec, const std::vector<double>& probe, std::size_t from, std::size_t to) {
  to = std::min(to, rec.size() > probe.size() ? rec.size() - probe.size() : 0);
  if (to <= from) return std::nullopt;
  const std::size_t span = to - from + probe.size();
  std::size_t n = 1;
  while (n < span + probe.size()) n <<= 1;
  std::vector<Complex> a(n), b(n);
  for (std::size_t i = 0; i < span; ++i) a[i] = rec[from + i];
  for (std::size_t i = 0; i < probe.size(); ++i) b[i] = probe[i];
  fft(a, false);
  fft(b, false);
  for (std::size_t i = 0; i < n; ++i) a[i] *= std::conj(b[i]);
  fft(a, true);
  double probe_energy = 0;
  for (double x : probe) probe_energy += x * x;
  std::vector<double> prefix(span + 1, 0.0);
  for (std::size_t i = 0; i < span; ++i) prefix[i + 1] = prefix[i] + rec[from + i] * rec[from + i];
  std::vector<double> score(to - from + 1, 0.0);
  for (std::size_t lag = 0; lag <= to - from; ++lag) {
    const double energy = prefix[lag + probe.size()] - prefix[lag];
    score[lag] = energy > 0 ? a[lag].real() / std::sqrt(energy * probe_energy) : 0;
  }
  const auto best = static_cast<std::size_t>(std::max_element(score.begin(), score.end()) - score.begin());
  if (score[best] < 0.5) return std::nullopt;
  double frac = 0;
  if (best > 0 && best + 1 < score.size()) {
    const double l = score[best - 1], c = score[best], r = score[best + 1];
    const double den = l - 2 * c + r;
    if (den < 0) frac = 0.5 * (l - r) / den;
  }
  return static_cast<double>(from + best) + frac;
}

struct Joins {
  std::vector<double> start_error_frames; // per join: start of the next track − end of the one before
  double step_ratio = 0;
  bool complete = false;
};

Joins measure_joins(const std::vector<float>& recording, const Album& album, double overlap_frames) {
  Joins j;
  std::vector<double> rec(recording.size() / 2);
  for (std::size_t i = 0; i < rec.size(); ++i) rec[i] = recording[2 * i];
  std::vector<double> starts;
  double expected = 0;
  for (std::size_t k = 0; k < kTracks; ++k) {
    std::vector<double> probe(kProbe);
    for (std::size_t i = 0; i < kProbe; ++i) probe[i] = album.source[2 * (album.bounds[k] + kProbeOffset + i)];
    const auto window = static_cast<std::size_t>(1.5 * kRate);
    // The first track is looked for from where the recording stops being silent.
    std::size_t sound = 0;
    while (k == 0 && sound < rec.size() && std::fabs(rec[sound]) < 1e-4) ++sound;
    const std::size_t from = k == 0 ? (sound > window ? sound - window : 0)
                                    : static_cast<std::size_t>(std::max(0.0, expected - static_cast<double>(window)));
    const std::size_t to = k == 0 ? sound + window : static_cast<std::size_t>(expected) + window;
    const auto found = locate(rec, probe, from + kProbeOffset, to + kProbeOffset);
    if (!found) {
      j.step_ratio = std::numeric_limits<double>::infinity(); // no join to measure is no pass
      return j;
    }
    const double at = *found - static_cast<double>(kProbeOffset);
    starts.push_back(at);
    expected = at + static_cast<double>(album.bounds[k + 1] - album.bounds[k]) - overlap_frames;
  }
  for (std::size_t k = 1; k < kTracks; ++k) {
    const double end_before = starts[k - 1] + static_cast<double>(album.bounds[k] - album.bounds[k - 1]);
    j.start_error_frames.push_back(starts[k] - end_before + overlap_frames);
    const auto at = static_cast<std::size_t>(std::llround(starts[k]));
    double step = 0;
    for (std::size_t i = at > 96 ? at - 96 : 1; i < std::min(at + 96, rec.size()); ++i)
      for (std::size_t c = 0; c < 2; ++c)
        step = std::max(step, std::fabs(static_cast<double>(recording[2 * i + c] - recording[2 * (i - 1) + c])));
    j.step_ratio = std::max(j.step_ratio, step / album.max_step);
  }
  j.complete = true;
  return j;
}

// The same figures for a recording whose tracks may come in any order (a shuffled list): each track is
// looked for in the whole recording by its own stretch of the sweep, and each join is between a track and
// the one found next in time. `order` gets the tracks (0-based) as they were heard. The step ratio is only
// for joins of neighbours in the album: between two far stretches of the sweep the wave jumps by itself.
Joins measure_joins_any_order(const std::vector<float>& recording, const Album& album, double overlap_frames,
                              std::vector<std::size_t>& order) {
  Joins j;
  std::vector<double> rec(recording.size() / 2);
  for (std::size_t i = 0; i < rec.size(); ++i) rec[i] = recording[2 * i];
  if (rec.size() <= kProbe) return j;
  std::size_t n = 1;
  while (n < rec.size() + kProbe) n <<= 1;
  std::vector<Complex> spectrum(n);
  for (std::size_t i = 0; i < rec.size(); ++i) spectrum[i] = rec[i];
  fft(spectrum, false);
  std::vector<double> prefix(rec.size() + 1, 0.0);
  for (std::size_t i = 0; i < rec.size(); ++i) prefix[i + 1] = prefix[i] + rec[i] * rec[i];
  std::vector<std::pair<double, std::size_t>> found; // start, track
  for (std::size_t k = 0; k < kTracks; ++k) {
    std::vector<Complex> b(n);
    double probe_energy = 0;
    for (std::size_t i = 0; i < kProbe; ++i) {
      const double x = album.source[2 * (album.bounds[k] + kProbeOffset + i)];
      b[i] = x;
      probe_energy += x * x;
    }
    fft(b, false);
    for (std::size_t i = 0; i < n; ++i) b[i] = spectrum[i] * std::conj(b[i]);
    fft(b, true);
    const std::size_t lags = rec.size() - kProbe + 1;
    std::vector<double> score(lags, 0.0);
    for (std::size_t lag = 0; lag < lags; ++lag) {
      const double energy = prefix[lag + kProbe] - prefix[lag];
      score[lag] = energy > 0 ? b[lag].real() / std::sqrt(energy * probe_energy) : 0;
    }
    const auto best = static_cast<std::size_t>(std::max_element(score.begin(), score.end()) - score.begin());
    if (score[best] < 0.5) {
      j.step_ratio = std::numeric_limits<double>::infinity();
      return j;
    }
    double frac = 0;
    if (best > 0 && best + 1 < score.size()) {
      const double l = score[best - 1], c = score[best], r = score[best + 1];
      const double den = l - 2 * c + r;
      if (den < 0) frac = 0.5 * (l - r) / den;
    }
    found.emplace_back(static_cast<double>(best) + frac - static_cast<double>(kProbeOffset), k);
  }
  std::sort(found.begin(), found.end());
  order.clear();
  for (const auto& f : found) order.push_back(f.second);
  for (std::size_t i = 1; i < found.size(); ++i) {
    const auto [start_before, before] = found[i - 1];
    const auto [start, track] = found[i];
    const double end_before = start_before + static_cast<double>(album.bounds[before + 1] - album.bounds[before]);
    j.start_error_frames.push_back(start - end_before + overlap_frames);
    if (track != before + 1) continue;
    const auto at = static_cast<std::size_t>(std::llround(std::max(0.0, start)));
    double step = 0;
    for (std::size_t x = at > 96 ? at - 96 : 1; x < std::min(at + 96, rec.size()); ++x)
      for (std::size_t c = 0; c < 2; ++c)
        step = std::max(step, std::fabs(static_cast<double>(recording[2 * x + c] - recording[2 * (x - 1) + c])));
    j.step_ratio = std::max(j.step_ratio, step / album.max_step);
  }
  j.complete = true;
  return j;
}

double worst_ms(const Joins& j) {
  if (!j.complete) return std::numeric_limits<double>::infinity();
  double worst = 0;
  for (double e : j.start_error_frames) worst = std::max(worst, std::fabs(e));
  return worst / kRate * 1000.0;
}

// ---- the two players ------------------------------------------------------------------------------------

struct Device {
  std::string name;
  // Installs the engine's output and says where its recording is once the engine has closed it.
  std::function<std::function<std::vector<float>()>(const fs::path& dir)> engine_output;
  // mpv's arguments for the same kind of device, and its recording.
  std::function<std::vector<std::string>(const fs::path& dir)> mpv_args;
  std::function<std::vector<float>(const fs::path& dir)> mpv_recording;
};

std::vector<float> read_raw_float(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<float> v;
  float x = 0;
  while (in.read(reinterpret_cast<char*>(&x), sizeof x)) v.push_back(x);
  return v;
}

// An ALSA file PCM in the temporary home: 48 kHz stereo floats written to `raw`, no clock of its own.
void write_asoundrc(const fs::path& home, const fs::path& raw) {
  std::ofstream(home / ".asoundrc") << fmt::format(
      "pcm.!default {{ type plug slave {{ pcm \"vornix_record\" format FLOAT_LE rate {} channels 2 }} }}\n"
      "pcm.vornix_record {{ type file slave.pcm \"null\" file \"{}\" format \"raw\" }}\n",
      kRate, raw.string());
}

std::vector<Device> devices(const fs::path& home) {
  Device file{
      .name = "file",
      .engine_output =
          [](const fs::path& dir) {
            VirtualHostOptions o;
            o.devices = {VirtualDeviceInfo{.name = "Recorder", .config = {.sample_rate = kRate, .channels = 2}}};
            o.pacing = Pacing::RealTime;
            o.capture_dir = dir;
            auto host = make_file_host(o);
            install_audio_host(host);
            return std::function<std::vector<float>()>([host] {
              const auto caps = host->captures();
              if (caps.empty()) return std::vector<float>{};
              auto wav = read_float_wav(caps.front());
              return wav ? wav->samples : std::vector<float>{};
            });
          },
      .mpv_args =
          [](const fs::path& dir) {
            return std::vector<std::string>{"--ao=pcm", "--ao-pcm-file=" + (dir / "mpv.wav").string()};
          },
      .mpv_recording = [](const fs::path& dir) { return decode_file(dir / "mpv.wav"); },
  };
  Device alsa{
      .name = "alsa",
      .engine_output =
          [home](const fs::path& dir) {
            const fs::path raw = dir / "engine.raw";
            write_asoundrc(home, raw);
            install_audio_host(must(make_audio_host("portaudio"), "PortAudio"));
            return std::function<std::vector<float>()>([raw] { return read_raw_float(raw); });
          },
      .mpv_args =
          [home](const fs::path& dir) {
            write_asoundrc(home, dir / "mpv.raw");
            return std::vector<std::string>{"--ao=alsa", "--audio-device=alsa/default"};
          },
      .mpv_recording = [](const fs::path& dir) { return read_raw_float(dir / "mpv.raw"); },
  };
  return {file, alsa};
}

// The player's way: the first track with Play, each next one handed ahead as soon as the engine
// reports that the track before it plays (the engine joins them itself).
std::vector<float> engine_album(const Device& device, const std::vector<fs::path>& tracks, std::uint32_t fade_ms,
                                const fs::path& dir) {
  fs::create_directories(dir);
  auto recording = device.engine_output(dir);
  {
    OxeEngine engine;
    must(oxe_play(engine, tracks[0], 0, 0.0, 1.0f, "1", g_profile), "play");
    std::size_t current = 0;
    bool handed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(static_cast<int>(kAlbumSecs) * 3);
    while (std::chrono::steady_clock::now() < deadline) {
      const OxeStatus s = engine.snapshot();
      if (current + 1 < tracks.size() && s.current_tag == std::to_string(current + 2)) {
        ++current;
        handed = false;
      }
      if (current + 1 < tracks.size() && !handed) {
        must(oxe_queue_next(engine, NextTrack{.path = tracks[current + 1],
                                              .fade_ms = fade_ms,
                                              .tag = std::to_string(current + 2),
                                              .after_tag = std::to_string(current + 1),
                                              .sound_profile = g_profile}),
             "hand ahead");
        handed = true;
      }
      if (current + 1 == tracks.size() && !s.active) break;
      std::this_thread::sleep_for(10ms);
    }
    (void)engine.stop(2000ms);
  }
  return recording();
}

// The engine at rest on the ALSA file PCM, a device without a clock: the first track of the album, then
// kRestSecs of nothing. What the device was given, in seconds of sound, and the process's processor time
// over those seconds.
struct Rest {
  double written_secs = 0;
  double cpu_core_percent = 0;
};
constexpr int kRestSecs = 15;

double process_cpu_secs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

Rest engine_at_rest(const fs::path& home, const fs::path& track, const fs::path& dir) {
  fs::create_directories(dir);
  const fs::path raw = dir / "rest.raw";
  write_asoundrc(home, raw);
  install_audio_host(must(make_audio_host("portaudio"), "PortAudio"));
  Rest r;
  {
    OxeEngine engine;
    must(oxe_play(engine, track, 0, 0.0, 1.0f), "play");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (engine.snapshot().active && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    const double cpu_before = process_cpu_secs();
    const std::uintmax_t before = fs::file_size(raw);
    std::this_thread::sleep_for(std::chrono::seconds(kRestSecs));
    r.cpu_core_percent = (process_cpu_secs() - cpu_before) / kRestSecs * 100.0;
    r.written_secs = static_cast<double>(fs::file_size(raw) - before) / (sizeof(float) * 2 * kRate);
    (void)engine.stop(2000ms);
  }
  std::error_code ec;
  fs::remove(raw, ec);
  return r;
}

std::vector<float> mpv_album(const Device& device, const std::vector<fs::path>& tracks, const fs::path& dir) {
  fs::create_directories(dir);
  std::vector<std::string> args = {"mpv",
                                   "--no-config",
                                   "--really-quiet",
                                   "--gapless-audio=yes",
                                   "--no-video",
                                   fmt::format("--audio-samplerate={}", kRate),
                                   "--audio-format=float",
                                   "--audio-channels=stereo"};
  for (auto& a : device.mpv_args(dir)) args.push_back(a);
  for (const auto& t : tracks) args.push_back(t.string());
  run_or_die(args);
  return device.mpv_recording(dir);
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    const auto comma = text.find(',', at);
    out.push_back(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

} // namespace

// The album's FLAC files only, in `dir`, for a player driven from outside (bench/web_joins.mjs). Mixed: the
// same cuts, each track in the next codec of FLAC, MP3, M4A, Vorbis, Opus (the lossy ones with the encoder's
// delay and padding for the decoder to trim), tagged as the album «Mezcla» of the artist «Mezcla».
int write_album(const fs::path& dir, bool mixed) {
  const std::vector<std::string> order = {"flac", "mp3", "m4a", "vorbis", "opus"};
  const Album album = make_album(dir, mixed ? order : std::vector<std::string>{"flac"}, mixed);
  for (std::size_t k = 0; k < kTracks; ++k) {
    const fs::path& f = album.files.at(mixed ? order[k % order.size()] : "flac")[k];
    fs::rename(f, dir / f.filename());
  }
  for (const auto& [codec, files] : album.files) fs::remove_all(dir / codec);
  fs::remove(dir / "sweep.wav");
  return 0;
}

// The joins in a recording of the album made elsewhere (raw 48 kHz stereo 32-bit floats), played with
// `overlap_ms` of crossfade; its figures carry `name`.
int measure_recording(const fs::path& raw, double overlap_ms, const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("vornix-gapless-measure-{}", ::getpid());
  const Album album = make_album(dir, {});
  const std::vector<float> recording = read_raw_float(raw);
  std::vector<std::size_t> order;
  const Joins j = measure_joins_any_order(recording, album, overlap_ms * kRate / 1000.0, order);
  std::error_code ec;
  fs::remove_all(dir, ec);
  // How much of the recording sounds, in 10 ms blocks: an album that goes silent after a track shows here.
  std::size_t sounding = 0;
  for (std::size_t b = 0; b + 960 <= recording.size(); b += 960) {
    float peak = 0;
    for (std::size_t i = b; i < b + 960; ++i) peak = std::max(peak, std::fabs(recording[i]));
    if (peak > 1e-3f) ++sounding;
  }
  fmt::print("RESULT {}_sound_secs={:.2f} s   of the album's {:.2f} s\n", name, static_cast<double>(sounding) / 100.0,
             kAlbumSecs - static_cast<double>(kTracks - 1) * overlap_ms / 1000.0);
  if (!j.complete) {
    fmt::print("RESULT {}_join_error_max_ms=inf ms   (a track was not found in the recording)\n", name);
    return 1;
  }
  fmt::print("{}: tracks as heard:", name);
  for (std::size_t k : order) fmt::print(" {:02}", k + 1);
  fmt::print("\n{}: per join (ms):", name);
  for (double e : j.start_error_frames) fmt::print(" {:+.3f}", e / kRate * 1000.0);
  fmt::print("\n");
  fmt::print("RESULT {}_join_error_max_ms={:.3f} ms\n", name, worst_ms(j));
  fmt::print("RESULT {}_join_step_ratio_max={:.3f}\n", name, j.step_ratio);
  return 0;
}

int main(int argc, char** argv) {
  program = "gapless_bench";
  if ((argc == 3 || argc == 4) && std::string_view(argv[1]) == "album")
    return write_album(argv[2], argc == 4 && std::string_view(argv[3]) == "mixed");
  if (argc == 5 && std::string_view(argv[1]) == "measure") return measure_recording(argv[2], std::stod(argv[3]), argv[4]);
  const auto wanted_codecs = split(argc > 1 ? argv[1] : "flac,mp3,m4a,opus,vorbis");
  const auto wanted_devices = split(argc > 2 ? argv[2] : "file,alsa");
  const std::string profile_name = argc > 3 ? argv[3] : "none";
  g_profile = profile_named(profile_name);
  const std::string profile_suffix = g_profile ? "_" + profile_name : "";
  if (run({"mpv", "--version"}) != 0) {
    fmt::print(stderr, "{}: mpv is missing (scripts/setup.sh installs it); no figures\n", program);
    return 2;
  }
  const fs::path root = fs::temp_directory_path() / fmt::format("vornix-gapless-{}", ::getpid());
  fs::create_directories(root / "home");
  ::setenv("HOME", (root / "home").c_str(), 1);
  for (const char* v : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
    ::setenv(v, (root / "home" / v).c_str(), 1);

  fmt::print("making the album: {} tracks of a {:.0f} s sweep, cut at frames", kTracks, kAlbumSecs);
  const Album album = make_album(root / "album", wanted_codecs);
  for (std::size_t k = 1; k < kTracks; ++k) fmt::print(" {}", album.bounds[k]);
  fmt::print("\n");

  struct Worst {
    double join_ms = 0, step = 0, lost_ms = 0;
    bool complete = true;
  };
  std::map<std::string, Worst> worst; // "engine", "mpv", per device
  const double overlap = static_cast<double>(kFadeMs) * kRate / 1000.0;
  for (const auto& device : devices(root / "home")) {
    if (std::find(wanted_devices.begin(), wanted_devices.end(), device.name) == wanted_devices.end()) continue;
    for (const auto& [codec, files] : album.files) {
      const fs::path dir = root / "runs" / device.name / codec;
      const auto gapless = measure_joins(engine_album(device, files, 0, dir / "gapless"), album, 0);
      const auto crossfade = measure_joins(engine_album(device, files, kFadeMs, dir / "crossfade"), album, overlap);
      // mpv plays without the profile: its recording is not the processed album's.
      const auto peer = g_profile ? Joins{} : measure_joins(mpv_album(device, files, dir / "mpv"), album, 0);
      auto line = [](const Joins& j, double lost) { return j.complete ? fmt::format("{:8.3f}", lost) : std::string("  (lost)"); };
      const std::string mpv = g_profile ? std::string("(not run: it plays without the profile)")
                                        : fmt::format("join {} ms  step {:5.2f}", line(peer, worst_ms(peer)), peer.step_ratio);
      fmt::print("{:<6} {:<7} engine: join {} ms  step {:5.2f}  crossfade {} ms   mpv: {}\n", device.name, codec,
                 line(gapless, worst_ms(gapless)), gapless.step_ratio, line(crossfade, worst_ms(crossfade)), mpv);
      for (auto [who, j, c] : {std::tuple{"engine", gapless, crossfade}, std::tuple{"mpv", peer, peer}}) {
        if (g_profile && std::string_view(who) == "mpv") continue;
        auto& w = worst[fmt::format("{}_{}", who, device.name)];
        w.complete = w.complete && j.complete && c.complete;
        w.join_ms = std::max(w.join_ms, worst_ms(j));
        w.step = std::max(w.step, j.step_ratio);
        w.lost_ms = std::max(w.lost_ms, worst_ms(c));
      }
    }
  }
  for (const auto& [key, w] : worst) {
    const auto at = key.find('_');
    const std::string who = key.substr(0, at);
    const std::string device = key.substr(at + 1);
    const std::string suffix = (who == "engine" ? (device == "file" ? "" : "_" + device)
                                                : "_mpv" + (device == "file" ? "" : "_" + device)) +
                               profile_suffix;
    const char* incomplete = w.complete ? "" : "   (a track was not found in the recording)";
    fmt::print("RESULT gapless_join_error_max_ms{}={:.3f} ms{}{}\n", suffix, w.join_ms,
               who == "engine" ? (w.join_ms <= kJoinBoundMs ? "   bound 1 ms: pass" : "   bound 1 ms: MISS") : "", incomplete);
    fmt::print("RESULT gapless_join_step_ratio_max{}={:.3f}{}\n", suffix, w.step,
               who == "engine" ? (w.step <= kStepBound ? "   bound 1.5: pass" : "   bound 1.5: MISS") : "");
    fmt::print("RESULT crossfade_lost_ms_max{}={:.3f} ms{}\n", suffix, w.lost_ms,
               who == "engine" ? (w.lost_ms <= kJoinBoundMs ? "   bound 1 ms: pass" : "   bound 1 ms: MISS")
                               : "   (no crossfade)");
  }
  if (std::find(wanted_devices.begin(), wanted_devices.end(), "alsa") != wanted_devices.end() && !album.files.empty()) {
    const Rest rest = engine_at_rest(root / "home", album.files.begin()->second.front(), root / "runs" / "rest");
    fmt::print("RESULT engine_rest_written_secs_alsa={:.1f} s   over {} s at rest after a track\n", rest.written_secs, kRestSecs);
    fmt::print("RESULT engine_rest_cpu_core_percent_alsa={:.1f} %\n", rest.cpu_core_percent);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
