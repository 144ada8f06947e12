#include "vornix/analysis/signal_meters.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace vornix {
namespace {

constexpr int kTaps = 49;

// The largest |y| of one phase over `n` new samples: y[k] = sum over t of coeff[t] * x[k - delay[t]], where x[-1] and
// before are the history at the front of the plane. Blocks of outputs keep the sums in the first cache level, and
// every loop runs over adjacent samples, so the compiler makes it vector code.
[[gnu::noinline]] float phase_peak(const float* x, std::size_t n, const float* coeff, const std::uint32_t* delay,
                                   std::size_t taps) {
  constexpr std::size_t kBlock = 256;
  float acc[kBlock];
  float best = 0;
  for (std::size_t at = 0; at < n; at += kBlock) {
    const std::size_t m = std::min(kBlock, n - at);
    std::fill_n(acc, m, 0.0f);
    for (std::size_t t = 0; t < taps; ++t) {
      const float c = coeff[t];
      const float* in = x + at - delay[t];
      for (std::size_t k = 0; k < m; ++k) acc[k] += c * in[k];
    }
    for (std::size_t k = 0; k < m; ++k) best = std::max(best, std::fabs(acc[k]));
  }
  return best;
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
  const std::size_t n = interleaved.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t frame = frames_ + i / channels_;
    if (std::fabs(interleaved[i]) < threshold_) {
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
  frames_ += n / channels_;
}

void SilenceDetector::finish() {
  if (start_) last_end_ = static_cast<double>(frames_) / rate_;
  start_.reset();
  silent_ = 0;
}

HighBandMeter::HighBandMeter(std::uint32_t channels, std::uint32_t sample_rate) : state_(channels, {0.0, 0.0}) {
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
  for (std::size_t c = 0; c < channels; ++c) {
    // Transposed direct form II.
    double s1 = state_[c][0];
    double s2 = state_[c][1];
    double sum = 0;
    for (std::size_t k = 0; k < frames; ++k) {
      const double x = interleaved[k * channels + c];
      const double y = b0 * x + s1;
      s1 = b1 * x - a1 * y + s2;
      s2 = b2 * x - a2 * y;
      sum += y * y;
    }
    state_[c] = {s1, s2};
    sum_ += sum;
  }
  samples_ += frames * channels;
}

std::optional<double> HighBandMeter::rms_db() const {
  if (!active_ || samples_ == 0) return std::nullopt;
  const double mean = sum_ / static_cast<double>(samples_);
  if (!(mean > 0)) return -std::numeric_limits<double>::infinity();
  return 10 * std::log10(mean);
}

} // namespace vornix
