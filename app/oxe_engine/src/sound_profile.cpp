/*
 * Shapes interleaved float blocks with a preamp, an equaliser, a bass shelf, a limiter and a final
 * boost, driven by one profile of settings. reset() prepares a SoundProcessor for a rate and
 * channel count, retarget() aims it at a new profile, and process() moves the gains there frame by
 * frame so that a change makes no step. The slots, the preamp and the boost share one glide
 * position, ramp_pos_, which process() advances only after its stages have run. The profile itself
 * crosses threads through SoundProfileCell, whose sequence number also serves as the serial that
 * tells a follower something changed.
 */
#include "vornix/oxe_engine/sound_profile.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace vornix {

// Matching is exact and case-sensitive; an unknown name gives nullopt rather than Off, so a caller
// can tell a typo from a choice.
std::optional<LimiterMode> limiter_mode_from_name(std::string_view name) {
  if (name == "off") return LimiterMode::Off;
  if (name == "light") return LimiterMode::Light;
  if (name == "standard") return LimiterMode::Standard;
  return std::nullopt;
}

std::string_view limiter_mode_name(LimiterMode mode) {
  switch (mode) {
  case LimiterMode::Light: return "light";
  case LimiterMode::Standard: return "standard";
  case LimiterMode::Off: break;
  }
  return "off";
}

namespace {

// The finite test must come first: NaN compares false with both bounds, so std::clamp would let it
// through. Infinity also becomes the neutral value, not the nearer bound.
double held(double v, double lo, double hi, double neutral) { return std::isfinite(v) ? std::clamp(v, lo, hi) : neutral; }

// Web Audio's gain factor of the peaking and shelf filters.
double shelf_a(double gain_db) { return std::pow(10.0, gain_db / 40.0); }

// Dividing by a0 makes the leading feedback coefficient 1, which is why run_slot() and
// biquad_magnitude_db() can leave it out.
Biquad normalised(double b0, double b1, double b2, double a0, double a1, double a2) {
  return {.b0 = b0 / a0, .b1 = b1 / a0, .b2 = b2 / a0, .a1 = a1 / a0, .a2 = a2 / a0};
}

Biquad constant(double k) { return {.b0 = k}; }

} // namespace

// Limits the fields to the ranges the processor works with; the ceiling falls back to -1 dB, the
// other numbers to their no-effect value. retarget() compares held profiles, so volume boosts of 4
// and 5 both become 3 and count as no change.
SoundProfile held_sound_profile(const SoundProfile& p) {
  SoundProfile h;
  h.preamp_db = held(p.preamp_db, -6.0, 6.0, 0.0);
  for (std::size_t i = 0; i < kEqBands; ++i) h.eq_gains_db[i] = held(p.eq_gains_db[i], -12.0, 12.0, 0.0);
  h.bass_boost_db = held(p.bass_boost_db, 0.0, 8.0, 0.0);
  h.limiter = p.limiter;
  h.ceiling_db = held(p.ceiling_db, -3.0, 0.0, -1.0);
  h.volume_boost = held(p.volume_boost, 1.0, 3.0, 1.0);
  return h;
}

// ceiling_db is left out on purpose, as it has no effect while the limiter is off.
bool is_neutral(const SoundProfile& p) {
  return p.preamp_db == 0.0 && p.bass_boost_db == 0.0 && p.limiter == LimiterMode::Off && p.volume_boost == 1.0 &&
         std::ranges::all_of(p.eq_gains_db, [](double g) { return g == 0.0; });
}

// ---- coefficients --------------------------------------------------------------------------------

Biquad peaking_biquad(double rate, double freq, double q, double gain_db) {
  // Written as a negated comparison so that a NaN rate is turned away together with zero and
  // negative ones.
  if (gain_db == 0.0 || !(rate > 0.0)) return {};
  const double nf = freq / (rate / 2.0);
  const double a = shelf_a(gain_db);
  if (!(nf > 0.0) || nf >= 1.0) return {};
  // A zero q would divide by zero below, so the filter becomes a flat gain. shelf_a() divides by
  // 40, so its square is the full gain: 6 dB gives a = 1.4125 and a * a = 1.995.
  if (!(q > 0.0)) return constant(a * a);
  const double w0 = std::numbers::pi * nf;
  const double alpha = std::sin(w0) / (2.0 * q);
  const double c = std::cos(w0);
  return normalised(1 + alpha * a, -2 * c, 1 - alpha * a, 1 + alpha / a, -2 * c, 1 - alpha / a);
}

