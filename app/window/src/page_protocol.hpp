#pragma once

// The window's side of the page protocol, as pure functions: what the page posts, what the window
// runs in the page, and where the page may navigate.

#include <string>
#include <string_view>

#include "vornix/base/error.hpp"
#include "vornix/commands/dispatcher.hpp"

namespace vornix::window {

inline constexpr std::string_view kAppScheme = "vornix-app";
inline constexpr std::string_view kAppOrigin = "vornix-app://app";
inline constexpr std::string_view kAppStartUrl = "vornix-app://app/";
inline constexpr std::string_view kCommandHandler = "vornix";
inline constexpr std::string_view kEmitHandler = "vornixEmit";

inline constexpr std::string_view kCommandMessageTooLarge = "mensaje de comando demasiado grande";

// {"cmd": NAME, "args": {...}} (args absent or null: no arguments; a raw byte payload is
// {"cmd": NAME, "bytes": [...]}). A message longer than kMaxCommandMessageBytes is refused unread.
[[nodiscard]] Result<CommandCall> parse_command_message(std::string_view json);

struct PageEmit {
  std::string event;
  std::string payload_json; // "null" when absent
};
// {"event": NAME, "payload": VALUE}
[[nodiscard]] Result<PageEmit> parse_emit_message(std::string_view json);

// The script that hands an event to the page's client; `payload_json` must be valid JSON.
[[nodiscard]] std::string event_script(std::string_view name, std::string_view payload_json);

// Whether a URI is one of the application's own pages ("vornix-app://app/…").
[[nodiscard]] bool is_own_page(std::string_view uri);

enum class NavigationVerdict { Allow, OpenExternally, Refuse };
// Own pages and about:blank load in the view; http, https and mailto addresses go to the system's
// handler instead; everything else is refused.
[[nodiscard]] NavigationVerdict judge_navigation(std::string_view uri);

} // namespace vornix::window
