#pragma once

// The silent lead and tail of a finished track from its silent spans (below -40 dB for at least 0.35 s,
// as ffmpeg's silencedetect finds them): what playback may skip. Pure.

#include <optional>
#include <string_view>

namespace vornix {

struct SilenceTrims {
  double lead_secs = 0; // the first silence start when below 3.0 s, at most 2.5
  double tail_secs = 0; // duration minus the last silence end when below 4.0 s, at most 3.0, never below 0
};

// From the first silence's start, the last silence's end and the track's duration (seconds). A track
// with no spans measured gets zeros, so stale trims are overwritten rather than kept.
[[nodiscard]] SilenceTrims silence_trims_from_spans(std::optional<double> first_start, std::optional<double> last_end,
                                                    double duration_secs);

// From ffmpeg's diagnostics: the "Duration:" line and the silence_start/silence_end lines.
[[nodiscard]] SilenceTrims silence_trims_from_diagnostics(std::string_view diagnostics);

} // namespace vornix