Biquad low_shelf_biquad(double rate, double freq, double gain_db) {
  if (gain_db == 0.0 || !(rate > 0.0)) return {};
  const double nf = std::clamp(freq / (rate / 2.0), 0.0, 1.0);
  const double a = shelf_a(gain_db);
  // With the corner at or above half the sample rate, the whole spectrum lies under the shelf and
  // gets the full gain; with a corner at zero, nothing does.
  if (nf >= 1.0) return constant(a * a);
  if (!(nf > 0.0)) return {};
  const double w0 = std::numbers::pi * nf;
  // Slope 1: alpha = sin(w0)/2 × sqrt((A + 1/A)(1/S − 1) + 2).
  const double alpha = std::sin(w0) / 2.0 * std::numbers::sqrt2;
  const double c = std::cos(w0);
  const double k = 2.0 * std::sqrt(a) * alpha;
  return normalised(a * ((a + 1) - (a - 1) * c + k), 2 * a * ((a - 1) - (a + 1) * c), a * ((a + 1) - (a - 1) * c - k),
                    (a + 1) + (a - 1) * c + k, -2 * ((a - 1) + (a + 1) * c), (a + 1) + (a - 1) * c - k);
}

Biquad high_shelf_biquad(double rate, double freq, double gain_db) {
  if (gain_db == 0.0 || !(rate > 0.0)) return {};
  const double nf = std::clamp(freq / (rate / 2.0), 0.0, 1.0);
  const double a = shelf_a(gain_db);
  // The mirror image of the low shelf: nothing lies above a corner at half the sample rate, and
  // everything lies above one at zero.
  if (nf >= 1.0) return {};
  if (!(nf > 0.0)) return constant(a * a);
  const double w0 = std::numbers::pi * nf;
  const double alpha = std::sin(w0) / 2.0 * std::numbers::sqrt2;
  const double c = std::cos(w0);
  const double k = 2.0 * std::sqrt(a) * alpha;
  return normalised(a * ((a + 1) + (a - 1) * c + k), -2 * a * ((a - 1) + (a + 1) * c), a * ((a + 1) + (a - 1) * c - k),
                    (a + 1) - (a - 1) * c + k, 2 * ((a - 1) - (a + 1) * c), (a + 1) - (a - 1) * c - k);
}

// Evaluates the transfer function on the unit circle at freq, with z1 as a delay of one sample and
// z2 as a delay of two. rate must not be zero.
double biquad_magnitude_db(const Biquad& b, double rate, double freq) {
  const double w = 2.0 * std::numbers::pi * freq / rate;
  const std::complex<double> z1 = std::polar(1.0, -w);
  const std::complex<double> z2 = z1 * z1;
  const std::complex<double> h = (b.b0 + b.b1 * z1 + b.b2 * z2) / (1.0 + b.a1 * z1 + b.a2 * z2);
  return 20.0 * std::log10(std::abs(h));
}

// Uses the slot order of SoundProcessor::reset(): the bands first, their outer two as shelves,
// then the bass boost as a second low shelf that adds to band 0.
std::array<Biquad, kEqBands + 1> sound_profile_filters(const SoundProfile& p, double rate) {
  std::array<Biquad, kEqBands + 1> f{};
  f[0] = low_shelf_biquad(rate, kEqBandHz[0], p.eq_gains_db[0]);
  for (std::size_t i = 1; i + 1 < kEqBands; ++i) f[i] = peaking_biquad(rate, kEqBandHz[i], kEqPeakingQ, p.eq_gains_db[i]);
  f[kEqBands - 1] = high_shelf_biquad(rate, kEqBandHz[kEqBands - 1], p.eq_gains_db[kEqBands - 1]);
  f[kEqBands] = low_shelf_biquad(rate, kBassShelfHz, p.bass_boost_db);
  return f;
}

