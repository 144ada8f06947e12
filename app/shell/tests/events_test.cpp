#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "vornix/emit/emit.hpp"
#include "vornix/shell/events.hpp"

namespace vornix {
namespace {

class RecordingTransport : public EventSink {
public:
  explicit RecordingTransport(std::vector<std::string>& log, std::string tag, bool fails = false)
      : log_(log), tag_(std::move(tag)), fails_(fails) {}
  Status deliver(std::string_view name, std::string_view payload) override {
    log_.push_back(tag_ + ":" + std::string(name) + "=" + std::string(payload));
    if (fails_) return fail(tag_ + " cerrado");
    return {};
  }

private:
  std::vector<std::string>& log_;
  std::string tag_;
  bool fails_;
};

TEST(ShellEvents, HubFansOutToTransportsThenListeners) {
  std::vector<std::string> log;
  EventHub hub;
  auto window = std::make_shared<RecordingTransport>(log, "window");
  auto bridge = std::make_shared<RecordingTransport>(log, "bridge");
  hub.add_sink(window);
  hub.add_sink(bridge);
  hub.add_sink(window); // once only
  hub.listeners().listen("tray-next", [&](std::string_view p) { log.push_back("backend:" + std::string(p)); });
  hub.listeners().listen("other", [&](std::string_view) { log.push_back("wrong listener"); });

  ASSERT_TRUE(emit_text_event(hub, "tray-next", "x"));
  EXPECT_EQ(log, (std::vector<std::string>{"window:tray-next=\"x\"", "bridge:tray-next=\"x\"", "backend:\"x\""}));

  log.clear();
  hub.remove_sink(window);
  ASSERT_TRUE(hub.deliver("tray-next", "null"));
  EXPECT_EQ(log, (std::vector<std::string>{"bridge:tray-next=null", "backend:null"}));
}

TEST(ShellEvents, FailingTransportDoesNotStopTheOthers) {
  std::vector<std::string> log;
  EventHub hub;
  hub.add_sink(std::make_shared<RecordingTransport>(log, "dead", true));
  hub.add_sink(std::make_shared<RecordingTransport>(log, "live"));
  int heard = 0;
  hub.listeners().listen("e", [&](std::string_view) { ++heard; });

  auto st = hub.deliver("e", "1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "dead cerrado");
  EXPECT_EQ(log.size(), 2u);
  EXPECT_EQ(heard, 1);
}

TEST(ShellEvents, PageEventsReachOnlyTheBackEnd) {
  std::vector<std::string> log;
  EventHub hub;
  hub.add_sink(std::make_shared<RecordingTransport>(log, "window"));
  std::vector<std::string> heard;
  auto id = hub.listeners().listen("vornix-thumbbar-state", [&](std::string_view p) { heard.emplace_back(p); });
  hub.listeners().listen("vornix-thumbbar-state", [](std::string_view) { throw std::runtime_error("falla"); });
  hub.listeners().listen("vornix-thumbbar-state", [&](std::string_view p) { heard.emplace_back(std::string(p) + "#2"); });

  hub.deliver_from_frontend("vornix-thumbbar-state", "{\"playing\":true}");
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(heard, (std::vector<std::string>{"{\"playing\":true}", "{\"playing\":true}#2"}));

  hub.listeners().unlisten(id);
  EXPECT_EQ(hub.listeners().count("vornix-thumbbar-state"), 2u);
}

TEST(ShellEvents, ListenerMayUnregisterItselfWhileRunning) {
  EventHub hub;
  FrontendEventListeners::ListenerId id = 0;
  int runs = 0;
  id = hub.listeners().listen("once", [&](std::string_view) {
    ++runs;
    hub.listeners().unlisten(id);
  });
  ASSERT_TRUE(hub.deliver("once", "null"));
  ASSERT_TRUE(hub.deliver("once", "null"));
  EXPECT_EQ(runs, 1);
}

} // namespace
} // namespace vornix
