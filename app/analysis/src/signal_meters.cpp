#include "vornix/analysis/signal_meters.hpp"

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <utility>

namespace vornix {
namespace {

// A filter ringing out into digital silence leaves denormal states, each of which costs x86 a hundred times a normal
// operand; they are flushed to zero while a meter filters, as libebur128 flushes them.
class FlushDenormals {
public:
#if defined(__SSE2__)
  FlushDenormals() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | _MM_FLUSH_ZERO_ON); }
  ~FlushDenormals() { _mm_setcsr(saved_); }

private:
  unsigned saved_;
#endif
};

// Two channels' values side by side in one register (GCC's vector types), or one channel's alone.
using Pair = double __attribute__((vector_size(16)));
template <class V>
constexpr std::size_t kLanesOf = sizeof(V) / sizeof(double);

template <class V>
V load_lanes(const float* x) {
  if constexpr (kLanesOf<V> == 1) return static_cast<double>(x[0]);
  else return V{x[0], x[1]};
}

// `frames` frames of the adjacent channels a `V` holds (the first at `x`, a frame `stride` floats on) through a cascade
// of sections in transposed direct form II; their squared outputs are added to `sums`. `state` holds the group's
// states, per section the first then the second, each as its lanes. The channels' recursions are independent, so
// they run side by side in one register.
template <class V, std::size_t Sections>
void filter_squares(const float* x, std::size_t frames, std::size_t stride, const std::array<SectionCoeffs, Sections>& c,
                    double* state, double* sums) {
  constexpr std::size_t kLanes = kLanesOf<V>;
  V s1[Sections], s2[Sections], acc{};
  for (std::size_t i = 0; i < Sections; ++i) {
    std::memcpy(&s1[i], state + (2 * i) * kLanes, sizeof(V));
    std::memcpy(&s2[i], state + (2 * i + 1) * kLanes, sizeof(V));
  }
  for (std::size_t k = 0; k < frames; ++k, x += stride) {
    V v = load_lanes<V>(x);
    for (std::size_t i = 0; i < Sections; ++i) {
      const auto& [b0, b1, b2, a1, a2] = c[i];
      const V y = b0 * v + s1[i];
      s1[i] = b1 * v - a1 * y + s2[i];
      s2[i] = b2 * v - a2 * y;
      v = y;
    }
    acc += v * v;
  }
  double total[kLanes];
  std::memcpy(total, &acc, sizeof(V));
  for (std::size_t w = 0; w < kLanes; ++w) sums[w] += total[w];
  for (std::size_t i = 0; i < Sections; ++i) {
    std::memcpy(state + (2 * i) * kLanes, &s1[i], sizeof(V));
    std::memcpy(state + (2 * i + 1) * kLanes, &s2[i], sizeof(V));
  }
}

// Every channel of an interleaved piece through the sections, two at a time; `state` holds two values per section
// and channel.
template <std::size_t Sections>
void filter_channels(std::span<const float> interleaved, std::size_t channels, const std::array<SectionCoeffs, Sections>& c,
                     std::vector<double>& state, std::vector<double>& sums) {
  const std::size_t frames = interleaved.size() / channels;
  std::size_t ch = 0;
  for (; ch + 2 <= channels; ch += 2)
    filter_squares<Pair>(interleaved.data() + ch, frames, channels, c, state.data() + ch * Sections * 2, sums.data() + ch);
  if (ch < channels)
    filter_squares<double>(interleaved.data() + ch, frames, channels, c, state.data() + ch * Sections * 2, sums.data() + ch);
}

// libebur128's channel weights for a stream of `channels` channels in their usual order.
std::vector<double> loudness_weights(std::uint32_t channels) {
  constexpr double kSurround = 1.41;
  if (channels == 4) return {1, 1, kSurround, kSurround};
  if (channels == 5) return {1, 1, 1, kSurround, kSurround};
  std::vector<double> w(channels, 0.0);
  constexpr std::array<double, 6> kUsual = {1, 1, 1, 0, kSurround, kSurround}; // L R C LFE Ls Rs
  for (std::size_t c = 0; c < std::min<std::size_t>(channels, kUsual.size()); ++c) w[c] = kUsual[c];
  return w;
}

