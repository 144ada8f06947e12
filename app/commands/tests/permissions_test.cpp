#include <gtest/gtest.h>

#include "vornix/commands/permissions.hpp"

namespace vornix {
namespace {

TEST(Permissions, GroupCallsFromTheMainWindowOnly) {
  const auto& lists = app_permission_lists();
  struct Case {
    std::string_view name;
    std::string_view key;
    CallSource source;
    bool allowed;
  };
  const CallSource main_local{.window_label = "main", .webview_label = "main"};
  const Case cases[] = {
      {"query from main", "plugin:window|inner_size", main_local, true},
      {"query from another window", "plugin:window|inner_size", {.window_label = "other", .webview_label = "other"}, false},
      {"remote page in main", "plugin:window|inner_size",
       {.window_label = "main", .webview_label = "main", .local = false, .url = "https://example.com/"}, false},
      {"destroy is granted", "plugin:window|destroy", main_local, true},
      {"set_title", "plugin:window|set_title", main_local, false},
      {"start_dragging", "plugin:window|start_dragging", main_local, false},
      {"zoom", "plugin:webview|set_webview_zoom", main_local, false},
      {"spawn", "plugin:shell|spawn", main_local, false},
      {"execute", "plugin:shell|execute", main_local, false},
      {"open_path", "plugin:opener|open_path", main_local, false},
      {"open_url", "plugin:opener|open_url", main_local, true},
      {"event listen", "plugin:event|listen", main_local, true},
      {"unknown group", "plugin:fs|read_file", main_local, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_group_call(lists, c.key, c.source);
    EXPECT_EQ(r.has_value(), c.allowed);
    if (!r) {
      EXPECT_EQ(r.error(), "Command " + std::string(c.key) + " not allowed by ACL");
    }
  }
  EXPECT_TRUE(is_application_command("oxe_play_track_cmd"));
  EXPECT_FALSE(is_application_command("plugin:window|inner_size"));
}

TEST(Permissions, OpenerAddressesAndNoProgramRunner) {
  const auto& lists = app_permission_lists();
  struct Case {
    std::string_view url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://vornix.example/ayuda", true}, {"http://localhost:8080/", true}, {"mailto:hola@example.com", true},
      {"tel:+34600000000", false},            {"file:///etc/passwd", false},    {"ftp://example.com/", false},
      {"javascript:alert(1)", false},         {"HTTPS://x", false},             {"https://x\n--flag", false},
      {"vornix://data/a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(opener_url_allowed(lists, c.url), c.allowed);
  }
  for (std::string_view program : {"binaries/yt-dlp", "binaries/ffmpeg", "binaries/fpcalc"}) {
    SCOPED_TRACE(program);
    EXPECT_FALSE(shell_program_allowed(lists, 1, program, true));
  }
}

TEST(Permissions, ScopesAndDenialsFollowTheLists) {
  PermissionLists lists;
  lists.allowed["plugin:shell|execute"] = {CommandGrant{.windows = {"ma?n"}, .scope_id = 1}};
  lists.command_scopes[1].allow.push_back(
      json::Value::object({{"args", true}, {"name", "binaries/yt-dlp"}, {"sidecar", true}}));
  EXPECT_TRUE(shell_program_allowed(lists, 1, "binaries/yt-dlp", true));
  EXPECT_FALSE(shell_program_allowed(lists, 1, "binaries/yt-dlp", false));
  EXPECT_FALSE(shell_program_allowed(lists, 1, "binaries/ffmpeg", true));
  EXPECT_TRUE(check_group_call(lists, "plugin:shell|execute", {.window_label = "main"}).has_value());
  lists.denied["plugin:shell|execute"] = {CommandGrant{.windows = {"*"}}};
  EXPECT_FALSE(check_group_call(lists, "plugin:shell|execute", {.window_label = "main"}).has_value());

  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_TRUE(glob_match("https://*", "https://a/b*c"));
  EXPECT_FALSE(glob_match("main", "mainx"));
  EXPECT_TRUE(glob_match("a*b*c", "aXbYbZc"));
}

}  // namespace
}  // namespace vornix
