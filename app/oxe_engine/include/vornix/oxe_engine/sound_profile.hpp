#pragma once

// A track's sound profile, run on its decoded samples: preamplifier, a ten-band equaliser (a low shelf
// at 32 Hz, eight peaking filters with Q 1, a high shelf at 16 kHz), a bass shelf at 100 Hz, a
// feed-forward limiter on the held peak of the channels and a volume boost. The filters are the Web Audio
// BiquadFilterNode's (the RBJ cookbook, shelves with slope 1), so a track sounds as it did through the
// page's own chain.
//
// The pure coefficient and curve functions come first; SoundProcessor is the state one played side
// keeps. It never allocates or locks, and is copied whole when a track hands its stream on to the next.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vornix {

inline constexpr std::size_t kEqBands = 10;
inline constexpr std::array<double, kEqBands> kEqBandHz = {32, 64, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};
inline constexpr double kBassShelfHz = 100.0;
inline constexpr double kEqPeakingQ = 1.0;

enum class LimiterMode : std::uint8_t { Off = 0, Light = 1, Standard = 2 };

// "off", "light", "standard"; none for any other word.
[[nodiscard]] std::optional<LimiterMode> limiter_mode_from_name(std::string_view name);
[[nodiscard]] std::string_view limiter_mode_name(LimiterMode mode);

struct SoundProfile {
  double preamp_db = 0.0;                     // −6..6
  std::array<double, kEqBands> eq_gains_db{}; // −12..12 each, lowest band first
  double bass_boost_db = 0.0;                 // 0..8
  LimiterMode limiter = LimiterMode::Off;
  double ceiling_db = -1.0;  // −3..0
  double volume_boost = 1.0; // 1..3
  friend bool operator==(const SoundProfile&, const SoundProfile&) = default;
};

// Each value held to its bounds; a value that is not finite takes the neutral one.
[[nodiscard]] SoundProfile held_sound_profile(const SoundProfile& p);
// 0 dB everywhere, limiter off, boost 1: it changes no sample.
[[nodiscard]] bool is_neutral(const SoundProfile& p);

// ---- pure pieces ---------------------------------------------------------------------------------

// Normalised biquad: y = b0 x + b1 x[-1] + b2 x[-2] − a1 y[-1] − a2 y[-2].
struct Biquad {
  double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
  [[nodiscard]] bool identity() const { return b0 == 1.0 && b1 == 0.0 && b2 == 0.0 && a1 == 0.0 && a2 == 0.0; }
  friend bool operator==(const Biquad&, const Biquad&) = default;
};

// Web Audio's formulas at sample rate `rate`. A frequency at or past Nyquist, or at or below 0, gives
// the constant the node gives there (the shelf's gain or 1); 0 dB gives the identity.
[[nodiscard]] Biquad peaking_biquad(double rate, double freq, double q, double gain_db);
[[nodiscard]] Biquad low_shelf_biquad(double rate, double freq, double gain_db);
[[nodiscard]] Biquad high_shelf_biquad(double rate, double freq, double gain_db);
// |H(e^jw)| in dB at `freq`.
[[nodiscard]] double biquad_magnitude_db(const Biquad& b, double rate, double freq);

// The eleven filters of a profile in order (ten bands, then the bass shelf), at `rate`.
[[nodiscard]] std::array<Biquad, kEqBands + 1> sound_profile_filters(const SoundProfile& p, double rate);

struct LimiterSettings {
  double threshold_db = 0.0;
  double knee_db = 0.0;
  double ratio = 1.0;
  double attack_secs = 0.01;
  double release_secs = 0.25;
};
// off: threshold 0, knee 0, ratio 1 (bypassed); light: the ceiling, 8, 3.5, 4 ms, 200 ms; standard:
// the ceiling, 2, 12, 1 ms, 120 ms.
[[nodiscard]] LimiterSettings limiter_settings(LimiterMode mode, double ceiling_db);
// Gain change (dB, at most 0) the static curve asks for a level in dB: none below the knee, which is
// centred on the threshold, 1/ratio of the excess above it, a quadratic between.
[[nodiscard]] double limiter_gain_db(double level_db, const LimiterSettings& s);

// ---- the processor -------------------------------------------------------------------------------

