#pragma once

// The user's session bus. Its address comes from the session (DBUS_SESSION_BUS_ADDRESS, else the user
// bus socket in XDG_RUNTIME_DIR); a bus is never started from here: GIO's own fallback runs dbus-launch
// and reads its output until every process holding that pipe has closed it, which a child started
// meanwhile by another thread (an ALSA pipe device, a helper program) can keep open for ever.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vornix/base/error.hpp"

using GDBusConnection = struct _GDBusConnection;
using GMainContext = struct _GMainContext;
using GMainLoop = struct _GMainLoop;

namespace vornix {

// How long a connection may take to answer before the caller goes on without it.
inline constexpr std::chrono::milliseconds kSessionBusBound{3000};
inline constexpr std::string_view kNoSessionBus = "sin bus de sesión";

using SessionEnv = std::function<std::optional<std::string>(std::string_view name)>;

// The address a session that publishes no bus gets: a path where no bus can listen. The toolkit (GTK's
// portals, WebKit, the accessibility bridge) asks GIO or libdbus for the session bus on the window's thread;
// without an address they run dbus-launch and wait on its output with no bound. With this one they fail at once.
inline constexpr std::string_view kNoSessionBusAddress = "unix:path=/dev/null";

// DBUS_SESSION_BUS_ADDRESS when set, not empty and not kNoSessionBusAddress; else
// "unix:path=<XDG_RUNTIME_DIR>/bus" when that is a socket; else nothing. `env` defaults to the process environment.
[[nodiscard]] std::optional<std::string> session_bus_address(const SessionEnv& env = {});

// When the session publishes no bus, sets DBUS_SESSION_BUS_ADDRESS to kNoSessionBusAddress for the rest of the
// process and the programs it starts; true when it did. It changes the environment: call it before any thread.
bool settle_session_bus_address();

// A new connection to `address` (empty: the session's) as a message-bus client, the bus's greeting
// answered. Fails with kNoSessionBus when there is no address, with "el bus de sesión no respondió en
// <bound> ms" when connecting and the greeting take longer than `bound` (the attempt is abandoned to GIO's
// own worker), or with GIO's error. Any thread; never iterates the caller's main context. The caller
// owns the returned reference.
[[nodiscard]] Result<GDBusConnection*> connect_session_bus(std::string address = {},
                                                           std::chrono::milliseconds bound = kSessionBusBound);

// Ends `loop`, run on `context` by a bus thread of its own, from any other thread. The quit goes through the
// context: a g_main_loop_quit that comes before the thread has reached g_main_loop_run is lost (the run marks
// the loop running again) and the join that follows waits for ever.
void quit_loop_from_outside(GMainLoop* loop, GMainContext* context);

} // namespace vornix
