/*
 * Checks that a value behind a lock is refused after an exception passed through the lock, that
 * writers take turns, and that a thread knows its full name.
 */
#include "vornix/base/guarded.hpp"
#include "vornix/base/thread.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace vornix {

TEST(Guarded, ExceptionInsideTheLockPoisonsIt) {
  Guarded<std::vector<int>> g;
  ASSERT_TRUE(g.lock().has_value());
  (*g.lock())->push_back(1);
  EXPECT_THROW(
      {
        auto l = g.lock();
        (*l)->push_back(2);
        throw std::runtime_error("boom");
      },
      std::runtime_error);
  auto again = g.lock();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(), "poisoned lock: another task failed inside");
  g.clear_poison();
  auto size = g.with([](std::vector<int>& v) { return v.size(); });
  ASSERT_TRUE(size.has_value());
  // Both items remain: clearing the poison rolls nothing back.
  EXPECT_EQ(*size, 2u);
}

TEST(Guarded, SerialisesWriters) {
  Guarded<int> counter;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) (void)counter.with([](int& c) { ++c; });
    });
  // Destroying a jthread joins it, so the count is read after all 40000 increments.
  threads.clear();
  EXPECT_EQ(*counter.with([](int& c) { return c; }), 40000);
}

TEST(Thread, SpawnedThreadCarriesItsLogicalName) {
  std::string seen;
  {
    // 26 characters, past the 15 that Linux keeps for a thread name, so the full name has to be
    // stored elsewhere too.
    auto t = spawn_named("vornix-oxe-audio-long-name", [&](std::stop_token) { seen = std::string(current_thread_name()); });
    ASSERT_TRUE(t.has_value());
  }
  EXPECT_EQ(seen, "vornix-oxe-audio-long-name");
  EXPECT_EQ(current_thread_name(), "main");
}

} // namespace vornix
