// The sound profile through the real engine into the File backend, which records exactly what was
// played: the equaliser's response measured at every band centre (against its analog prototypes and
// against sox run on the same file), the limiter, the bit-perfect path without a profile, a change
// while playing, and a gapless join of two tracks with the same profile.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <fstream>
#include <numbers>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "engine_test_rig.hpp"
#include "sound_reference.hpp"
#include "vornix/oxe/decoder.hpp"
#include "vornix/oxe_engine/dsp_presets.hpp"

namespace vornix::engine_sound_test {
namespace {

using oxetest::EngineRig;
constexpr double kRate = 48000;

using oxetest::decode_all;

std::vector<float> read_raw_floats(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<float> v;
  float x = 0;
  while (in.read(reinterpret_cast<char*>(&x), sizeof x)) v.push_back(x);
  return v;
}

// |DFT| of the left channel at `freq` over frames [from, from + n): every band centre has a whole number
// of periods in one second at 48 kHz, so the ten tones do not leak into each other.
double tone_level(const std::vector<float>& v, double freq, std::size_t from, std::size_t n) {
  std::complex<double> acc = 0;
  for (std::size_t i = 0; i < n; ++i)
    acc += static_cast<double>(v[2 * (from + i)]) *
           std::polar(1.0, -2 * std::numbers::pi * freq * static_cast<double>(i) / kRate);
  return std::abs(acc);
}

double peak(const std::vector<float>& v, std::size_t from_frame, std::size_t to_frame) {
  float p = 0;
  for (std::size_t f = from_frame; f < to_frame && 2 * f + 1 < v.size(); ++f)
    p = std::max({p, std::fabs(v[2 * f]), std::fabs(v[2 * f + 1])});
  return p;
}

double db(double x) { return 20.0 * std::log10(x); }

std::string multitone() {
  std::string e = "0.03*(";
  for (std::size_t i = 0; i < kEqBands; ++i) e += fmt::format("{}sin(2*PI*{}*t)", i == 0 ? "" : "+", kEqBandHz[i]);
  return e + ")";
}

// sox's reading of a profile: its bass/treble shelves with slope 1 ("1s") are Web Audio's shelves, its
// equalizer with width "1q" the peaking band.
std::vector<std::string> sox_effects(const SoundProfile& p) {
  std::vector<std::string> e = {"gain", fmt::format("{}", p.preamp_db + db(p.volume_boost))};
  const auto add = [&](std::vector<std::string> more) { e.insert(e.end(), more.begin(), more.end()); };
  for (std::size_t i = 0; i < kEqBands; ++i) {
    const double g = p.eq_gains_db[i];
    if (g == 0.0) continue;
    const std::string f = fmt::format("{}", kEqBandHz[i]);
    if (i == 0) add({"bass", fmt::format("{}", g), f, "1s"});
    else if (i + 1 == kEqBands) add({"treble", fmt::format("{}", g), f, "1s"});
    else add({"equalizer", f, "1q", fmt::format("{}", g)});
  }
  if (p.bass_boost_db != 0.0) add({"bass", fmt::format("{}", p.bass_boost_db), "100", "1s"});
  return e;
}

std::vector<float> play_through(EngineRig& rig, const std::filesystem::path& file, double secs,
                                const std::optional<SoundProfile>& profile, float gain = 1.0f) {
  rig.send(
      OxeCommand::Play{.path = file.native(), .requested_at = rig.clock.steady(), .gain_linear = gain, .sound_profile = profile});
  EXPECT_TRUE(rig.wait_for([](const OxeStatus& s) { return s.active; }));
  rig.host->pump(static_cast<std::size_t>(secs * kRate));
  return rig.close_and_capture();
}

TEST(OxeEngineSoundProfile, EqualiserGainAtEveryBandCentreMatchesTheAnalyticResponseAndSox) {
  struct Case {
    const char* name;
    SoundProfile profile;
  };
  SoundProfile peaks;
  peaks.eq_gains_db[5] = 6;  // 1 kHz
  peaks.eq_gains_db[7] = -6; // 4 kHz
  peaks.bass_boost_db = 6;
  SoundProfile shelves;
  shelves.eq_gains_db[0] = 6;  // the 32 Hz low shelf
  shelves.eq_gains_db[9] = -6; // the 16 kHz high shelf
  shelves.eq_gains_db[3] = 3;
  shelves.bass_boost_db = 6;
  shelves.preamp_db = -3;
  shelves.volume_boost = 1.25;
  const Case cases[] = {{"+6 at 1k, -6 at 4k, bass +6", peaks}, {"shelves, preamp and boost", shelves}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig rig;
    const auto in = rig.make_wav("tones.wav", multitone(), 2.0);
    const auto played = play_through(rig, in, 2.1, c.profile);
    const std::vector<float> source = decode_all(in);

    const auto raw = rig.dir / "sox.raw";
    std::vector<std::string> sox = {"sox", "-D", in.string(), "-t", "raw", "-e", "floating-point", "-b", "32", raw.string()};
    for (auto& e : sox_effects(c.profile)) sox.push_back(e);
    ASSERT_EQ(vornix::testing::run_program(sox), 0) << "sox (scripts/setup.sh installs it)";
    const std::vector<float> by_sox = read_raw_floats(raw);
    ASSERT_GE(played.size(), 2 * 96000u);
    ASSERT_GE(by_sox.size(), 2 * 96000u);

    // One second after the filters have settled.
    const std::size_t from = 24000, n = 48000;
    for (const double f : kEqBandHz) {
      SCOPED_TRACE(f);
      const double x = tone_level(source, f, from, n);
      const double engine_db = db(tone_level(played, f, from, n) / x);
      EXPECT_NEAR(engine_db, soundtest::profile_db(c.profile, kRate, f), 0.1);
      EXPECT_NEAR(engine_db, db(tone_level(by_sox, f, from, n) / x), 0.1);
    }
  }
}

TEST(OxeEngineSoundProfile, StandardLimiterHoldsAPlus3DbfsSineAtTheCeilingAndOffIsBitPerfect) {
  SoundProfile standard;
  standard.limiter = LimiterMode::Standard;
  standard.ceiling_db = -1.0;
  // −3 dBFS in the file, +6 dB of gain: +3 dBFS into the profile.
  const std::string loud = "0.70794578*sin(2*PI*1000*t)";
  {
    EngineRig rig;
    const auto played = play_through(rig, rig.make_wav("loud.wav", loud, 1.0), 1.0, standard, 2.0f);
    const double settled = peak(played, 24000, 48000);
    // Ratio 12 lets a twelfth of the 4 dB excess through, and the safety limit after it rounds the top.
    EXPECT_LE(db(settled), -1.0 + 4.0 / 12.0 + 0.05);
    EXPECT_NEAR(settled, soft_limit(static_cast<float>(std::pow(10.0, (-1.0 + 4.0 / 12.0) / 20.0))), 0.006);
  }
  // Limiter off with nothing else: the samples are those of no profile at all.
  SoundProfile off;
  off.limiter = LimiterMode::Off;
  std::vector<float> none, neutral;
  for (auto [profile, out] : {std::pair{std::optional<SoundProfile>{}, &none}, std::pair{std::optional(off), &neutral}}) {
    EngineRig rig;
    *out = play_through(rig, rig.make_wav("quiet.wav", "0.3*sin(2*PI*1000*t)+0.05*sin(2*PI*61*t)", 0.5), 0.5, profile, 1.7f);
  }
  ASSERT_FALSE(none.empty());
  EXPECT_EQ(none, neutral);
  // Below its knee a limiter changes nothing either: an equaliser with "standard" plays as with "off".
  SoundProfile eq_off;
  eq_off.eq_gains_db[2] = 5;
  SoundProfile eq_standard = eq_off;
  eq_standard.limiter = LimiterMode::Standard;
  eq_standard.ceiling_db = 0;
  std::vector<float> a, b;
  for (auto [profile, out] : {std::pair{eq_off, &a}, std::pair{eq_standard, &b}}) {
    EngineRig rig;
    *out = play_through(rig, rig.make_wav("quiet.wav", "0.1*sin(2*PI*125*t)", 0.5), 0.5, profile);
  }
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a, b);
}

TEST(OxeEngineSoundProfile, AChangeWhilePlayingGlidesWithoutAClickAndIsHeardWithin50Ms) {
  EngineRig rig;
  const auto file = rig.make_wav("tone.wav", "0.1*sin(2*PI*1000*t)", 3.0);
  rig.send(OxeCommand::Play{.path = file.native(), .requested_at = rig.clock.steady()});
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return s.active; }));
  rig.host->pump(24000);
  SoundProfile louder;
  louder.eq_gains_db[5] = 9;
  louder.preamp_db = 3;
  louder.volume_boost = 1.5;
  rig.send(OxeCommand::SetSoundProfile{.sound_profile = louder});
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return s.sound_profile_serial == 1; }));
  rig.host->pump(24000);
  rig.send(OxeCommand::SetSoundProfile{});
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return s.sound_profile_serial == 2; }));
  rig.host->pump(48000);
  const std::vector<float> source = decode_all(file);
  const std::vector<float> played = rig.close_and_capture();
  ASSERT_GE(played.size(), 2 * 96000u);

  const double quiet = peak(source, 0, 24000);
  const double loud = quiet * std::pow(10.0, soundtest::profile_db(louder, kRate, 1000) / 20.0);
  EXPECT_NEAR(db(peak(played, 40000, 48000)), db(loud), 0.05);
  // No step larger than the loud tone's own largest step, anywhere.
  const double own_step = loud * 2 * std::sin(std::numbers::pi * 1000 / kRate);
  double step = 0;
  for (std::size_t i = 2; i < 2 * 96000; ++i) step = std::max(step, static_cast<double>(std::fabs(played[i] - played[i - 2])));
  EXPECT_LE(step, own_step * 1.001);
  // Heard at once: the first change is within one output block of the message, the new level 50 ms on.
  std::size_t first = 24000;
  while (first < 48000 && played[2 * first] == source[2 * first]) ++first;
  EXPECT_LT(first, 24000u + 2048u);
  EXPECT_NEAR(db(peak(played, first + 2400, first + 2448)), db(loud), 0.1);
  // Taken back: after the glide, the samples of no profile again, bit for bit.
  EXPECT_NEAR(db(peak(played, 48000 + 2048 + 960, 96000)), db(quiet), 1e-4);
  for (std::size_t i = 2 * (48000 + 2048 + 960); i < 2 * 96000; ++i) ASSERT_EQ(played[i], source[i]) << i;
}

