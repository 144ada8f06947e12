#include "vornix/base/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vornix {
namespace {

using namespace std::chrono_literals;

// A worker that ignores its stop token until the test lets it go, and says when it has ended. What it uses is
// its own: it may end after the test has let go of it.
struct StuckWorker {
  struct Shared {
    std::promise<void> release;
    std::promise<void> ended;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::future<void> has_ended = shared->ended.get_future();

  std::jthread start() {
    return std::jthread([shared = shared, released = shared->release.get_future()](std::stop_token) mutable {
      released.wait();
      shared->ended.set_value();
    });
  }
};

TEST(StopAndJoinWithin, ThreadsThatHonourTheirStopAreJoined) {
  std::atomic<int> ended{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&ended](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::yield();
      ++ended;
    });
  }
  EXPECT_TRUE(stop_and_join_within(std::move(threads), 60s));
  EXPECT_EQ(ended.load(), 3);
}

// The exit must not wait for ever on a worker stuck in a library call: it is told, and the worker is left to end
// on its own.
TEST(StopAndJoinWithin, AStuckThreadIsReportedAfterTheBound) {
  StuckWorker stuck;
  std::vector<std::jthread> threads;
  threads.push_back(stuck.start());
  EXPECT_FALSE(stop_and_join_within(std::move(threads), 100ms));
  stuck.shared->release.set_value();
  EXPECT_EQ(stuck.has_ended.wait_for(60s), std::future_status::ready);
}

TEST(DetachedTasks, TheExitWaitsForThemUpToItsBound) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> ran;
  ASSERT_TRUE(spawn_detached_task("vornix-test-task", [released, &ran] {
    ran.set_value();
    released.wait();
  }));
  ran.get_future().wait();
  EXPECT_FALSE(wait_for_detached_tasks(100ms));
  release.set_value();
  EXPECT_TRUE(wait_for_detached_tasks(60s));
  // A task that throws still counts as ended.
  ASSERT_TRUE(spawn_detached_task("vornix-test-task", [] { throw std::runtime_error("fallo"); }));
  EXPECT_TRUE(wait_for_detached_tasks(60s));
}

TEST(PauseUnlessStopped, AStopEndsThePauseAtOnce) {
  std::stop_source source;
  std::promise<bool> answer;
  std::jthread pausing([&] { answer.set_value(pause_unless_stopped(std::chrono::hours(1), source.get_token())); });
  source.request_stop();
  auto result = answer.get_future();
  ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(result.get());
  EXPECT_TRUE(pause_unless_stopped(1ms, std::stop_token{}));
}

TEST(IdleClass, AThreadEntersItUnlessTheTestSuitesKeepItOut) {
  struct Case {
    std::optional<bool> use;
    const char* environment; // nullptr: unset
    int policy;
  };
  const Case cases[] = {
      {true, "1", SCHED_IDLE},         {false, nullptr, SCHED_OTHER},    {std::nullopt, nullptr, SCHED_IDLE},
      {std::nullopt, "0", SCHED_IDLE}, {std::nullopt, "1", SCHED_OTHER},
  };
  const char* before = std::getenv("VORNIX_TEST_NO_IDLE_CLASS");
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.use ? (*c.use ? "on" : "off") : "unset") << " "
                                      << (c.environment ? c.environment : "-"));
    if (c.environment) ::setenv("VORNIX_TEST_NO_IDLE_CLASS", c.environment, 1);
    else ::unsetenv("VORNIX_TEST_NO_IDLE_CLASS");
    use_idle_class_for_tests(c.use);
    int policy = -1;
    std::thread([&] {
      enter_idle_class();
      sched_param p{};
      (void)pthread_getschedparam(pthread_self(), &policy, &p);
    }).join();
    EXPECT_EQ(policy, c.policy);
    EXPECT_EQ(idle_class_in_use(), c.policy == SCHED_IDLE);
  }
  use_idle_class_for_tests(std::nullopt);
  if (saved) ::setenv("VORNIX_TEST_NO_IDLE_CLASS", saved->c_str(), 1);
  else ::unsetenv("VORNIX_TEST_NO_IDLE_CLASS");
}

} // namespace
} // namespace vornix
