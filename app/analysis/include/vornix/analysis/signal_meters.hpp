#pragma once

// Meters that one decode of a track feeds with interleaved samples (1.0 = full scale), each over every sample it is
// given: the integrated loudness (ITU-R BS.1770-4 with EBU R128's gates, as libebur128 measures it), the true peak (4x
// oversampled as ITU-R BS.1770 Annex 2 and libebur128 do), the sample peak and RMS of each channel, the silent spans
// (ffmpeg's silencedetect: every channel below the noise level at once for the minimum duration) and the RMS above
// 17 kHz. Pure; one thread at a time.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vornix {

// A second-order filter section, normalised: b0, b1, b2, a1, a2.
using SectionCoeffs = std::array<double, 5>;

// The integrated loudness of a stream: each channel K-weighted (the standard's high shelf and high pass for the
// stream's rate), mean squares over 400 ms blocks that start every 100 ms, summed over the channels with libebur128's
// weights for their count (the surrounds +1.5 dB; the fourth of six and any past the sixth left out), then the blocks
// gated as `gated_loudness` gates them. An incomplete last block counts for nothing.
class LoudnessMeter {
public:
  LoudnessMeter(std::uint32_t channels, std::uint32_t sample_rate);
  void add(std::span<const float> interleaved);
  // LUFS; none when no block passed the gates (digital silence, a stream under 0.4 s).
  [[nodiscard]] std::optional<double> integrated_lufs() const;
  // The blocks at or above -70 LUFS, as weighted mean squares: what an album's loudness pools over its tracks.
  [[nodiscard]] std::vector<double> gated_blocks() const;

private:
  void close_segment();

  std::uint32_t channels_;
  std::uint32_t segment_frames_; // 100 ms, rounded as libebur128 rounds it
  std::array<SectionCoeffs, 2> sections_{};
  std::vector<double> state_;        // two per section and channel
  std::vector<double> weights_;      // per channel
  std::vector<double> segment_sums_; // per channel: squares of the current 100 ms
  std::uint32_t filled_ = 0;         // frames of the current 100 ms
  std::array<double, 4> recent_{};   // the last four 100 ms, weighted and summed over the channels
  std::uint64_t segments_ = 0;       // complete 100 ms seen
  std::vector<double> blocks_;       // mean square of each 400 ms block
};

// EBU R128's integrated loudness of blocks given as their weighted mean squares: the blocks at or above -70 LUFS, then
// those of them at or above their mean less 10 LU, their mean in LUFS (libebur128's sums, in its order). None when no
// block is left.
[[nodiscard]] std::optional<double> gated_loudness(std::span<const double> block_energies);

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
  std::array<SectionCoeffs, 1> section_{};
  std::vector<double> state_; // two per channel
  std::vector<double> sums_;  // of squares, per channel
  std::uint64_t samples_ = 0;
};

// The threshold SilenceDetector takes for a decoded sample format of `bits` integer bits (0 for a float format):
// the noise level `level` (linear) as ffmpeg rounds it into that format, back on the 1.0 scale.
[[nodiscard]] double silence_threshold(double level, int integer_bits);

} // namespace vornix
