#include "vornix/base/thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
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

} // namespace
} // namespace vornix