// ---- limiter -------------------------------------------------------------------------------------

LimiterSettings limiter_settings(LimiterMode mode, double ceiling_db) {
  const double ceiling = held(ceiling_db, -3.0, 0.0, -1.0);
  switch (mode) {
  case LimiterMode::Light:
    return {.threshold_db = ceiling, .knee_db = 8.0, .ratio = 3.5, .attack_secs = 0.004, .release_secs = 0.2};
  case LimiterMode::Standard:
    return {.threshold_db = ceiling, .knee_db = 2.0, .ratio = 12.0, .attack_secs = 0.001, .release_secs = 0.12};
  case LimiterMode::Off: break;
  }
  return {};
}

// Returns the gain change in dB, zero or negative for ratios above 1. With threshold -1, knee 2
// and ratio 12, the slope is -0.917: a level of -1 dB is in mid-knee and gives -0.917 * 1 / 4 =
// -0.23 dB, while 0 dB is past the knee and gives -0.92 dB. Both formulas give slope * half at the
// upper edge, so the curve has no jump. A zero knee never reaches the division.
double limiter_gain_db(double level_db, const LimiterSettings& s) {
  const double over = level_db - s.threshold_db;
  const double slope = 1.0 / s.ratio - 1.0;
  const double half = s.knee_db / 2.0;
  if (over <= -half) return 0.0;
  if (over < half) {
    const double into = over + half;
    return slope * into * into / (2.0 * s.knee_db);
  }
  return slope * over;
}

// ---- SoundProcessor ------------------------------------------------------------------------------

namespace {

// Coefficient of a one-pole smoother: after secs, about 37% of the old value is left. For 4 ms at
// 48000 Hz it is exp(-1/192) = 0.9948.
double smoothing(double secs, double rate) { return std::exp(-1.0 / (secs * rate)); }

double db_to_linear(double db) { return std::pow(10.0, db / 20.0); }

double slot_gain(const SoundProfile& p, std::size_t i) { return i < kEqBands ? p.eq_gains_db[i] : p.bass_boost_db; }

} // namespace

Biquad SoundProcessor::design(const Slot& s, double gain_db) const {
  switch (s.kind) {
  case 0: return low_shelf_biquad(rate_, s.freq, gain_db);
  case 2: return high_shelf_biquad(rate_, s.freq, gain_db);
  default: return peaking_biquad(rate_, s.freq, kEqPeakingQ, gain_db);
  }
}

void SoundProcessor::reset(const SoundProfile& p, std::uint32_t rate, std::uint16_t channels) {
  *this = SoundProcessor{};
  // Rate 0 marks a processor that passes sound through: update_idle() then reports idle and
  // retarget() does nothing. Too many channels end up here because run_slot() keeps filter
  // memories per channel, up to a fixed number.
  rate_ = channels <= kSoundMaxChannels ? rate : 0;
  channels_ = channels;
  if (rate_ == 0) return;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    // The kinds are the codes design() switches on: 0 low shelf, 1 peaking, 2 high shelf. Slot 0
    // and the extra bass slot are low shelves, and the last band is the high shelf.
    slots_[i].kind = i == 0 || i == kEqBands ? 0 : i + 1 == kEqBands ? 2 : 1;
    slots_[i].freq = i < kEqBands ? kEqBandHz[i] : kBassShelfHz;
  }
  // At least one frame, since the glide arithmetic divides by ramp_len_.
  ramp_len_ = std::max<std::uint32_t>(static_cast<std::uint32_t>(kSoundRampSecs * rate_), 1);
  ramp_pos_ = ramp_len_;
  off_coeff_ = smoothing(kSoundRampSecs / 4.0, rate_);
  retarget(p);
  // A fresh start has nothing to glide from.
  for (Slot& s : slots_) {
    s.from_db = s.to_db;
    // The filter has to be designed here because run_slot() recomputes it only while a glide is
    // under way.
    s.now = design(s, s.to_db);
    s.active = !s.now.identity();
  }
  preamp_from_ = preamp_to_;
  boost_from_ = boost_to_;
  // retarget() may have set the position to 0, which would start a glide.
  ramp_pos_ = ramp_len_;
  update_idle();
}