// The K-weighting of BS.1770 at `rate`: libebur128's high shelf and high pass, made from the same analogue prototypes.
std::array<SectionCoeffs, 2> k_weighting(double rate) {
  double f0 = 1681.974450955533;
  const double gain_db = 3.999843853973347;
  double q = 0.7071752369554196;
  double k = std::tan(std::numbers::pi * f0 / rate);
  const double vh = std::pow(10.0, gain_db / 20.0);
  const double vb = std::pow(vh, 0.4996667741545416);
  const double a0 = 1.0 + k / q + k * k;
  const SectionCoeffs shelf = {(vh + vb * k / q + k * k) / a0, 2.0 * (k * k - vh) / a0, (vh - vb * k / q + k * k) / a0,
                               2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
  f0 = 38.13547087602444;
  q = 0.5003270373238773;
  k = std::tan(std::numbers::pi * f0 / rate);
  const SectionCoeffs high_pass = {1.0, -2.0, 1.0, 2.0 * (k * k - 1.0) / (1.0 + k / q + k * k),
                                   (1.0 - k / q + k * k) / (1.0 + k / q + k * k)};
  return {shelf, high_pass};
}

constexpr int kTaps = 49;

// The loops below keep eight outputs in eight lanes, which the compiler makes vector code; where the processor has
// AVX2 the same lanes fill one wider register, with the same sums in the same order, so the figures do not change.
// The largest |x| of `n` samples.
[[gnu::target_clones("avx2", "default")]] float magnitude_peak(const float* x, std::size_t n) {
  constexpr std::size_t kLanes = 8;
  float top[kLanes] = {};
  std::size_t k = 0;
  for (; k + kLanes <= n; k += kLanes)
    for (std::size_t l = 0; l < kLanes; ++l) {
      const float v = std::fabs(x[k + l]);
      top[l] = top[l] < v ? v : top[l];
    }
  for (; k < n; ++k) top[0] = std::max(top[0], std::fabs(x[k]));
  return *std::max_element(top, top + kLanes);
}

// The largest |y| of one phase over `n` new samples: y[k] = sum over t of coeff[t] * x[k - delay[t]], where x[-1] and
// before are the history at the front of the plane. With the number of taps fixed, eight outputs at a time are summed
// in registers.
template <std::size_t Taps>
[[gnu::noinline, gnu::target_clones("avx2", "default")]] float phase_peak_of(const float* x, std::size_t n, const float* coeff,
                                                                             const std::uint32_t* delay) {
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

// The windowed sinc gives a phase 12 taps (four times oversampled) or 24 (twice).
float phase_peak(const float* x, std::size_t n, const float* coeff, const std::uint32_t* delay, std::size_t taps) {
  switch (taps) {
  case 12: return phase_peak_of<12>(x, n, coeff, delay);
  case 24: return phase_peak_of<24>(x, n, coeff, delay);
  default: return phase_peak_any(x, n, coeff, delay, taps);
  }
}

} // namespace

LoudnessMeter::LoudnessMeter(std::uint32_t channels, std::uint32_t sample_rate)
    : channels_(channels), segment_frames_((sample_rate + 5) / 10), state_(channels * 4, 0.0),
      weights_(loudness_weights(channels)), segment_sums_(channels, 0.0) {
  if (sample_rate > 0) sections_ = k_weighting(sample_rate);
}

void LoudnessMeter::add(std::span<const float> interleaved) {
  if (channels_ == 0 || segment_frames_ == 0) return;
  const FlushDenormals flush;
  std::size_t frames = interleaved.size() / channels_;
  const float* at = interleaved.data();
  while (frames > 0) {
    const std::size_t run = std::min<std::size_t>(frames, segment_frames_ - filled_);
    filter_channels(std::span<const float>(at, run * channels_), channels_, sections_, state_, segment_sums_);
    at += run * channels_;
    frames -= run;
    filled_ += static_cast<std::uint32_t>(run);
    if (filled_ == segment_frames_) close_segment();
  }
}

void LoudnessMeter::close_segment() {
  double weighted = 0;
  for (std::size_t c = 0; c < channels_; ++c) {
    weighted += weights_[c] * std::exchange(segment_sums_[c], 0.0);
  }
  recent_[segments_ % recent_.size()] = weighted;
  ++segments_;
  filled_ = 0;
  if (segments_ >= recent_.size())
    blocks_.push_back((recent_[0] + recent_[1] + recent_[2] + recent_[3]) / (4.0 * segment_frames_));
}

std::optional<double> LoudnessMeter::integrated_lufs() const { return gated_loudness(blocks_); }

std::vector<double> LoudnessMeter::gated_blocks() const {
  const double absolute = std::pow(10.0, (-70.0 + 0.691) / 10.0);
  std::vector<double> out;
  for (double z : blocks_)
    if (z >= absolute) out.push_back(z);
  return out;
}

std::optional<double> gated_loudness(std::span<const double> block_energies) {
  const double absolute = std::pow(10.0, (-70.0 + 0.691) / 10.0);
  double sum = 0;
  std::size_t count = 0;
  for (double z : block_energies)
    if (z >= absolute) {
      sum += z;
      ++count;
    }
  if (count == 0) return std::nullopt;
  const double relative = sum / static_cast<double>(count) * std::pow(10.0, -10.0 / 10.0);
  double gated = 0;
  std::size_t passed = 0;
  for (double z : block_energies)
    if (z >= absolute && z >= relative) {
      gated += z;
      ++passed;
    }
  if (passed == 0) return std::nullopt;
  return 10 * (std::log(gated / static_cast<double>(passed)) / std::log(10.0)) - 0.691;
}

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
  // The phase of the samples themselves (the sinc's centre alone, 1.0) reads the sample peak, which the figure has.
  std::erase_if(phases_, [](const Phase& p) { return p.coeff.size() == 1 && p.coeff[0] == 1.0f; });
  for (auto& plane : planes_) plane.assign(history_, 0.0f);
}

