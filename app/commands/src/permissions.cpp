/*
 * Decides whether a call to a plug-in group's command may run, and which addresses and programs
 * such commands may reach. The built-in lists are made once and map keys such as
 * plugin:app|version to grants; check_group_call tests those grants against the calling window or
 * webview and returns the ones that apply. opener_url_allowed and shell_program_allowed check an
 * argument against allow and deny scopes, where deny wins. A key, scope or program that is not
 * listed is refused.
 */
#include "vornix/commands/permissions.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>

namespace vornix {
namespace {

struct GroupGrant {
  std::string_view group;
  std::vector<std::string_view> commands;
};

// The default sets of the nine built-in groups, the window group's destroy, and the plug-in groups' defaults.
std::vector<GroupGrant> granted_commands() {
  return {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "version", "shell_version"}},
      {"dialog", {"message", "open", "save"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      // execute (free programs and arguments) is deliberately absent.
      {"shell", {"open"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name",     "available_monitors", "current_monitor",  "cursor_position",
        "destroy",           "get_all_windows",    "inner_position",   "inner_size",
        "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
        "is_enabled",        "is_focused",         "is_fullscreen",    "is_maximizable",
        "is_maximized",      "is_minimizable",     "is_minimized",     "is_resizable",
        "is_visible",        "monitor_from_point", "outer_position",   "outer_size",
        "primary_monitor",   "scale_factor",       "scene_identifier", "theme",
        "title"}},
  };
}

// Fills allowed and global_scopes only. The grant names the window label main and no webview
// label, so a local call qualifies through its window.
PermissionLists build_lists() {
  PermissionLists lists;
  const CommandGrant main_window{.local = true, .windows = {"main"}};
  for (const auto& g : granted_commands()) {
    for (std::string_view c : g.commands) lists.allowed[fmt::format("plugin:{}|{}", g.group, c)] = {main_window};
  }
  ScopeLists opener;
  for (std::string_view pattern : {"mailto:*", "http://*", "https://*"})
    opener.allow.push_back(json::Value::object({{"url", json::Value(pattern)}}));
  // Copied, not moved, because the shell entry below still needs the list; that last use may move
  // it.
  lists.global_scopes.emplace("opener", opener);
  // The shell group's open goes through the same addresses as the opener.
  lists.global_scopes.emplace("shell", std::move(opener));
  return lists;
}

// Origin is settled before labels: a remote call from window main fails a local grant at once, and
// a remote grant must also match the URL. After that one matching label is enough, of the webview
// or of the window. An empty pattern list matches nothing.
bool grant_applies(const CommandGrant& g, const CallSource& source) {
  if (g.local != source.local) return false;
  if (!g.local && !glob_match(g.remote_url_pattern, source.url)) return false;
  auto matches = [](const std::vector<std::string>& patterns, std::string_view label) {
    return std::ranges::any_of(patterns, [&](const std::string& p) { return glob_match(p, label); });
  };
  return matches(g.webviews, source.webview_label) || matches(g.windows, source.window_label);
}

// The result points into v, so it must not outlive that value. A missing member and one that is
// not a string both give nullopt.
std::optional<std::string_view> string_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return std::string_view(m->text);
}

// An entry without a string under url matches no address.
bool url_in(const std::vector<json::Value>& entries, std::string_view url) {
  return std::ranges::any_of(entries, [&](const json::Value& e) {
    auto pattern = string_member(e, "url");
    return pattern && glob_match(*pattern, url);
  });
}

}  // namespace

const PermissionLists& app_permission_lists() {
  // Built on the first call, once even if threads race for it, and shared by reference afterwards.
  static const PermissionLists lists = build_lists();
  return lists;
}

bool is_application_command(std::string_view name) { return !name.starts_with("plugin:"); }

std::string acl_refusal_text(std::string_view key) { return fmt::format("Command {} not allowed by ACL", key); }

std::expected<std::vector<CommandGrant>, std::string> check_group_call(const PermissionLists& lists,
                                                                       std::string_view key, const CallSource& source) {
  // A denied key is refused before its grants are read, so no grant can override it. An unlisted
  // key such as plugin:shell|execute gets the same text as one whose grants do not fit the caller.
  if (lists.denied.contains(key)) return std::unexpected(acl_refusal_text(key));
  auto it = lists.allowed.find(key);
  if (it == lists.allowed.end()) return std::unexpected(acl_refusal_text(key));
  std::vector<CommandGrant> kept;
  for (const auto& g : it->second) {
    if (grant_applies(g, source)) kept.push_back(g);
  }
  if (kept.empty()) return std::unexpected(acl_refusal_text(key));
  return kept;
}

// The whole text must match, byte by byte and with case. For a*c against abcc, the star first
// takes nothing, then b, then bc, and the last c ends both strings.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point for the last '*'.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // A mismatch after a star goes back to the pattern just behind it and lets the star take one
      // more byte.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Pattern left over once the text is used up means no match, as with ab against a.
  return p == pattern.size();
}

// Without an opener scope nothing is allowed. The cast to unsigned char keeps bytes from 0x80 up,
// as in UTF-8 text, from counting as control characters where char is signed.
bool opener_url_allowed(const PermissionLists& lists, std::string_view url) {
  auto it = lists.global_scopes.find("opener");
  if (it == lists.global_scopes.end()) return false;
  // Control characters never belong to an address handed to the system's opener.
  if (std::ranges::any_of(url, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) return false;
  return url_in(it->second.allow, url) && !url_in(it->second.deny, url);
}

bool shell_program_allowed(const PermissionLists& lists, std::uint64_t scope_id, std::string_view program,
                           bool sidecar) {
  auto it = lists.command_scopes.find(scope_id);
  if (it == lists.command_scopes.end()) return false;
  auto entry_matches = [&](const json::Value& e) {
    auto name = string_member(e, "name");
    const json::Value* side = e.find("sidecar");
    // A missing or non-boolean sidecar member counts as false. Names are compared exactly, without
    // wildcards.
    const bool entry_sidecar = side != nullptr && side->kind == json::Value::Kind::Bool && side->boolean;
    return name && *name == program && entry_sidecar == sidecar;
  };
  return std::ranges::any_of(it->second.allow, entry_matches) && !std::ranges::any_of(it->second.deny, entry_matches);
}

}  // namespace vornix
