#include "vornix/analysis/signal_meters.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace vornix {
namespace {

constexpr int kTaps = 49;

// The largest |y| of one phase over `n` new samples: y[k] = sum over t of coeff[t] * x[k - delay[t]], where x[-1] and
// before are the history at the front of the plane. With the number of taps fixed, eight outputs at a time are summed
// in registers and their maximum kept in eight lanes, which the compiler makes vector code.
template <std::size_t Taps>
[[gnu::noinline]] float phase_peak_of(const float* x, std::size_t n, const float* coeff, const std::uint32_t* delay) {
  constexpr std::size_t kLanes = 8;
  float c[Taps];
  std::uint32_t d[Taps];
  std::copy_n(coeff, Taps, c);
  std::copy_n(delay, Taps, d);
  float top[kLanes] = {};
  std::size_t k = 0;
  for (; k + kLanes <= n; k += kLanes)
    for (std::size_t l = 0; l < kLanes; ++l) {
      float y = 0;
      for (std::size_t t = 0; t < Taps; ++t) y += c[t] * x[k + l - d[t]];
      const float v = std::fabs(y);
      top[l] = top[l] < v ? v : top[l];
    }
  for (; k < n; ++k) {
    float y = 0;
    for (std::size_t t = 0; t < Taps; ++t) y += c[t] * x[k - d[t]];
    top[0] = std::max(top[0], std::fabs(y));
  }
  return *std::max_element(top, top + kLanes);
}

// The same for any number of taps.
float phase_peak_any(const float* x, std::size_t n, const float* coeff, const std::uint32_t* delay, std::size_t taps) {
  float best = 0;
  for (std::size_t k = 0; k < n; ++k) {
    float y = 0;
    for (std::size_t t = 0; t < taps; ++t) y += coeff[t] * x[k - delay[t]];
    best = std::max(best, std::fabs(y));
  }
  return best;
}

// The windowed sinc gives a phase 1 tap (the sample itself), 12 (four times oversampled) or 24 (twice).
float phase_peak(const float* x, std::size_t n, const float* coeff, const std::uint32_t* delay, std::size_t taps) {
  switch (taps) {
  case 1: return phase_peak_of<1>(x, n, coeff, delay);
  case 12: return phase_peak_of<12>(x, n, coeff, delay);
  case 24: return phase_peak_of<24>(x, n, coeff, delay);
  default: return phase_peak_any(x, n, coeff, delay, taps);
  }
}

} // namespace

TruePeakMeter::TruePeakMeter(std::uint32_t channels, std::uint32_t sample_rate) : channels_(channels), planes_(channels) {
  const int factor = sample_rate < 96000 ? 4 : sample_rate < 192000 ? 2 : 1;
  if (factor == 1) return;
  // A windowed sinc of 49 taps split into one sub-filter per phase; coefficients next to zero are left out.
  phases_.resize(static_cast<std::size_t>(factor));
  for (int j = 0; j < kTaps; ++j) {
    const double m = j - (kTaps - 1) / 2.0;
    double c = std::fabs(m) > 1e-6 ? std::sin(m * std::numbers::pi / factor) / (m * std::numbers::pi / factor) : 1.0;
    c *= 0.5 * (1 - std::cos(2 * std::numbers::pi * j / (kTaps - 1)));
    if (std::fabs(c) <= 1e-6) continue;
    Phase& p = phases_[static_cast<std::size_t>(j % factor)];
    p.coeff.push_back(static_cast<float>(c));
    p.delay.push_back(static_cast<std::uint32_t>(j / factor));
    history_ = std::max(history_, static_cast<std::uint32_t>(j / factor));
  }
  for (auto& plane : planes_) plane.assign(history_, 0.0f);
}

void TruePeakMeter::add(std::span<const float> interleaved) {
  if (channels_ == 0) return;
  const std::size_t frames = interleaved.size() / channels_;
  for (float s : interleaved) sample_peak_ = std::max(sample_peak_, std::fabs(s));
  if (phases_.empty() || frames == 0) return;
  for (std::uint32_t c = 0; c < channels_; ++c) {
    std::vector<float>& plane = planes_[c];
    plane.resize(history_ + frames);
    for (std::size_t k = 0; k < frames; ++k) plane[history_ + k] = interleaved[k * channels_ + c];
    const float* x = plane.data() + history_;
    for (const Phase& p : phases_)
      true_peak_ = std::max(true_peak_, phase_peak(x, frames, p.coeff.data(), p.delay.data(), p.coeff.size()));
    // The last samples are the next call's history.
    std::copy(plane.end() - history_, plane.end(), plane.begin());
  }
}