void SoundProcessor::retarget(const SoundProfile& p) {
  if (rate_ == 0) return;
  const SoundProfile h = held_sound_profile(p);
  // An unchanged profile must return here, or it would restart a glide that is already running.
  if (h == target_) return;
  target_ = h;
  // How far the running glide has come, from 0 to 1. The new glide starts at that point: a band
  // halfway from 0 to 6 dB that is sent back to 0 starts from 3 dB, without a jump.
  const double t = std::min(static_cast<double>(ramp_pos_) / ramp_len_, 1.0);
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    Slot& s = slots_[i];
    const double now_db = s.from_db + (s.to_db - s.from_db) * t;
    if (!s.active && slot_gain(h, i) != 0.0) s.z = {}; // from the identity, the memories start at once
    s.from_db = now_db;
    s.to_db = slot_gain(h, i);
    // A slot whose target is 0 dB stays active so that it can glide down; process() switches it
    // off once the glide is over.
    s.active = s.active || s.to_db != 0.0;
  }
  preamp_from_ = preamp_from_ + (preamp_to_ - preamp_from_) * t;
  preamp_to_ = db_to_linear(h.preamp_db);
  boost_from_ = boost_from_ + (boost_to_ - boost_from_) * t;
  boost_to_ = h.volume_boost;
  ramp_pos_ = 0;
  // Switching the limiter off leaves its settings and limiter_on_ alone, so run_limiter() can
  // first let go of the gain reduction still in force. In the same way the envelope is cleared
  // only if the limiter was not running, so a change of mode keeps the current reduction.
  if (h.limiter != LimiterMode::Off) {
    limiter_ = limiter_settings(h.limiter, h.ceiling_db);
    attack_coeff_ = smoothing(limiter_.attack_secs, rate_);
    release_coeff_ = smoothing(limiter_.release_secs, rate_);
    if (!limiter_on_) {
      limiter_env_db_ = 0.0;
      limiter_level_ = 0.0;
    }
    limiter_on_ = true;
  }
  update_idle();
}

// Must run after anything that changes the glide, the slots or the limiter, since process() trusts
// idle_ and returns at once. The exact comparison with 1.0 works because 0 dB converts to exactly
// 1.
void SoundProcessor::update_idle() {
  const bool ramping = ramp_pos_ < ramp_len_;
  const bool any_slot = std::ranges::any_of(slots_, [](const Slot& s) { return s.active; });
  idle_ = rate_ == 0 || (!ramping && !any_slot && preamp_to_ == 1.0 && boost_to_ == 1.0 && !limiter_on_);
}

// Direct form I: z[0] and z[1] hold the last two inputs, z[2] and z[3] the last two outputs. As
// these are plain signal values, not products of old coefficients, the coefficients may change
// from one frame to the next.
void SoundProcessor::run_slot(Slot& s, std::span<float> block, std::size_t frames) const {
  const std::size_t ch = channels_;
  const bool gliding = ramp_pos_ < ramp_len_ && s.from_db != s.to_db;
  for (std::size_t f = 0; f < frames; ++f) {
    if (gliding) {
      // The +1 lets the first frame already move and the last one land on the target: with 960
      // frames, f = 0 is at 1/960 and f = 959 at 960/960. ramp_pos_ stays fixed during the block,
      // so the slots and gains glide in step.
      const std::uint32_t at = std::min<std::uint32_t>(ramp_pos_ + static_cast<std::uint32_t>(f) + 1, ramp_len_);
      s.now = design(s, s.from_db + (s.to_db - s.from_db) * at / ramp_len_);
    }
    const Biquad& c = s.now;
    for (std::size_t j = 0; j < ch; ++j) {
      auto& z = s.z[j];
      const double x = block[f * ch + j];
      const double y = c.b0 * x + c.b1 * z[0] + c.b2 * z[1] - c.a1 * z[2] - c.a2 * z[3];
      z[1] = z[0];
      z[0] = x;
      z[3] = z[2];
      z[2] = y;
      block[f * ch + j] = static_cast<float>(y);
    }
  }
  // Memories that have decayed below hearing are let go before they turn subnormal and slow.
  for (std::size_t j = 0; j < ch; ++j)
    for (double& v : s.z[j])
      if (std::fabs(v) < 1e-30) v = 0.0;
}

