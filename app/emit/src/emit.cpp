#include "vornix/emit/emit.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "vornix/base/ids.hpp"

namespace vornix {

namespace {

bool is_alphanumeric(UChar32 c) {
  if (u_isUAlphabetic(c)) return true;
  switch (u_charType(c)) {
  case U_DECIMAL_DIGIT_NUMBER:
  case U_LETTER_NUMBER:
  case U_OTHER_NUMBER:
    return true;
  default:
    return false;
  }
}

} // namespace

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  const auto *s = reinterpret_cast<const std::uint8_t *>(name.data());
  const auto length = static_cast<std::int32_t>(name.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
    if (c == '-' || c == '/' || c == ':' || c == '_') continue;
    if (!is_alphanumeric(c)) return false;
  }
  return true;
}

Status check_event_name(std::string_view name) {
  if (!is_valid_event_name(name)) return fail(fmt::format("illegal event name: {}", name));
  return {};
}

Status emit_json_text(EventSink &app, std::string_view name, std::string_view json_text) {
  TRY(check_event_name(name));
  return app.deliver(name, json_text);
}

Status emit_app_event(EventSink &app, std::string_view name, const json::Value &payload) { return emit_json(app, name, payload); }

Status emit_app_event_owned(EventSink &app, std::string_view name, json::Value &&payload) {
  json::Value owned = std::move(payload);
  return emit_json(app, name, owned);
}

Status emit_text_event(EventSink &app, std::string_view name, std::string_view text) {
  return emit_json_text(app, name, json::quote(text));
}

std::string bin_frame(std::uint8_t kind, std::span<const std::uint8_t> payload) {
  std::string frame;
  frame.reserve(payload.size() + 2);
  frame += static_cast<char>(kBinFrameFormat);
  frame += static_cast<char>(kind);
  frame.append(reinterpret_cast<const char *>(payload.data()), payload.size());
  return frame;
}

void emit_bin_event(EventSink &app, std::uint8_t kind, std::span<const std::uint8_t> payload) {
  (void)emit_text_event(app, kBinEventName, base64_encode(bin_frame(kind, payload)));
}

} // namespace vornix