void TruePeakMeter::add(std::span<const float> interleaved) {
  if (channels_ == 0) return;
  const std::size_t frames = interleaved.size() / channels_;
  sample_peak_ = std::max(sample_peak_, magnitude_peak(interleaved.data(), interleaved.size()));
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
  // Four sums per channel, so that no addition waits on the one before.
  for (std::size_t c = 0; c < channels; ++c) {
    const float* x = interleaved.data() + c;
    double part[4] = {};
    std::size_t k = 0;
    for (; k + 4 <= frames; k += 4, x += 4 * channels)
      for (std::size_t j = 0; j < 4; ++j) {
        const double s = x[j * channels];
        part[j] += s * s;
      }
    for (; k < frames; ++k, x += channels) part[0] += static_cast<double>(*x) * *x;
    sums_[c] += (part[0] + part[1]) + (part[2] + part[3]);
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
  notify_ = std::max<std::uint64_t>(min_frames_ * channels_, 1); // the first quiet sample when no length is asked
}

void SilenceDetector::add(std::span<const float> interleaved) {
  const std::size_t n = interleaved.size() - interleaved.size() % channels_;
  const float* s = interleaved.data();
  std::size_t i = 0;
  while (i < n) {
    if (!start_) {
      // Quiet samples counted until they make a run; a sound starts the count again.
      std::uint64_t silent = silent_;
      for (; i < n && silent < notify_; ++i) silent = std::fabs(s[i]) < threshold_ ? silent + 1 : 0;
      silent_ = silent;
      if (silent < notify_) break;
      const std::uint64_t frame = frames_ + (i - 1) / channels_;
      start_ = frame + 1 - std::min(frame + 1, min_frames_);
      if (!first_start_) first_start_ = static_cast<double>(*start_) / rate_;
    } else {
      // A reported run lasts until the first sound.
      while (i < n && std::fabs(s[i]) < threshold_) ++i;
      if (i == n) break;
      last_end_ = static_cast<double>(frames_ + i / channels_) / rate_;
      silent_ = 0;
      start_.reset();
      ++i;
    }
  }
  frames_ += n / channels_;
}

void SilenceDetector::finish() {
  if (start_) last_end_ = static_cast<double>(frames_) / rate_;
  start_.reset();
  silent_ = 0;
}

HighBandMeter::HighBandMeter(std::uint32_t channels, std::uint32_t sample_rate)
    : state_(channels * 2, 0.0), sums_(channels, 0.0) {
  constexpr double kCutoff = 17000;
  constexpr double kQ = 0.707;
  if (channels == 0 || sample_rate <= 2 * kCutoff) return;
  const double w0 = 2 * std::numbers::pi * kCutoff / sample_rate;
  const double alpha = std::sin(w0) / (2 * kQ);
  const double cw = std::cos(w0);
  const double a0 = 1 + alpha;
  section_[0] = {(1 + cw) / 2 / a0, -(1 + cw) / a0, (1 + cw) / 2 / a0, -2 * cw / a0, (1 - alpha) / a0};
  active_ = true;
}

void HighBandMeter::add(std::span<const float> interleaved) {
  if (!active_) return;
  const std::size_t channels = sums_.size();
  const FlushDenormals flush;
  filter_channels(interleaved.first(interleaved.size() - interleaved.size() % channels), channels, section_, state_, sums_);
  samples_ += interleaved.size() - interleaved.size() % channels;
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