double TruePeakMeter::true_peak() const { return std::max(true_peak_, sample_peak_); }
double TruePeakMeter::sample_peak() const { return sample_peak_; }

void ChannelRms::add(std::span<const float> interleaved) {
  const std::size_t channels = sums_.size();
  if (channels == 0) return;
  const std::size_t frames = interleaved.size() / channels;
  for (std::size_t k = 0; k < frames; ++k)
    for (std::size_t c = 0; c < channels; ++c) {
      const double s = interleaved[k * channels + c];
      sums_[c] += s * s;
    }
  frames_ += frames;
}

std::optional<double> ChannelRms::highest_db() const {
  if (frames_ == 0) return std::nullopt;
  const double highest = *std::max_element(sums_.begin(), sums_.end());
  if (!(highest > 0)) return std::nullopt;
  return 10 * std::log10(highest / static_cast<double>(frames_));
}

double silence_threshold(double level, int integer_bits) {
  if (integer_bits <= 0) return static_cast<float>(level);
  const double full = std::ldexp(1.0, integer_bits - 1);
  return std::trunc(level * (full - 1)) / full;
}

SilenceDetector::SilenceDetector(std::uint32_t channels, std::uint32_t sample_rate, double threshold, double min_secs)
    : channels_(std::max<std::uint32_t>(channels, 1)), rate_(std::max<std::uint32_t>(sample_rate, 1)),
      threshold_(static_cast<float>(threshold)) {
  min_frames_ = static_cast<std::uint64_t>(std::llround(min_secs * rate_));
  notify_ = min_frames_ * channels_;
}

void SilenceDetector::add(std::span<const float> interleaved) {
  const std::size_t frames = interleaved.size() / channels_;
  const float* s = interleaved.data();
  for (std::size_t k = 0; k < frames; ++k) {
    const std::uint64_t frame = frames_ + k;
    for (std::uint32_t c = 0; c < channels_; ++c, ++s) {
      if (std::fabs(*s) < threshold_) {
        if (!start_ && ++silent_ >= notify_) {
          start_ = frame + 1 - std::min(frame + 1, min_frames_);
          if (!first_start_) first_start_ = static_cast<double>(*start_) / rate_;
        }
      } else {
        if (start_) last_end_ = static_cast<double>(frame) / rate_;
        silent_ = 0;
        start_.reset();
      }
    }
  }
  frames_ += frames;
}

void SilenceDetector::finish() {
  if (start_) last_end_ = static_cast<double>(frames_) / rate_;
  start_.reset();
  silent_ = 0;
}

HighBandMeter::HighBandMeter(std::uint32_t channels, std::uint32_t sample_rate)
    : state_(channels, {0.0, 0.0}), sums_(channels, 0.0) {
  constexpr double kCutoff = 17000;
  constexpr double kQ = 0.707;
  if (channels == 0 || sample_rate <= 2 * kCutoff) return;
  const double w0 = 2 * std::numbers::pi * kCutoff / sample_rate;
  const double alpha = std::sin(w0) / (2 * kQ);
  const double cw = std::cos(w0);
  const double a0 = 1 + alpha;
  c_ = {(1 + cw) / 2 / a0, -(1 + cw) / a0, (1 + cw) / 2 / a0, -2 * cw / a0, (1 - alpha) / a0};
  active_ = true;
}

void HighBandMeter::add(std::span<const float> interleaved) {
  if (!active_) return;
  const std::size_t channels = state_.size();
  const std::size_t frames = interleaved.size() / channels;
  const auto [b0, b1, b2, a1, a2] = c_;
  // Transposed direct form II, the channels side by side: each channel's chain waits on its own last output only.
  const float* x = interleaved.data();
  for (std::size_t k = 0; k < frames; ++k)
    for (std::size_t c = 0; c < channels; ++c, ++x) {
      auto& [s1, s2] = state_[c];
      const double in = *x;
      const double y = b0 * in + s1;
      s1 = b1 * in - a1 * y + s2;
      s2 = b2 * in - a2 * y;
      sums_[c] += y * y;
    }
  samples_ += frames * channels;
}

std::optional<double> HighBandMeter::rms_db() const {
  if (!active_ || samples_ == 0) return std::nullopt;
  double sum = 0;
  for (double s : sums_) sum += s;
  const double mean = sum / static_cast<double>(samples_);
  if (!(mean > 0)) return -std::numeric_limits<double>::infinity();
  return 10 * std::log10(mean);
}

} // namespace vornix
