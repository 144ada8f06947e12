#pragma once

// ffmpeg's work on a job's audio: the duration of a download, the library file the output plan asks
// for, the loudness pass and the embedded cover. Every input is a local file, so each "-i" is preceded
// by "-protocol_whitelist file": a crafted download cannot make ffmpeg open a network or device input.
// Blocks the job's thread; `stop` (the job's cancellation) ends the ffmpeg run with its group.

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "vornix/base/error.hpp"
#include "vornix/pipeline/output_plan.hpp"
#include "vornix/sidecar/sidecar.hpp"

namespace vornix {

// A finished download's duration probe gets ffmpeg's ordinary limit: a few seconds is what starting ffmpeg alone
// can take on a loaded machine, and failing then would throw the download away.
inline constexpr std::chrono::milliseconds kDurationProbeLimit = kFfmpegLimit;

// The duration ffmpeg reports ("Duration: HH:MM:SS.hh") from the file's header, which it reads without
// decoding the audio; nothing when the run fails, passes `limit` or prints none.
[[nodiscard]] std::optional<double> probe_duration_secs(const SidecarLookup& lookup, const std::filesystem::path& file,
                                                        std::stop_token stop = {},
                                                        std::chrono::milliseconds limit = kDurationProbeLimit);

// The seconds of a "Duration: HH:MM:SS.hh" line in ffmpeg's diagnostics (the first that parses).
[[nodiscard]] std::optional<double> parse_ffmpeg_duration(std::string_view diagnostics);

// Copies the audio stream into `output` (its extension picks the container): as is, then with
// regenerated timestamps and the first audio stream mapped, then re-encoded to AAC 256k. An attempt
// counts only when ffmpeg succeeds and leaves more than 1024 bytes. "ffmpeg extract audio: <stderr>".
[[nodiscard]] Status extract_audio_stream(const SidecarLookup& lookup, const std::filesystem::path& input,
                                          const std::filesystem::path& output, std::stop_token stop = {});

// Makes `output` from the download by the plan's mode and validates it against the plan's format.
// A failed encode leaves no output behind.
[[nodiscard]] Status convert_output_audio(const SidecarLookup& lookup, const AudioOutputPlan& plan,
                                          const std::filesystem::path& input, const std::filesystem::path& output,
                                          std::stop_token stop = {});

enum class LoudnessOutcome {
  normalized,          // loudnorm ran and its file replaced the output
  kept_for_replaygain, // the plan keeps the source stream: no pass, ReplayGain carries the loudness
  failed,              // ffmpeg refused the pass; the output is as it was
};
struct LoudnessPass {
  LoudnessOutcome outcome = LoudnessOutcome::failed;
  std::string detail; // the last line of ffmpeg's diagnostics when the pass failed
};
// The job's text for the outcome.
[[nodiscard]] std::string loudness_pass_message(const LoudnessPass& pass);

// The loudness pass (loudnorm I=-14, TP=-1.5, LRA=11) of the FLAC and Opus encodes, through
// "normalized.<ext>" in the work folder, at the rate the output already has. Errors: a path that is not UTF-8, the runner's own
// errors and a failed rename; a pass ffmpeg refuses is an outcome, not an error.
[[nodiscard]] Result<LoudnessPass> normalize_output_loudness(const SidecarLookup& lookup, const AudioOutputPlan& plan,
                                                             const std::filesystem::path& output,
                                                             const std::filesystem::path& work_folder, std::stop_token stop = {});

// Puts a JPEG or PNG image into the output's tags as its front cover (through TagLib, in place). Another
// image leaves the output as it was. A path that is not UTF-8 is an error, and so is a file that cannot
// take the picture ("portada: <why>"; the output is left as it was). `lookup`, `extension`,
// `work_folder` and `stop` are no longer used.
[[nodiscard]] Status embed_cover_art(const SidecarLookup& lookup, const std::filesystem::path& output,
                                     const std::filesystem::path& cover, std::string_view extension,
                                     const std::filesystem::path& work_folder, std::stop_token stop = {});

} // namespace vornix
