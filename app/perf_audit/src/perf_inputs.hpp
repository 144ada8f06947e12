#pragma once

// Synthetic inputs of the QA programs: the engine status records the two encoder scenarios feed in,
// and the WAV header of the generated audio files.

#include <cstdint>
#include <string>

#include "vornix/oxe_engine/status.hpp"

namespace vornix {

// Status A: the playback delta's input (position set per repetition).
[[nodiscard]] OxeStatusReport delta_status();
// Status B: the binary hot path's input.
[[nodiscard]] OxeStatusReport hotpath_status();

// The 44-byte canonical header of a 16-bit PCM WAV file whose samples follow it.
[[nodiscard]] std::string pcm16_wav_header(std::uint16_t channels, std::uint32_t sample_rate, std::uint32_t data_bytes);
void append_u16(std::string& out, std::uint16_t v);

} // namespace vornix
