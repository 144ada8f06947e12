#pragma once

// One decode of a file's first audio stream, in this process, serving every analysis of the track: the integrated
// loudness (EBU R128, as libebur128 measures it), the true and sample peak and the RMS over every sample, the silent
// lead and tail, the level above 17 kHz, the Chromaprint words (as fpcalc computes them) and the facts of the stream
// and its tags, which the open gives without decoding. Only what the request asks for is measured; no program is run.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "vornix/analysis/chromaprint.hpp"

namespace vornix {

struct AudioPassRequest {
  bool levels = false;    // integrated loudness, peaks, RMS
  bool silence = false;   // silent spans: every channel below -40 dBFS for at least 0.35 s
  bool high_band = false; // RMS above 17 kHz
  // Chromaprint over the first this many seconds (fpcalc's -length); none: no fingerprint.
  std::optional<std::uint32_t> fingerprint_secs;

  friend bool operator==(const AudioPassRequest&, const AudioPassRequest&) = default;
};

// What the container and the stream declare, read at the open.
struct AudioStreamFacts {
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::uint32_t> channels;
  std::optional<std::uint32_t> bitrate_kbps; // as ffmpeg describes the stream; none for a lossless codec without one
  std::optional<std::string> musicbrainz_id; // a recording (track) id among the tags
  std::optional<double> bpm;                 // a tempo tag above 40 and below 250
  std::optional<std::string> musical_key;    // a key tag of at most 12 bytes

  friend bool operator==(const AudioStreamFacts&, const AudioStreamFacts&) = default;
};

struct AudioPass {
  bool opened = false;   // an audio stream was found and its decoder opened: `stream` holds its facts
  bool complete = false; // every packet was read within the limit (a damaged packet is skipped, as ffmpeg skips it)
  AudioStreamFacts stream;
  std::uint64_t frames = 0; // sample frames decoded
  double duration_secs = 0; // frames over the rate

  // Present only on a complete pass that asked for them.
  std::optional<double> integrated_lufs; // absent too when no 400 ms block passed the gate (silence, under 0.4 s)
  std::vector<double> loudness_blocks;   // the 400 ms blocks at or above -70 LUFS, as weighted mean squares
  std::optional<double> true_peak;       // linear, the highest channel's; 0 for digital silence
  std::optional<double> sample_peak;     // linear
  std::optional<double> rms_db;          // the highest channel's RMS over the whole file; absent for digital silence
  std::optional<double> first_silence_start;
  std::optional<double> last_silence_end;
  std::optional<double> high_band_rms_db; // -inf when nothing at all lies above 17 kHz; absent below 34 kHz
  std::optional<ChromaprintWords> fingerprint;
  // The digest of the stream the figures were measured from (as AudioStreamIdentity has it), on a complete pass.
  std::optional<std::uint64_t> audio_digest;
};

// How a pass shares the machine. It ends, cut short, when `stop` fires. While `one_core` answers true (a program the
// pass runs beside holds the other core), it measures on the calling thread alone; from the first answer false on, on
// a second thread too. Asked between pieces of the stream, from the calling thread.
struct AudioPassPace {
  std::stop_token stop;
  std::function<bool()> one_core;
};

// Blocks while the file decodes, up to `limit`. Never fails: a file that cannot be read gives a pass that is not
// opened; a decode cut short (by the limit or the stop) or a broken stream gives facts without figures. The
// measurements run on the calling thread and one more, so that a 2-core machine measures while it decodes.
[[nodiscard]] AudioPass run_audio_pass(const std::filesystem::path& path, const AudioPassRequest& request,
                                       std::chrono::milliseconds limit, AudioPassPace pace = {});

// A file's first audio stream read without decoding it: the facts its open gives, and a digest of what decides its
// samples (the codec's set-up, every packet and the trimming the container gives it). Equal digests decode to equal
// samples, whatever else the files hold (tags, pictures, another container).
struct AudioStreamIdentity {
  AudioStreamFacts stream;
  std::uint64_t digest = 0;
};

// Nothing when the file cannot be read whole within `limit`.
[[nodiscard]] std::optional<AudioStreamIdentity> read_audio_stream_identity(const std::filesystem::path& path,
                                                                            std::chrono::milliseconds limit);

} // namespace vornix