inline constexpr std::size_t kSoundMaxChannels = 8;
// Length of the glide from one profile to another.
inline constexpr double kSoundRampSecs = 0.02;

class SoundProcessor {
public:
  // Starts over at `p` at once, with empty filter memories. More channels than kSoundMaxChannels, or
  // rate 0, leave the processor idle.
  void reset(const SoundProfile& p, std::uint32_t rate, std::uint16_t channels);
  // Glides to `p` over kSoundRampSecs: filter coefficients, preamplifier and boost move frame by
  // frame, the limiter's gain follows its own smoothing (towards unity when it turns off). The same
  // profile as the one in force or on its way changes nothing.
  void retarget(const SoundProfile& p);
  // Takes over where `carried` (the stream's processing so far) stands and glides from there to its own target:
  // the same profile goes on without a seam.
  void continue_from(const SoundProcessor& carried) {
    const SoundProfile own = target_;
    *this = carried;
    retarget(own);
  }
  // Nothing to do: the samples would come out as they went in.
  [[nodiscard]] bool idle() const { return idle_; }
  [[nodiscard]] const SoundProfile& target() const { return target_; }
  // In place over an interleaved block of whole frames.
  void process(std::span<float> block);

private:
  // One filter. A glide moves its gain in dB frame by frame and designs it anew each frame, so every
  // filter on the way is one of its own family (a peaking band keeps its phase at its centre).
  struct Slot {
    std::uint8_t kind = 0; // 0 low shelf, 1 peaking, 2 high shelf
    double freq = 0.0;
    double from_db = 0.0;
    double to_db = 0.0;
    Biquad now; // the coefficients in force
    bool active = false;
    std::array<std::array<double, 4>, kSoundMaxChannels> z{}; // x1, x2, y1, y2 per channel
  };
  [[nodiscard]] Biquad design(const Slot& s, double gain_db) const;
  void update_idle();
  void run_slot(Slot& s, std::span<float> block, std::size_t frames) const;
  void run_limiter(std::span<float> block, std::size_t frames);

  SoundProfile target_;
  std::uint32_t rate_ = 0;
  std::uint16_t channels_ = 0;
  std::array<Slot, kEqBands + 1> slots_{};
  double preamp_from_ = 1.0, preamp_to_ = 1.0;
  double boost_from_ = 1.0, boost_to_ = 1.0;
  std::uint32_t ramp_len_ = 1;
  std::uint32_t ramp_pos_ = 0; // frames of the glide done; ramp_len_ when none runs
  LimiterSettings limiter_{};
  bool limiter_on_ = false;
  double limiter_level_ = 0.0;  // the held peak of the channels
  double limiter_env_db_ = 0.0; // the smoothed gain change
  double attack_coeff_ = 0.0, release_coeff_ = 0.0, off_coeff_ = 0.0;
  bool idle_ = true;
};

// ---- crossing threads ----------------------------------------------------------------------------

// One profile (or none) written by the audio thread and read by the sources on the output thread, a
// sequence lock of single words: a reader never waits, and a read torn by a write is taken again with
// the next block.
class SoundProfileCell {
public:
  // Audio thread (or before any source exists).
  void store(const std::optional<SoundProfile>& p);
  // Bumped by every store.
  [[nodiscard]] std::uint32_t serial() const { return seq_.load(std::memory_order_acquire); }
  // False when a store ran meanwhile; `out` is then unchanged. Output thread.
  bool load(std::optional<SoundProfile>& out, std::uint32_t& serial) const;

private:
  static constexpr std::size_t kWords = kEqBands + 5;
  std::atomic<std::uint32_t> seq_{0};
  std::array<std::atomic<double>, kWords> words_{};
  std::atomic<std::uint8_t> limiter_{0};
  std::atomic<bool> present_{false};
};

// A source's side of a cell: `serial` is the store it has followed.
// Starts `p` over at the cell's profile (neutral for none).
void start_sound_from(const SoundProfileCell& cell, SoundProcessor& p, std::uint32_t& serial, std::uint32_t rate,
                      std::uint16_t channels);
// Glides `p` to the cell's profile when a store came since `serial`; a torn read waits for the next block.
void follow_sound_cell(const SoundProfileCell& cell, SoundProcessor& p, std::uint32_t& serial);

} // namespace vornix
