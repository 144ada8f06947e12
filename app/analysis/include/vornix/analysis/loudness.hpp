#pragma once

// The loudness of one file from one decode in this process: integrated loudness (EBU R128, as libebur128 has it), the
// true peak and the RMS level over every sample, and the tempo and key the file's own tags declare. A file read whole
// whose gate passed no block (silence, under 0.4 s, below -70 LUFS) has no loudness: the field is absent, never a
// floor.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vornix {

// How long the one decode of the loudness and level figures may take.
inline constexpr std::chrono::seconds kLoudnessLimit{3600};

struct SignalLevels {
  double peak_db = 0;
  double rms_db = 0;

  friend bool operator==(const SignalLevels&, const SignalLevels&) = default;
};

struct AudioPass;

struct LoudnessAnalysis {
  std::optional<double> integrated_lufs;
  std::optional<double> peak_linear; // the true peak, 10^(peak_db / 20); present exactly when `levels` is
  std::optional<double> bpm;
  std::optional<std::string> musical_key;
  std::optional<SignalLevels> levels;  // true peak and highest channel RMS, dBFS; absent for digital silence
  std::vector<double> loudness_blocks; // the gated 400 ms blocks the loudness came from (an album pools them)
  // The whole file was read: what is absent is the file's own (no loudness), not a pass that failed.
  bool measured = false;

  friend bool operator==(const LoudnessAnalysis&, const LoudnessAnalysis&) = default;
};

// How ffmpeg's reports read (the references the measurement is checked against). The last "I: <n> LUFS".
[[nodiscard]] std::optional<double> parse_integrated_lufs(std::string_view report);
// The highest "Peak level dB:" and the highest "RMS level dB:"; nothing unless both have a value.
[[nodiscard]] std::optional<SignalLevels> parse_signal_levels(std::string_view report);

// The figures of a pass that asked for the levels.
[[nodiscard]] LoudnessAnalysis loudness_of(const AudioPass& pass);

// Blocks while the file decodes (up to kLoudnessLimit). Never fails.
[[nodiscard]] LoudnessAnalysis measure_loudness(const std::filesystem::path& path);

} // namespace vornix
