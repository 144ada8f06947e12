#pragma once

// The silent lead and tail of a finished track, from ffmpeg's silencedetect (below -40 dB for at least
// 0.35 s): what playback may skip. Blocking (the post-ingest task).

#include <filesystem>
#include <stop_token>
#include <string_view>

#include "vornix/sidecar/sidecar.hpp"

namespace vornix {

struct SilenceTrims {
  double lead_secs = 0; // the first silence start when below 3.0 s, at most 2.5
  double tail_secs = 0; // duration minus the last silence end when below 4.0 s, at most 3.0, never below 0
};

// From ffmpeg's diagnostics: the "Duration:" line and the silence_start/silence_end lines.
[[nodiscard]] SilenceTrims silence_trims_from_diagnostics(std::string_view diagnostics);

// Runs the detection (the file as a local-only input, 120 s limit); zeros when the path is not UTF-8
// or ffmpeg fails, so stale trims are overwritten rather than kept.
[[nodiscard]] SilenceTrims measure_silence_trims(const SidecarLookup& lookup, const std::filesystem::path& file,
                                                 std::stop_token stop = {});

} // namespace vornix