TEST(OxeEngineSoundProfile, EachSideOfACrossfadeKeepsItsOwnProfile) {
  EngineRig rig;
  const auto outgoing = rig.make_wav("out.wav", "0.1*sin(2*PI*1000*t)", 3.0);
  // A rising level makes the incoming track's place in the recording unambiguous.
  const auto incoming = rig.make_wav("in.wav", "0.05*(1+t)*sin(2*PI*3000*t)", 3.0);
  SoundProfile boost_1k;
  boost_1k.eq_gains_db[5] = 6;
  rig.send(OxeCommand::Play{.path = outgoing.native(), .requested_at = rig.clock.steady(), .sound_profile = boost_1k});
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return s.active; }));
  rig.host->pump(24000);
  rig.send(OxeCommand::Crossfade{.path = incoming.native(), .fade_ms = 500});
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return s.track_serial == 2; }));
  // Pumped at a pace the decoders keep up with on a loaded machine, as a sound card would take it: a ring
  // pumped dry all at once would put underruns where the measure expects the fade.
  for (int i = 0; i < 72; ++i) {
    rig.host->pump(1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const std::vector<float> in = decode_all(incoming);
  const std::vector<float> played = rig.close_and_capture();
  ASSERT_GE(played.size(), 2 * 96000u);

  // Before the fade, the outgoing tone at +6 dB.
  EXPECT_NEAR(db(tone_level(played, 1000, 12000, 4800) / 2400), db(0.2), 0.05);
  // After it, the incoming track untouched, bit for bit: that also says where the fade began.
  // The audio thread's own sleeps while it opens the incoming track play on (the clock pumps the host), so
  // the incoming track may begin some way past the 24000 frames pumped before the fade.
  std::optional<std::size_t> start;
  for (std::size_t s = 24000; s < 24000 + 24000 && !start; ++s) {
    bool same = true;
    for (std::size_t f = 72000; f < 96000 && same; ++f) same = played[2 * f] == in[2 * (f - s)];
    if (same) start = s;
  }
  ASSERT_TRUE(start) << "the incoming track does not play unprocessed after the fade";
  // Halfway through, the outgoing side still processed. The fade may begin a block or so before the incoming
  // track's first sample reaches the mix, so its weight there is read off the incoming side (unprocessed, as the
  // bit-exact end shows), and the outgoing side must sit at the equal-power complement of it, at +6 dB.
  const std::size_t mid = *start + 12000 - 240;
  const double incoming_amplitude = 0.05 * (1.0 + static_cast<double>(mid + 240 - *start) / kRate);
  const double w_in = tone_level(played, 3000, mid, 480) / 240 / incoming_amplitude;
  ASSERT_GT(w_in, 0.3);
  ASSERT_LT(w_in, 0.97);
  const double w_out = std::sqrt(1.0 - w_in * w_in);
  EXPECT_NEAR(db(tone_level(played, 1000, mid, 480) / 240), db(0.2 * w_out), 0.1);
}

TEST(OxeEngineSoundProfile, AGaplessJoinWithTheSameProfileGoesOnAsOneFile) {
  EngineRig rig;
  // A low tone through a strong low shelf rings for long: a filter started afresh at the join would show.
  const auto whole = rig.make_wav("whole.wav", "0.2*sin(2*PI*45*t)+0.1*sin(2*PI*3000*t)", 1.0);
  const std::size_t cut = 20011;
  const auto first = rig.dir / "first.wav";
  const auto second = rig.dir / "second.wav";
  for (auto [out, trim] : {std::pair{first, fmt::format("atrim=end_sample={}", cut)},
                           std::pair{second, fmt::format("atrim=start_sample={},asetpts=N/SR/TB", cut)}}) {
    ASSERT_EQ(vornix::testing::run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i",
                                            whole.string(), "-af", trim, "-c:a", "pcm_f32le", out.string()}),
              0);
  }
  SoundProfile p;
  p.eq_gains_db[0] = 9;
  p.eq_gains_db[6] = -5;
  p.bass_boost_db = 6;
  p.limiter = LimiterMode::Light;
  p.ceiling_db = -3;

  rig.send(OxeCommand::Play{.path = first.native(), .requested_at = rig.clock.steady(), .tag = "1", .sound_profile = p});
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return s.active; }));
  rig.send(OxeCommand::QueueNext{.path = second.native(), .tag = "2", .sound_profile = p});
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return s.next_tag == "2"; }));
  rig.host->pump(48000 + 4800);
  const std::vector<float> joined = rig.close_and_capture();

  EngineRig one;
  const auto alone = play_through(one, whole, 1.1, p);
  ASSERT_GE(joined.size(), 2 * 48000u);
  ASSERT_GE(alone.size(), 2 * 48000u);
  std::size_t differ = 0;
  for (std::size_t i = 0; i < 2 * 48000; ++i) differ += joined[i] != alone[i] ? 1 : 0;
  EXPECT_EQ(differ, 0u);
}

} // namespace
} // namespace vornix::engine_sound_test
