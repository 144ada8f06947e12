#pragma once

// The loudness of one file: integrated loudness from FFmpeg's EBU R128 filter, the highest sample
// peak and RMS level its statistics filter reports, and the tempo and key the file's own tags declare.
// One decode serves the loudness and the levels; a pass that fails only leaves its fields absent.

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

struct LoudnessAnalysis {
  std::optional<double> integrated_lufs;
  std::optional<double> peak_linear; // 10^(peak_db / 20); present exactly when `levels` is
  std::optional<double> bpm;
  std::optional<std::string> musical_key;
  std::optional<SignalLevels> levels;

  friend bool operator==(const LoudnessAnalysis&, const LoudnessAnalysis&) = default;
};

// How ffmpeg's reports read. The last "I: <n> LUFS" of the report.
[[nodiscard]] std::optional<double> parse_integrated_lufs(std::string_view report);
// The highest "Peak level dB:" and the highest "RMS level dB:"; nothing unless both have a value.
[[nodiscard]] std::optional<SignalLevels> parse_signal_levels(std::string_view report);

// Blocks while the file decodes (up to kLoudnessLimit) and its tags are read. Never fails.
[[nodiscard]] LoudnessAnalysis measure_loudness(const std::filesystem::path& path);

} // namespace vornix
