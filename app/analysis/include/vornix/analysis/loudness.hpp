#pragma once

// The loudness of one file: integrated loudness from ffmpeg's EBU R128 filter, the highest sample
// peak and RMS level from its statistics filter, and the tempo and key the file's own tags declare.
// Three runs, one after another; each that fails only leaves its fields absent.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vornix {

struct SidecarLookup;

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

// The last "I: <n> LUFS" of the report.
[[nodiscard]] std::optional<double> parse_integrated_lufs(std::string_view report);
// The highest "Peak level dB:" and the highest "RMS level dB:"; nothing unless both have a value.
[[nodiscard]] std::optional<SignalLevels> parse_signal_levels(std::string_view report);

// Blocks while ffmpeg runs (up to 120 s, 3600 s and 4 s for the three runs). Never fails.
[[nodiscard]] LoudnessAnalysis measure_loudness(const SidecarLookup& lookup, const std::filesystem::path& path);

} // namespace vornix
