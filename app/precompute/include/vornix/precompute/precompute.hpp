#pragma once

// Idle precomputation: a track's peak and RMS levels, its ReplayGain values and its audio-quality
// row, computed ahead of time; and the idle thread that picks one track per cycle when the machine is
// quiet (or asks the page for a cover palette with "vornix-precompute-idle"). The library lock is
// taken per database phase, never across the loudness measurement. A track that gives nothing, or
// whose file is gone, rests a day while the next one is served; TikTok tracks are never picked.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/time.hpp"
#include "vornix/library/precompute.hpp"

namespace vornix {

struct AppState;
struct Database;
class Application;
class EventSink;
struct MachineSnapshot;
struct LoudnessAnalysis;

inline constexpr std::string_view kPrecomputeIdleEvent = "vornix-precompute-idle";
inline constexpr int kQualityEngineVersion = 2;

// A measurement as the write-back takes it: the values, and the level pair when both levels were read.
[[nodiscard]] TrackAnalysis track_analysis_of(const LoudnessAnalysis& m);
[[nodiscard]] std::optional<LevelPair> level_pair_of(const LoudnessAnalysis& m);

// Seeds from ReplayGain tags or measures the file, then writes the values back. "Pista no
// encontrada" for an unknown id; a TikTok track is success with nothing written.
[[nodiscard]] Status ensure_track_audio_precompute(AppState& state, std::string_view track_id);

enum class PrecomputeNeed { Audio, Quality, Palette };
struct PrecomputePick {
  std::string track_id;
  PrecomputeNeed need = PrecomputeNeed::Audio;
};

// First match wins: a track without peak and RMS (no loudness first, then newest), a present,
// undamaged track whose quality row is missing or older than version 2, the newest without a palette.
// `resting` ids are passed over by the first two, `announced` ones by the palette; TikTok tracks by all.
[[nodiscard]] std::optional<PrecomputePick> pick_precompute_track(Database& db, const std::vector<std::string>& resting,
                                                                  const std::vector<std::string>& announced = {});

// Skipped while audio plays, the profile forbids it, CPU is above 55 % or under 1.5 GB is free; then
// only when minimised, in front, or at most 35 % CPU.
[[nodiscard]] bool precompute_allows(const MachineSnapshot& s, bool audio_playing);

class PrecomputeIdleWorker {
public:
  // One cycle past the budget check: the pick it served, if any.
  std::optional<PrecomputePick> cycle(AppState& state, EventSink& events, SysTime now);
  void run(std::weak_ptr<Application> app, std::stop_token stop);

private:
  std::map<std::string, SysTime> resting_until_;
  // Tracks whose palette was asked for in this run.
  std::vector<std::string> palette_announced_;
};

// Binds "precompute_idle" of the background group (started once per process).
void register_precompute_worker();

} // namespace vornix
