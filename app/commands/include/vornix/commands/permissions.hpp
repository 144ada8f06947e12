#pragma once
// Which operations of the shell's command groups ("plugin:window|inner_size", "plugin:opener|open_url", …) the
// page may call, from which window and page, and with which scopes. The application's own commands (names without
// the "plugin:" prefix) are never checked here. Built once; read-only afterwards, so any thread may check.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/json.hpp"

namespace vornix {

struct CommandGrant {
  // Local: the calling page is one of the application's own pages; otherwise a remote page whose URL matches.
  bool local = true;
  std::string remote_url_pattern;
  std::vector<std::string> windows;   // glob patterns over window labels
  std::vector<std::string> webviews;  // glob patterns over web-view labels
  std::optional<std::uint64_t> scope_id;
};

struct ScopeLists {
  std::vector<json::Value> allow;
  std::vector<json::Value> deny;
};

struct PermissionLists {
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
  std::map<std::uint64_t, ScopeLists> command_scopes;
  std::map<std::string, ScopeLists, std::less<>> global_scopes;
  bool guard_application_commands = false;
};

// Where a call comes from.
struct CallSource {
  std::string_view window_label;
  std::string_view webview_label;
  bool local = true;        // served by the application itself (its own scheme, or the test bridge's pages)
  std::string_view url;     // the remote page's URL when not local
};

// The main window's capability. The shell group's program runner is not granted (the page never starts
// programs), and the opener's URL scope is limited to mailto:, http:// and https:// addresses.
[[nodiscard]] const PermissionLists& app_permission_lists();

// True for a name the application's dispatcher handles (no "plugin:" prefix): the lists are not consulted.
[[nodiscard]] bool is_application_command(std::string_view name);

// "Command {key} not allowed by ACL"
[[nodiscard]] std::string acl_refusal_text(std::string_view key);

// The grants that apply to a group call, or the refusal text. A key in the denied list is refused whatever the
// allowed list holds.
[[nodiscard]] std::expected<std::vector<CommandGrant>, std::string> check_group_call(const PermissionLists& lists,
                                                                                     std::string_view key,
                                                                                     const CallSource& source);

// Glob over labels and URLs: '*' any run of characters, '?' one character.
[[nodiscard]] bool glob_match(std::string_view pattern, std::string_view text);

// The opener's (and the shell group's open) URL scope: true when one allowed {"url": pattern} matches and no
// denied one does.
[[nodiscard]] bool opener_url_allowed(const PermissionLists& lists, std::string_view url);

// The shell group's program scope for "plugin:shell|execute": the program must be an allowed entry called with
// its sidecar flag. With the application's lists nothing passes.
[[nodiscard]] bool shell_program_allowed(const PermissionLists& lists, std::uint64_t scope_id, std::string_view program,
                                         bool sidecar);

}  // namespace vornix
