#pragma once

// Two operations of the audio thread on its buffers and the status: stopping playback and recording
// an engine failure.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vornix/oxe/output.hpp"
#include "vornix/oxe_engine/buffer_decode_ahead.hpp"
#include "vornix/oxe_engine/status.hpp"

namespace vornix {

// One playback failure for the black box; the engine is always "oxe".
struct OxeFailureRecord {
  std::string message;
  std::optional<std::string> codec_error;
  std::optional<std::string> buffer_state; // buffer_state_label
  std::optional<std::string> code;         // "decoder_open", "alsa_sink_error", …
  std::optional<std::string> file_path;    // its file name is the record's track hint
};

// Appends a record to the playback black box (append_blackbox_entry of the health service).
using OxeBlackboxWriter = std::function<void(const OxeFailureRecord&)>;
// Installs the process-wide writer; none (records dropped) until the health service installs one.
void set_oxe_blackbox_writer(OxeBlackboxWriter writer);

// Unsupported-format refusals stay out of the black box: texts that begin "oxe_unsupported_format"
// or contain "Formato no soportado".
[[nodiscard]] bool is_unsupported_format_error(std::string_view message);

// Audio thread. Writes the record to the black box (unless it is an unsupported-format refusal) and
// stores the message as the status's last error. `writer` defaults to the process-wide one.
// Every failure that goes to the black box also counts in oxe_error_count.
void record_oxe_error(OxeStatusCell& status, const OxeFailureRecord& record, const OxeBlackboxWriter& writer = {});

// The engine's failures recorded since the process started (the page's heartbeat reports them).
[[nodiscard]] std::atomic<std::uint32_t>& oxe_error_count();

// Audio thread. Stops and drops the sink (its sound ends at once), releases the outgoing and the
// current buffer (each waits for its decode-ahead thread), then sets the status to stopped: active
// false, no current path, position 0, not crossfading, gain 0.
void stop_oxe_playback(std::optional<OutputSink>& sink, std::unique_ptr<DecodeAheadBuffer>& outgoing,
                       std::unique_ptr<DecodeAheadBuffer>& current, OxeStatusCell& status);

} // namespace vornix
