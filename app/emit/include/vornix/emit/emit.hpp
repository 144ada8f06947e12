#pragma once

// Named events to the front-end.
//
// The desktop shell implements EventSink: it delivers an event to every window of the application
// and then to the back-end's own listeners of that name. Emission is best effort: every caller in
// the system drops the returned error and goes on; nothing is queued or retried. Any thread emits;
// the emitters keep no state and hold no lock of their own (the sink serialises as it needs).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"

namespace vornix {

// The application handle as the emitters see it.
class EventSink {
public:
  virtual ~EventSink() = default;
  // `payload` is compact JSON text. Any thread.
  [[nodiscard]] virtual Status deliver(std::string_view name, std::string_view payload) = 0;
};

inline constexpr std::string_view kBinEventName = "vornix-bin";
inline constexpr std::uint8_t kBinFrameFormat = 2;

// Binary frame kinds carried by "vornix-bin".
enum class BinKind : std::uint8_t { PlaybackDelta = 1, IngestProgress = 2, PlaybackStatus = 3 };

// Only letters and digits of any script and "-", "/", ":", "_"; an empty name is refused too.
[[nodiscard]] bool is_valid_event_name(std::string_view name);
// "illegal event name: <name>" when the name breaks the rule.
[[nodiscard]] Status check_event_name(std::string_view name);

// Checks the name and hands the already serialised payload to the sink.
[[nodiscard]] Status emit_json_text(EventSink &app, std::string_view name, std::string_view json_text);

[[nodiscard]] Status emit_app_event(EventSink &app, std::string_view name, const json::Value &payload);
[[nodiscard]] Status emit_app_event_owned(EventSink &app, std::string_view name, json::Value &&payload);
// The text as a JSON string.
[[nodiscard]] Status emit_text_event(EventSink &app, std::string_view name, std::string_view text);

// Any value with a json::Codec (records included), serialised compactly.
template <class T> [[nodiscard]] Status emit_json(EventSink &app, std::string_view name, const T &payload) {
  return emit_json_text(app, name, json::to_text(payload));
}

// The frame: the format byte 2, the kind byte, the payload.
[[nodiscard]] std::string bin_frame(std::uint8_t kind, std::span<const std::uint8_t> payload);
// Sends the frame's standard Base64 text under "vornix-bin"; an error is dropped.
void emit_bin_event(EventSink &app, std::uint8_t kind, std::span<const std::uint8_t> payload);

} // namespace vornix