void SoundProcessor::run_limiter(std::span<float> block, std::size_t frames) {
  const std::size_t ch = channels_;
  const bool off = target_.limiter == LimiterMode::Off;
  // The knee's start as a linear level, so quieter frames skip the logarithm: threshold -1 with
  // knee 2 gives -2 dB, or 0.794. Infinity while off keeps want at 0, and the envelope falls back
  // to unity.
  const double knee_start = off ? INFINITY : db_to_linear(limiter_.threshold_db - limiter_.knee_db / 2.0);
  for (std::size_t f = 0; f < frames; ++f) {
    float peak = 0.0f;
    // One peak over the channels of a frame gives one gain for them, which keeps the balance
    // between channels.
    for (std::size_t j = 0; j < ch; ++j) peak = std::max(peak, std::fabs(block[f * ch + j]));
    // The level is the signal's peak, held and let down with the release: a tone's level is its crest,
    // not the point of its cycle the sample happens to fall on.
    limiter_level_ = std::max(static_cast<double>(peak), limiter_level_ * release_coeff_);
    double want = 0.0;
    if (limiter_level_ > knee_start) want = limiter_gain_db(20.0 * std::log10(limiter_level_), limiter_);
    if (want == 0.0 && limiter_env_db_ == 0.0) continue;
    // The envelope is in dB and not above zero, so a smaller want means more reduction: from -1
    // toward -3 uses the attack, from -3 toward 0 the release.
    const double k = off ? off_coeff_ : (want < limiter_env_db_ ? attack_coeff_ : release_coeff_);
    limiter_env_db_ = k * limiter_env_db_ + (1.0 - k) * want;
    // Close enough to unity to end the smoothing without a step anyone could hear.
    if (want == 0.0 && limiter_env_db_ > -1e-5) limiter_env_db_ = 0.0;
    if (limiter_env_db_ == 0.0) continue;
    const auto g = static_cast<float>(db_to_linear(limiter_env_db_));
    for (std::size_t j = 0; j < ch; ++j) block[f * ch + j] *= g;
  }
  if (limiter_level_ < 1e-30) limiter_level_ = 0.0;
  // The limiter ends only when the envelope is exactly zero, which the snap to zero in the loop
  // makes reachable.
  if (off && limiter_env_db_ == 0.0) limiter_on_ = false;
}

void SoundProcessor::process(std::span<float> block) {
  if (idle_ || channels_ == 0) return;
  const std::size_t ch = channels_;
  // Samples after the last whole frame are left as they are.
  const std::size_t frames = block.size() / ch;
  const bool gliding = ramp_pos_ < ramp_len_;
  // A linear gain from `from` to `to` over the glide, frame by frame; the gain in force once it is over.
  const auto gain = [&](double from, double to) {
    if (gliding && from != to) {
      for (std::size_t f = 0; f < frames; ++f) {
        const std::uint32_t at = std::min<std::uint32_t>(ramp_pos_ + static_cast<std::uint32_t>(f) + 1, ramp_len_);
        const auto g = static_cast<float>(from + (to - from) * at / ramp_len_);
        for (std::size_t j = 0; j < ch; ++j) block[f * ch + j] *= g;
      }
    } else if (to != 1.0) {
      const auto g = static_cast<float>(to);
      for (float& x : block.first(frames * ch)) x *= g;
    }
  };
  gain(preamp_from_, preamp_to_); // the preamplifier
  for (Slot& s : slots_)
    if (s.active) run_slot(s, block, frames);
  if (limiter_on_) run_limiter(block, frames);
  gain(boost_from_, boost_to_); // the boost, after the limiter
  if (gliding) {
    // Moved on only now, after the stages above have read the old position.
    ramp_pos_ = static_cast<std::uint32_t>(std::min<std::size_t>(ramp_pos_ + frames, ramp_len_));
    if (ramp_pos_ >= ramp_len_) {
      for (Slot& s : slots_) {
        s.from_db = s.to_db;
        // A slot that has arrived at 0 dB is dropped, so later blocks skip it and the processor
        // can become idle.
        if (s.to_db == 0.0) {
          s.now = Biquad{};
          s.active = false;
        }
      }
      preamp_from_ = preamp_to_;
      boost_from_ = boost_to_;
    }
  }
  update_idle();
}

