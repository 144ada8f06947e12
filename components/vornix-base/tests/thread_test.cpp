/*
 * Runs the thread helpers against real threads: joins with a time bound, detached tasks, a pause
 * that a stop cuts short, and the scheduling class of single threads and pools. Where order
 * matters, a worker is held on a promise, so a 100 ms bound has to run out while a 60 s one should
 * be met early. The idle-class setting and its environment variable belong to the whole process,
 * so the tests that change the setting end by clearing it.
 */
#include "vornix/base/named_pool.hpp"
#include "vornix/base/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

namespace vornix {
namespace {

using namespace std::chrono_literals;

// A worker that ignores its stop token until the test lets it go, and says when it has ended. What it uses is
// its own: it may end after the test has let go of it.
struct StuckWorker {
  // Owned jointly by the test and the running thread, so the promises live until the later of the
  // two is done with them.
  struct Shared {
    std::promise<void> release;
    std::promise<void> ended;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::future<void> has_ended = shared->ended.get_future();

  // Works once per object, since a second get_future on the same promise throws.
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
      // Reached only after a stop request, so a count of 3 proves that each worker was asked to
      // stop and got here before the helper returned.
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
  // Only now can the worker move on, so the false result above came from the bound and not from a
  // late finish.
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
  // Once this returns the task is known to be running and held at its wait, so the short wait
  // below cannot succeed merely by being called before the task began.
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
  // May come before or after the pause begins; either order has to give false long before the hour
  // is up.
  source.request_stop();
  auto result = answer.get_future();
  ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(result.get());
  // A default token has no stop source behind it, so the pause runs its full length and returns
  // true.
  EXPECT_TRUE(pause_unless_stopped(1ms, std::stop_token{}));
}

TEST(IdleClass, AThreadEntersItUnlessTheTestSuitesKeepItOut) {
  struct Case {
    // A value here wins over the environment: true with "1" still gives SCHED_IDLE. Without one
    // the variable decides, and "0" counts like unset.
    std::optional<bool> use;
    const char* environment; // nullptr: unset
    int policy;
  };
  const Case cases[] = {
      {true, "1", SCHED_IDLE},         {false, nullptr, SCHED_OTHER},    {std::nullopt, nullptr, SCHED_IDLE},
      {std::nullopt, "0", SCHED_IDLE}, {std::nullopt, "1", SCHED_OTHER},
  };
  const char* before = std::getenv("VORNIX_TEST_NO_IDLE_CLASS");
  // Copied because the setenv calls below may invalidate the pointer that getenv returned.
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.use ? (*c.use ? "on" : "off") : "unset") << " "
                                      << (c.environment ? c.environment : "-"));
    if (c.environment) ::setenv("VORNIX_TEST_NO_IDLE_CLASS", c.environment, 1);
    else ::unsetenv("VORNIX_TEST_NO_IDLE_CLASS");
    use_idle_class_for_tests(c.use);
    int policy = -1;
    // Each case gets a new thread, because the class stays with the thread that enters it; the
    // join makes policy ready to read.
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

// The name, nice value and policy of the calling thread.
std::string own_thread_facts() {
  const int policy = ::sched_getscheduler(0);
  return std::string(current_thread_name()) + " nice " +
         std::to_string(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()))) +
         (policy == SCHED_IDLE    ? " idle"
          : policy == SCHED_OTHER ? " normal"
                                  : " other");
}

TEST(ThreadClasses, PoolsAndClassedThreadsRunInTheClassOfTheirNameFromTheFirstTask) {
  use_idle_class_for_tests(true);
  const int own = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  // A raise needs the right to raise; without it a thread keeps the nice it was born with.
  const int raised = ::geteuid() == 0 ? -5 : own;
  struct Case {
    std::string name;
    std::string facts;
  };
  // With an own nice of 0 the first three expect 5; with 10 they expect 10, as max keeps the
  // weaker priority. The idle thread keeps its nice value. "vornix-playback-delta" has 21
  // characters, more than the 15 Linux stores for a thread, so the full name has to come from
  // elsewhere.
  const std::vector<Case> cases = {
      {"vornix-gw-serve", "vornix-gw-serve nice " + std::to_string(std::max(own, 5)) + " normal"},
      {"vornix-party", "vornix-party nice " + std::to_string(std::max(own, 5)) + " normal"},
      {"vornix-lan-sync", "vornix-lan-sync nice " + std::to_string(std::max(own, 5)) + " normal"},
      {"vornix-playback-delta", "vornix-playback-delta nice " + std::to_string(raised) + " normal"},
      {"vornix-ingest-pool", "vornix-ingest-pool nice " + std::to_string(own) + " idle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      NamedThreadPool pool(c.name, 3);
      ASSERT_EQ(pool.size(), 3u);
      std::vector<std::future<std::string>> answers;
      for (int i = 0; i < 9; ++i) {
        auto slot = std::make_shared<std::promise<std::string>>();
        answers.push_back(slot->get_future());
        boost::asio::post(pool, [slot] { slot->set_value(own_thread_facts()); });
      }
      for (auto& a : answers) EXPECT_EQ(a.get(), c.facts);
      pool.join();
    }
    std::promise<std::string> alone;
    auto answer = alone.get_future();
    auto thread = spawn_in_class(c.name, [&alone](std::stop_token) { alone.set_value(own_thread_facts()); });
    ASSERT_TRUE(thread.has_value());
    EXPECT_EQ(answer.get(), c.facts);
  }
  use_idle_class_for_tests(std::nullopt);
  // The caller's own thread is left as it was.
  EXPECT_EQ(own_thread_facts(), std::string(current_thread_name()) + " nice " + std::to_string(own) + " normal");
}

TEST(ThreadClasses, APoolWaitsForItsWorkWhenJoined) {
  std::atomic<int> done{0};
  NamedThreadPool pool("vornix-test-pool", 2);
  for (int i = 0; i < 50; ++i) boost::asio::post(pool, [&done] { done.fetch_add(1); });
  // Blocks until the posted work is done; if it dropped waiting handlers, the count could fall
  // short of 50.
  pool.join();
  EXPECT_EQ(done.load(), 50);
}

} // namespace
} // namespace vornix
