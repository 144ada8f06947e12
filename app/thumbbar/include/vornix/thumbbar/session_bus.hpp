#pragma once

// The desktop session's message bus, found without starting one. Asked for a session bus it cannot find,
// GIO runs "dbus-launch --autolaunch": that can block the caller for good and leaves a bus of its own
// behind, which no media key or tray host ever listens on.

#include <optional>
#include <string>
#include <string_view>

namespace vornix {

// Any thread. DBUS_SESSION_BUS_ADDRESS when set, else "unix:path=" and the user's bus socket
// $XDG_RUNTIME_DIR/bus when there is one; none otherwise.
[[nodiscard]] std::optional<std::string> session_bus_address();

// A path as a D-Bus address value: bytes outside [-0-9A-Za-z_/.\*] become %XX.
[[nodiscard]] std::string dbus_address_escape(std::string_view value);

} // namespace vornix
