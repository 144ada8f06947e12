/*
 * Translates between the page's JSON messages and the window's own values, and sorts addresses by
 * where they may load. Both parsers check the shape before reading a field and return a failure
 * instead of throwing on malformed JSON. None of the functions keeps state, so they can be called
 * in any order.
 */
#include "page_protocol.hpp"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

namespace vornix::window {
namespace {

std::string lower_scheme(std::string_view uri) {
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos) return {};
  std::string scheme(uri.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return scheme;
}

} // namespace

Result<CommandCall> parse_command_message(std::string_view json) {
  // Refused unread: a page's message costs no more to take than the transports allow.
  if (json.size() > kMaxCommandMessageBytes) return fail(std::string(kCommandMessageTooLarge));
  const auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("mensaje de comando no válido");
  const auto cmd = doc.find("cmd");
  if (cmd == doc.end() || !cmd->is_string()) return fail("mensaje de comando sin nombre");
  CommandCall call{.name = cmd->get<std::string>(), .args_json = "{}", .bytes_payload = false};
  // bytes wins when both fields are present, and a null field counts as absent:
  // {"cmd":"a","bytes":null,"args":{"x":1}} yields args_json {"x":1} with bytes_payload false.
  if (const auto bytes = doc.find("bytes"); bytes != doc.end() && !bytes->is_null()) {
    call.args_json = bytes->dump();
    call.bytes_payload = true;
  } else if (const auto args = doc.find("args"); args != doc.end() && !args->is_null()) {
    call.args_json = args->dump();
  }
  return call;
}

Result<PageEmit> parse_emit_message(std::string_view json) {
  const auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("evento no válido");
  const auto event = doc.find("event");
  if (event == doc.end() || !event->is_string()) return fail("evento sin nombre");
  const auto payload = doc.find("payload");
  return PageEmit{.event = event->get<std::string>(),
                  .payload_json = payload == doc.end() ? std::string("null") : payload->dump()};
}

std::string event_script(std::string_view name, std::string_view payload_json) {
  // JSON is a JavaScript expression; the name goes in as a JSON string.
  return "window.__vornixEvent&&window.__vornixEvent(" + nlohmann::json(std::string(name)).dump() + "," +
         std::string(payload_json) + ");";
}

bool is_own_page(std::string_view uri) {
  return uri.starts_with(kAppStartUrl) || uri == kAppOrigin;
}

NavigationVerdict judge_navigation(std::string_view uri) {
  if (is_own_page(uri) || uri == "about:blank") return NavigationVerdict::Allow;
  const auto scheme = lower_scheme(uri);
  if (scheme == "http" || scheme == "https" || scheme == "mailto") return NavigationVerdict::OpenExternally;
  return NavigationVerdict::Refuse;
}

} // namespace vornix::window
