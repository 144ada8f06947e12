#pragma once
// The command table: one entry per front-end command whose handler exists, fixed at build time. A later
// subsystem adds its commands here, in its own src/cmd_*.cpp, and nowhere else.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vornix/base/json.hpp"
#include "vornix/commands/dispatcher.hpp"

namespace vornix {

class Invocation;

using CommandHandler = void (*)(Invocation&);

struct CommandEntry {
  std::string_view name;
  CommandKind kind;
  CommandHandler handler;
};

// The application's table.
[[nodiscard]] std::span<const CommandEntry> command_table();
// The names of the commands whose work grows with the library beyond a page's; every one is Async.
[[nodiscard]] std::span<const std::string_view> library_wide_commands();
// The plug-ins' commands ("plugin:<group>|<name>"), asked after the permission lists granted the call.
[[nodiscard]] std::span<const CommandEntry> plugin_command_table();

// Exact, whole-name lookup (length first, then the bytes); nothing for a name not in `table`.
[[nodiscard]] const CommandEntry* find_command(std::span<const CommandEntry> table, std::string_view name);

// dispatch_command over any table (the application's, or a test's).
bool dispatch_in(std::span<const CommandEntry> table, std::shared_ptr<AppState> state, CommandCall call,
                 CommandReply reply);

// The arguments `entry`'s handler declares, learnt by running it on the calling thread until it takes them: a record
// of no fields when it declares that it takes none (Invocation::no_args), nothing when it takes none without saying so,
// and then it has run whole. For tools that walk the table (the argument sweep, the page's command contract).
[[nodiscard]] std::optional<json::Shape> describe_command_args(const CommandEntry& entry, std::shared_ptr<AppState> state);

// Every command of `table` with the arguments its handler reads, as JSON: {"commands": [{"name", "async", "args"}]},
// each shape {"kind", "fields": [{"key", "required", "shape"}], "entry"}. Describing runs each handler that takes no
// arguments whole, so `state` is one made for it.
[[nodiscard]] std::string command_contract_json(std::span<const CommandEntry> table, const std::shared_ptr<AppState>& state);

}  // namespace vornix
