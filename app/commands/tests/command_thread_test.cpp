/*
 * Posts closures to a command thread and checks that they run in posting order on a different
 * thread. Once stop has been called, from outside or from a job, a further post must be refused.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "vornix/commands/command_thread.hpp"

namespace vornix {
namespace {

TEST(CommandThread, RunsJobsInOrderOffTheCallingThread) {
  auto started = CommandThread::start("vornix-test-commands");
  ASSERT_TRUE(started) << started.error().to_string();
  CommandThread& thread = **started;
  std::vector<int> order;
  std::promise<void> done;
  std::thread::id ran_on;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(thread.post([&, i] {
      order.push_back(i);
      ran_on = std::this_thread::get_id();
      // Only the last job fulfils the promise, so the wait below covers all 200 pushes before
      // order and ran_on are read.
      if (i == 199) done.set_value();
    }));
  }
  done.get_future().wait();
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  EXPECT_NE(ran_on, std::this_thread::get_id());
  thread.stop();
  EXPECT_FALSE(thread.post([] {}));
}

TEST(CommandThread, StopFromInsideAJobDoesNotDeadlock) {
  auto started = CommandThread::start("vornix-test-commands");
  ASSERT_TRUE(started);
  CommandThread& thread = **started;
  std::promise<void> done;
  ASSERT_TRUE(thread.post([&] {
    // This runs on the command thread, where a plain join would be waiting for itself.
    thread.stop();
    done.set_value();
  }));
  done.get_future().wait();
  EXPECT_FALSE(thread.post([] {}));
}

} // namespace
} // namespace vornix
