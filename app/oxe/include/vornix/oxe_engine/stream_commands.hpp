#pragma once

// Front-end commands that switch the LAN audio stream and report its status. They start no thread
// and never fail; the stream is the process-wide one unless a test hands its own.

#include <cstdint>
#include <optional>

#include "vornix/oxe_engine/stream_lan.hpp"

namespace vornix {

// `bufferMs`, when given, is cut to 50..200 ms; then the stream is switched on.
[[nodiscard]] StreamStatus start_oxe_stream_cmd(std::optional<std::uint32_t> buffer_ms,
                                                LanStream &stream = process_lan_stream());
// Switches the stream off and discards the samples that wait for a full block.
[[nodiscard]] StreamStatus stop_oxe_stream_cmd(LanStream &stream = process_lan_stream());
[[nodiscard]] StreamStatus get_oxe_stream_status_cmd(LanStream &stream = process_lan_stream());

} // namespace vornix
