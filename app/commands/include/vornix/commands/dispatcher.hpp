#pragma once
// The front-end's single way into the back-end: every command request is routed by its exact name through one
// fixed table. Transports (the web view's message handler, the loopback test bridge) call dispatch_command from
// one FIFO command thread of their own, never from the GTK main loop.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornix {

struct AppState;
class Application;

// The largest command message a transport reads (the window's and the test bridge's); a longer one is refused
// unread, so that no argument costs more than this to parse.
inline constexpr std::size_t kMaxCommandMessageBytes = 16 * 1024 * 1024;
// A list of bytes in the arguments spends at least two characters of the message on each ("7,").
inline constexpr std::size_t kMaxArgumentBytes = kMaxCommandMessageBytes / 2;

struct CommandCall {
  std::string name;
  // A JSON object with the command's camelCase argument keys ("" reads as an empty object).
  std::string args_json;
  // The request carried a raw byte payload instead of keyed arguments.
  bool bytes_payload = false;
  // Where the call comes from, for the shell groups' permission lists ("plugin:" names): the calling window's
  // label, and whether the page is one of the application's own. The defaults are a caller no list grants.
  std::string window_label;
  bool own_page = false;
};

// Called exactly once per dispatched command. ok=true: json is the result value (null for nothing);
// ok=false: json is the error value, a JSON string.
using CommandReply = std::function<void(bool ok, std::string json)>;

// Sync: on the calling (command) thread. Async: a task on the shared runtime. Network: a task on the network
// runtime, a small pool of its own, so that a host that never answers holds only other network calls, never the
// commands that read or write the library.
enum class CommandKind { Sync, Async, Network };

// How many network commands run at once; more wait their turn, and past kMaxNetworkCommands in flight a new one is
// refused with kNetworkBusyText.
inline constexpr std::size_t kNetworkWorkers = 4;
inline constexpr std::size_t kMaxNetworkCommands = 64;
inline constexpr std::string_view kNetworkBusyText = "demasiadas peticiones de red en curso; inténtalo de nuevo más tarde";

// The kind of a command in the table; nothing for a name that is not a command.
[[nodiscard]] std::optional<CommandKind> command_kind(std::string_view name);

// Runs a sync command on the calling thread (its reply is given before this returns true); moves an async one onto
// the process-wide runtime (an Asio thread pool, made on first use), a network one onto the network runtime, and
// returns true at once; returns false for an
// unknown name and then never calls reply (the transport rejects with command_not_found_text). A "plugin:" name
// that the permission lists do not grant to the call's source is answered "Command {} not allowed by ACL".
// `state` is null in a notice instance: commands that need it are refused with the missing-state text.
bool dispatch_command(std::shared_ptr<AppState> state, CommandCall call, CommandReply reply);

// "Command {} not found" with the name as sent, and the same as a JSON string value for a transport's rejection.
[[nodiscard]] std::string command_not_found_text(std::string_view name);
[[nodiscard]] std::string command_not_found_json(std::string_view name);

// The application handle whose event hub the commands emit through (profile-switch-phase, …) and whose launch mode
// get_app_launch_mode_cmd reports. Installed once by the entry point before any transport starts; until then
// commands emit nothing and get_app_launch_mode_cmd is refused with the missing-state text.
void set_command_application(std::shared_ptr<Application> app);

// How exit_app_cmd asks the event loop to end with code 0; the window (or the bridge without a window) installs
// it once. It returns false when the request cannot be delivered; the process then ends at once with code 0.
using ExitRequester = std::function<bool(int exit_code)>;
void set_exit_requester(ExitRequester requester);

// Waits until every async command started so far has answered (for shutdown and tests); the pool stays usable.
void wait_for_async_commands();
// The same within a bound: false when something still runs after it.
bool wait_for_async_commands(std::chrono::milliseconds bound);

// Runs a task of the back-end (not a command) on the same async runtime, without waiting for it; the task's
// exceptions are swallowed. wait_for_async_commands waits for these too.
void spawn_async_task(std::function<void()> task);
// The same on the network runtime, for a back-end task that talks to another host (a watched playlist's poll).
void spawn_network_task(std::function<void()> task);

// The exit, after the shutdown sequence and the transports: async commands, the application's kept threads,
// the audio engine, the desktop watchers and player, and the short detached tasks end and are waited for, `bound`
// in all. Returns what still runs then ("órdenes", "hilos", "ingesta", "precarga", "tareas", "motor de audio");
// when anything does, the process must end without destroying anything (std::_Exit).
[[nodiscard]] std::vector<std::string_view> stop_program_workers(Application& app, std::chrono::milliseconds bound);

// Registers the background workers that live above the shell (the playlist watcher) with the background
// group; the entry point calls it once before set-up.
void install_command_workers();

// The main window's focus or minimised state changed; the window closes (the optimizer's share).
void window_focus_changed(bool foreground, bool minimized);
void window_closing();

}  // namespace vornix
