/*
 * Forwards each command to the given stream and returns the resulting status unchanged.
 */
#include "vornix/oxe_engine/stream_commands.hpp"

namespace vornix {

StreamStatus start_oxe_stream_cmd(std::optional<std::uint32_t> buffer_ms, LanStream &stream) {
  // buffer_ms is passed on uncut, even when empty.
  return stream.start(buffer_ms);
}

StreamStatus stop_oxe_stream_cmd(LanStream &stream) { return stream.stop(); }

StreamStatus get_oxe_stream_status_cmd(LanStream &stream) { return stream.status(); }

} // namespace vornix
