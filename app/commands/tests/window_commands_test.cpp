#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "vornix/commands/window_host.hpp"

namespace vornix {
namespace {
namespace fs = std::filesystem;

using testing::CommandFixture;
using testing::Reply;

// A call from the main window's own page, as the window sends the shell groups' operations.
Reply page_call(const std::shared_ptr<AppState>& state, std::string name, std::string args = "{}") {
  return testing::call(
      state, CommandCall{.name = std::move(name), .args_json = std::move(args), .window_label = "main", .own_page = true});
}

class RecordingHost final : public WindowHost {
public:
  std::optional<std::string> query(std::string_view operation) override {
    std::lock_guard lock(mutex);
    queried.emplace_back(operation);
    if (operation == "inner_size") return R"({"width":1280,"height":800})";
    if (operation == "is_focused") return "true";
    return std::nullopt;
  }
  bool open_uri(std::string_view uri) override {
    std::lock_guard lock(mutex);
    opened.emplace_back(uri);
    return true;
  }
  std::mutex mutex;
  std::vector<std::string> queried;
  std::vector<std::string> opened;
};

class WindowGroup : public CommandFixture {
protected:
  void SetUp() override {
    CommandFixture::SetUp();
    register_window_host(host);
  }
  void TearDown() override {
    register_window_host(nullptr);
    CommandFixture::TearDown();
  }
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
};

TEST_F(WindowGroup, QueriesAreAnsweredByTheWindowAndWhatItCannotAnswerSaysSo) {
  auto size = page_call(state, "plugin:window|inner_size");
  ASSERT_TRUE(size.answered);
  EXPECT_TRUE(size.ok) << size.json;
  EXPECT_EQ(size.json, R"({"width":1280,"height":800})");
  auto focused = page_call(state, "plugin:window|is_focused");
  EXPECT_TRUE(focused.ok);
  EXPECT_EQ(focused.json, "true");
  // The window has no answer for this one: honest, never "not found".
  auto monitor = page_call(state, "plugin:window|current_monitor");
  ASSERT_TRUE(monitor.answered);
  EXPECT_FALSE(monitor.ok);
  EXPECT_EQ(monitor.error(), "plugin:window|current_monitor no disponible en esta plataforma");
  auto theme = page_call(state, "plugin:window|theme");
  EXPECT_FALSE(theme.ok);
  EXPECT_EQ(theme.error(), "plugin:window|theme no disponible en esta plataforma");
  std::lock_guard lock(host->mutex);
  EXPECT_EQ(host->queried, (std::vector<std::string>{"inner_size", "is_focused", "theme"}));
}

TEST_F(WindowGroup, WithoutAWindowEveryGrantedOperationSaysItIsUnavailable) {
  register_window_host(nullptr);
  for (const std::string name : {"plugin:window|inner_size", "plugin:window|scale_factor", "plugin:window|title",
                                 "plugin:app|version", "plugin:tray|set_tooltip", "plugin:path|join"}) {
    SCOPED_TRACE(name);
    auto r = page_call(state, name, name.starts_with("plugin:opener") ? R"({"url":"https://example.org"})" : "{}");
    ASSERT_TRUE(r.handled);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error(), name + " no disponible en esta plataforma");
  }
  auto url = page_call(state, "plugin:opener|open_url", R"({"url":"https://example.org/"})");
  EXPECT_FALSE(url.ok);
  EXPECT_EQ(url.error(), "plugin:opener|open_url no disponible en esta plataforma");
}

TEST_F(WindowGroup, TheOpenerHandsOnlyTheScopesAddressesToTheDesktop) {
  struct Case {
    std::string_view name;
    std::string args;
    bool opened;
  };
  const Case cases[] = {
      {"https", R"({"url":"https://example.org/a?b=c"})", true},
      {"http", R"({"url":"http://example.org/"})", true},
      {"mail", R"({"url":"mailto:someone@example.org"})", true},
      {"local file", R"({"url":"file:///etc/passwd"})", false},
      {"script", R"j({"url":"javascript:alert(1)"})j", false},
      {"other scheme", R"({"url":"smb://host/share"})", false},
      {"scheme in another case", R"({"url":"HTTPS://example.org/"})", false},
      {"line break inside", R"({"url":"https://example.org/\n--x"})", false},
      {"a named program", R"({"url":"https://example.org/","with":"/bin/sh"})", false},
      {"no address", R"({})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = host->opened.size();
    auto r = page_call(state, "plugin:opener|open_url", c.args);
    ASSERT_TRUE(r.answered);
    EXPECT_EQ(r.ok, c.opened) << r.json;
    std::lock_guard lock(host->mutex);
    EXPECT_EQ(host->opened.size(), before + (c.opened ? 1 : 0));
  }
  std::lock_guard lock(host->mutex);
  EXPECT_EQ(host->opened.front(), "https://example.org/a?b=c");
}

TEST_F(WindowGroup, RevealOpensTheFolderOfAFileThePageMayViewAndNothingElse) {
  const auto folder = music_dir / "Un álbum";
  fs::create_directories(folder);
  const auto track = folder / "01 uno.flac";
  std::ofstream(track) << "x";
  const std::string reveal = R"({"paths":[)" + json::quote(track.string()) + "]}";
  // In the music folder, but neither in the library nor chosen by the user: not the page's to show.
  EXPECT_FALSE(page_call(state, "plugin:opener|reveal_item_in_dir", reveal).ok);
  (void)pick(track);
  auto shown = page_call(state, "plugin:opener|reveal_item_in_dir", reveal);
  ASSERT_TRUE(shown.answered);
  EXPECT_TRUE(shown.ok) << shown.json;
  {
    std::lock_guard lock(host->mutex);
    ASSERT_EQ(host->opened.size(), 1u);
    EXPECT_EQ(host->opened[0], "file://" + fs::weakly_canonical(music_dir).string() + "/Un%20%C3%A1lbum");
  }
  const auto outside = home.home() / "secreto.txt";
  std::ofstream(outside) << "x";
  for (const std::string& path :
       {outside.string(), std::string("/etc/passwd"), (music_dir / "no hay").string(), std::string("relativo/01.flac")}) {
    SCOPED_TRACE(path);
    auto r = page_call(state, "plugin:opener|reveal_item_in_dir", R"({"path":)" + json::quote(path) + "}");
    ASSERT_TRUE(r.answered);
    EXPECT_FALSE(r.ok);
  }
  std::lock_guard lock(host->mutex);
  EXPECT_EQ(host->opened.size(), 1u);
}

} // namespace
} // namespace vornix
