#pragma once

// Meters that one decode of a track feeds with interleaved samples (1.0 = full scale), each over every sample it is
// given: the true peak (4x oversampled as ITU-R BS.1770 Annex 2 and libebur128 do), the sample peak and RMS of each
// channel, the silent spans (ffmpeg's silencedetect: every channel below the noise level at once for the minimum
// duration) and the RMS above 17 kHz. Pure; one thread at a time.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vornix {

// The highest |sample| of each channel after oversampling, and before it. An interpolated point is made only from the
// samples given so far (the first ones see silence before them), as libebur128 makes it; its figure is the higher of
// the two, as libebur128's true peak is.
class TruePeakMeter {
public:
  // Four times oversampled below 96 kHz, twice below 192 kHz, not at all from there.
  TruePeakMeter(std::uint32_t channels, std::uint32_t sample_rate);
  void add(std::span<const float> interleaved);
  [[nodiscard]] double true_peak() const;   // the highest channel's, linear
  [[nodiscard]] double sample_peak() const; // the highest |sample|, linear

private:
  struct Phase {
    std::vector<float> coeff;
    std::vector<std::uint32_t> delay;
  };
  std::uint32_t channels_;
  std::vector<Phase> phases_;
  std::uint32_t history_ = 0;              // samples each channel keeps from the last call
  std::vector<std::vector<float>> planes_; // per channel: the history, then the new samples
  float true_peak_ = 0;
  float sample_peak_ = 0;
};

// Sum of squares of each channel; the figure is the highest channel's RMS in dBFS.
class ChannelRms {
public:
  explicit ChannelRms(std::uint32_t channels) : sums_(channels, 0.0) {}
  void add(std::span<const float> interleaved);
  // Nothing before a sample, or when every sample was zero.
  [[nodiscard]] std::optional<double> highest_db() const;

private:
  std::vector<double> sums_;
  std::uint64_t frames_ = 0;
};

// Runs of silence as ffmpeg's silencedetect finds them with mono=0: one count of consecutive silent samples across
// the interleaved channels, a run reported once it lasts `min_secs`, starting where it began and ending at the first
// sound or at the end of the stream. Times in seconds from the first sample.
class SilenceDetector {
public:
  // `threshold`: a sample is silent below it in magnitude (ffmpeg compares in the decoded format, so an integer
  // format's threshold is the whole number of steps under the noise level).
  SilenceDetector(std::uint32_t channels, std::uint32_t sample_rate, double threshold, double min_secs);
  void add(std::span<const float> interleaved);
  void finish();
  [[nodiscard]] std::optional<double> first_start() const { return first_start_; }
  [[nodiscard]] std::optional<double> last_end() const { return last_end_; }

private:
  std::uint32_t channels_;
  double rate_;
  float threshold_;
  std::uint64_t notify_ = 0; // silent samples (all channels) that make a run
  std::uint64_t min_frames_ = 0;
  std::uint64_t silent_ = 0;
  std::optional<std::uint64_t> start_; // frame where the current run began, once reported
  std::uint64_t frames_ = 0;           // frames seen
  std::optional<double> first_start_;
  std::optional<double> last_end_;
};

// RMS over every channel of the signal above 17 kHz (a second-order Butterworth high-pass, as ffmpeg's highpass
// filter at its defaults). A rate whose upper band ends below 17 kHz has no figure.
class HighBandMeter {
public:
  HighBandMeter(std::uint32_t channels, std::uint32_t sample_rate);
  void add(std::span<const float> interleaved);
  [[nodiscard]] std::optional<double> rms_db() const;

private:
  bool active_ = false;
  std::array<double, 5> c_{}; // b0, b1, b2, a1, a2
  std::vector<std::array<double, 2>> state_;
  std::vector<double> sums_; // of squares, per channel
  std::uint64_t samples_ = 0;
};

// The threshold SilenceDetector takes for a decoded sample format of `bits` integer bits (0 for a float format):
// the noise level `level` (linear) as ffmpeg rounds it into that format, back on the 1.0 scale.
[[nodiscard]] double silence_threshold(double level, int integer_bits);

} // namespace vornix
