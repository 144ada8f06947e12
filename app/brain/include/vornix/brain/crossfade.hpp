#pragma once

// Crossfade levels: the linear RMS of a track's first five seconds (attack) and last five seconds
// (tail), measured by two ffmpeg astats runs, and the crossfade length chosen from them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vornix/base/time.hpp"

namespace vornix {

struct BrainDb;
struct AppState;
struct SidecarLookup;

struct CrossfadeLevels {
  double tail_rms = 0;
  double attack_rms = 0;
};

// The first numeric "RMS level dB:" of an astats report as a linear amplitude within 0..1; -inf
// lines never match.
[[nodiscard]] std::optional<double> parse_rms_level(std::string_view report);

// The two runs' argument lists (the path as a "file:" input limited to local files).
[[nodiscard]] std::vector<std::string> crossfade_attack_args(std::string_view path_text);
[[nodiscard]] std::vector<std::string> crossfade_tail_args(std::string_view path_text);

// The attack run first; without an attack level the tail is not measured. Nothing for a path that
// is not UTF-8, a run that cannot start or over its 120 s limit, or a report without a level.
[[nodiscard]] std::optional<CrossfadeLevels> analyze_track_crossfade(const SidecarLookup& lookup,
                                                                     const std::filesystem::path& file,
                                                                     std::stop_token stop = {});

inline constexpr std::uint32_t kCrossfadeMinMs = 800;
inline constexpr std::uint32_t kCrossfadeMaxMs = 6000;

// Rule 1: stored attack, tail < 0.15, attack > 0.35 → 800; 2: tail > 0.25, attack < 0.35 → 6000;
// 3: both > 0.2 → 3500; else the fallback held within 800..6000. A missing level counts 0.3.
[[nodiscard]] std::uint32_t crossfade_duration_ms(std::optional<float> tail, std::optional<float> attack,
                                                  std::uint32_t fallback_ms);

// Tracks whose analysis gave nothing rest for a day, so the next in the queue is measured meanwhile.
class CrossfadeRest {
public:
  static constexpr std::chrono::hours kRest{24};
  void rest(const std::string& track_id, SysTime now) { until_[track_id] = now + kRest; }
  // The ids still resting at `now` (expired ones are forgotten).
  [[nodiscard]] std::vector<std::string> resting(SysTime now);

private:
  std::map<std::string, SysTime> until_;
};

// One step of the idle worker: the highest-priority queued track without a row (resting ones
// skipped), looked up under a short library hold, measured without it, stored in `brain`.
// True when a row was written.
bool run_crossfade_step(BrainDb& brain, AppState& state, const SidecarLookup& lookup, CrossfadeRest& rest, SysTime now,
                        std::stop_token stop = {});

} // namespace vornix