// ---- SoundProfileCell ----------------------------------------------------------------------------

void SoundProfileCell::store(const std::optional<SoundProfile>& p) {
  const std::uint32_t s = seq_.load(std::memory_order_relaxed);
  seq_.store(s + 1, std::memory_order_relaxed);
  // Keeps the odd number ahead of the field writes; a reader that sees a new field then also finds
  // the sequence changed.
  std::atomic_thread_fence(std::memory_order_release);
  const SoundProfile v = p.value_or(SoundProfile{});
  words_[0].store(v.preamp_db, std::memory_order_relaxed);
  for (std::size_t i = 0; i < kEqBands; ++i) words_[1 + i].store(v.eq_gains_db[i], std::memory_order_relaxed);
  words_[kEqBands + 1].store(v.bass_boost_db, std::memory_order_relaxed);
  words_[kEqBands + 2].store(v.ceiling_db, std::memory_order_relaxed);
  words_[kEqBands + 3].store(v.volume_boost, std::memory_order_relaxed);
  limiter_.store(static_cast<std::uint8_t>(v.limiter), std::memory_order_relaxed);
  present_.store(p.has_value(), std::memory_order_relaxed);
  seq_.store(s + 2, std::memory_order_release);
}

// Never waits: it returns false, with out and serial untouched, if a store is under way or
// overlapped the reads. The fields are atomics, so a torn set is possible but is thrown away by
// the second look at the sequence.
bool SoundProfileCell::load(std::optional<SoundProfile>& out, std::uint32_t& serial) const {
  const std::uint32_t s1 = seq_.load(std::memory_order_acquire);
  if ((s1 & 1u) != 0) return false;
  SoundProfile v;
  v.preamp_db = words_[0].load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < kEqBands; ++i) v.eq_gains_db[i] = words_[1 + i].load(std::memory_order_relaxed);
  v.bass_boost_db = words_[kEqBands + 1].load(std::memory_order_relaxed);
  v.ceiling_db = words_[kEqBands + 2].load(std::memory_order_relaxed);
  v.volume_boost = words_[kEqBands + 3].load(std::memory_order_relaxed);
  const std::uint8_t limiter = limiter_.load(std::memory_order_relaxed);
  const bool present = present_.load(std::memory_order_relaxed);
  // Keeps the field reads before the second look at the sequence.
  std::atomic_thread_fence(std::memory_order_acquire);
  if (seq_.load(std::memory_order_relaxed) != s1) return false;
  v.limiter = limiter <= 2 ? static_cast<LimiterMode>(limiter) : LimiterMode::Off;
  out = present ? std::optional<SoundProfile>(v) : std::nullopt;
  serial = s1;
  return true;
}

// A failed load sets the serial one behind, so the next follow_sound_cell() sees a difference and
// tries again; until then the default profile plays.
void start_sound_from(const SoundProfileCell& cell, SoundProcessor& p, std::uint32_t& serial, std::uint32_t rate,
                      std::uint16_t channels) {
  std::optional<SoundProfile> v;
  // The writer is the audio thread, which also makes the sources: no store runs meanwhile.
  if (!cell.load(v, serial)) serial = cell.serial() - 1;
  p.reset(v.value_or(SoundProfile{}), rate, channels);
}

// A failed load leaves the serial as it was, so the next call tries again while the old target
// plays on. An absent profile glides to the defaults.
void follow_sound_cell(const SoundProfileCell& cell, SoundProcessor& p, std::uint32_t& serial) {
  if (cell.serial() == serial) return;
  std::optional<SoundProfile> v;
  if (!cell.load(v, serial)) return;
  p.retarget(v.value_or(SoundProfile{}));
}

} // namespace vornix
