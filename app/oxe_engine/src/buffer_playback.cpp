/*
 * Handles the engine's failures and the end of playback. A failure is counted and passed to a
 * black-box writer, either the caller's or the one installed for the process, and its message ends
 * up in the status record.
 */
#include "vornix/oxe_engine/buffer_playback.hpp"

#include "vornix/base/guarded.hpp"

namespace vornix {

namespace {

Guarded<OxeBlackboxWriter>& blackbox_writer() {
  static Guarded<OxeBlackboxWriter> writer;
  return writer;
}

} // namespace

void set_oxe_blackbox_writer(OxeBlackboxWriter writer) {
  (void)blackbox_writer().with([&](OxeBlackboxWriter& w) { w = std::move(writer); });
}

// The code must open the message, while the Spanish phrase may stand anywhere: "open:
// oxe_unsupported_format" does not match.
bool is_unsupported_format_error(std::string_view message) {
  return message.starts_with("oxe_unsupported_format") || message.find("Formato no soportado") != std::string_view::npos;
}

std::atomic<std::uint32_t>& oxe_error_count() {
  static std::atomic<std::uint32_t> count{0};
  return count;
}

// An unsupported format only sets last_error; it is neither counted nor written. A `writer` that
// is given replaces the installed one.
void record_oxe_error(OxeStatusCell& status, const OxeFailureRecord& record, const OxeBlackboxWriter& writer) {
  if (!is_unsupported_format_error(record.message)) {
    oxe_error_count().fetch_add(1, std::memory_order_relaxed);
    if (writer) {
      writer(record);
    } else {
      // Copied out so that the writer runs without the lock.
      auto installed = blackbox_writer().with([](OxeBlackboxWriter& w) { return w; });
      if (installed && *installed) (*installed)(record);
    }
  }
  status.set_last_error(record.message);
}

// The sink stops before the buffers go, and destroying each buffer joins its preload thread.
// gain_in_force and the tags keep their values.
void stop_oxe_playback(std::optional<OutputSink>& sink, std::unique_ptr<DecodeAheadBuffer>& outgoing,
                       std::unique_ptr<DecodeAheadBuffer>& current, OxeStatusCell& status) {
  if (sink) {
    sink->stop();
    sink.reset();
  }
  outgoing.reset();
  current.reset();
  status.update([](OxeStatus& s) {
    s.active = false;
    s.current_path.reset();
    s.position_secs = 0.0;
    s.crossfading = false;
    s.gain_linear = 0.0f;
  });
}

} // namespace vornix
