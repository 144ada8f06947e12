/*
 * Checks how thread names map to classes, where a worker's failure is logged, and that the running
 * count rises and falls with the threads. The failure and count tests start real threads through
 * spawn_worker_thread. They join them before the final comparison, since the count drops only as
 * the frame ends.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "vornix/base/file_ops.hpp"
#include "vornix/logging/log.hpp"
#include "vornix/telemetry/crash.hpp"
#include "vornix/testing/temp_dir.hpp"
#include "vornix/workers/workers.hpp"

namespace vornix {
namespace {

TEST(Workers, ThreadClassesFollowTheName) {
  struct Case {
    const char* name;
    int cls;
  };
  // Case is ignored, and a shared prefix does not settle the class: "vornix-oxe-audio" gives 0,
  // "vornix-oxe-preload" gives 2.
  const Case cases[] = {{"vornix-oxe-audio", 0},     {"VORNIX-OXE-AUDIO", 0},    {"vornix-playback-delta", 1},
                        {"vornix-sentinel-idle", 3}, {"vornix-ingest-poll", 3},  {"vornix-brain-processor", 2},
                        {"vornix-zuraziv", 2},       {"vornix-SHARE-worker", 3}, {"vornix-oxe-preload", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(thread_name_class(c.name), c.cls);
  }
}

struct LogFixture {
  testing::TempDir dir;
  LogFixture() { set_log_file(dir / "logs" / "crash_log.txt", dir.path()); }
  [[nodiscard]] std::string log() const { return read_to_string_with_retry(dir / "logs" / "crash_log.txt").value_or(""); }
  [[nodiscard]] std::string peripheral() const { return read_to_string_with_retry(dir / "logs" / "peripheral.log").value_or(""); }
};

TEST(Workers, FailuresAreRecordedUnderTheThreadNameAndTheCountReturns) {
  LogFixture f;
  (void)create_private_directories(f.dir / "logs");
  // The counter is shared by the whole process, so the test compares with this reading and not
  // with zero.
  const auto before = running_worker_threads().load();
  struct Case {
    const char* name;
    std::function<void()> body;
    const char* expect;
    bool peripheral;
  };
  // The thrown 42 is no std::exception and carries no text, hence the fallback message; panic()
  // takes the frame's separate Panic branch.
  const Case cases[] = {
      {"vornix-test-text", [] { throw std::runtime_error("fallo con texto 7"); }, "ERROR (vornix-test-text): fallo con texto 7",
       false},
      {"vornix-test-other", [] { throw 42; }, "ERROR (vornix-test-other): pánico sin mensaje", false},
      {"vornix-test-panic", [] { panic("pánico de prueba"); }, "ERROR (vornix-test-panic): pánico de prueba", false},
      {"vornix-zuraziv-tick", [] { throw std::runtime_error("boom"); }, "(vornix-zuraziv-tick): boom", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = spawn_worker_thread(c.name, [&](std::stop_token) { c.body(); });
    ASSERT_TRUE(t);
    t->join();
    EXPECT_EQ(running_worker_threads().load(), before);
    if (c.peripheral) {
      EXPECT_NE(f.peripheral().find(c.expect), std::string::npos);
      // The peripheral case expects no "ERROR " of its own, so it is put in front here to look for
      // the main log's form of the line.
      EXPECT_EQ(f.log().find(std::string("ERROR ") + c.expect), std::string::npos);
    } else {
      EXPECT_NE(f.log().find(c.expect), std::string::npos) << f.log();
    }
  }
}

TEST(Workers, RunningThreadsAreCounted) {
  const auto before = running_worker_threads().load();
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  bool release = false;
  std::vector<std::jthread> threads;
  for (int i = 0; i < 3; ++i) {
    auto t = spawn_worker_thread("vornix-count-" + std::to_string(i), [&](std::stop_token) {
      std::unique_lock l(m);
      ++started;
      cv.notify_all();
      // Waiting gives up the mutex, so the next worker can raise started while this one stays
      // inside its body.
      cv.wait(l, [&] { return release; });
    });
    ASSERT_TRUE(t);
    threads.push_back(std::move(*t));
  }
  {
    std::unique_lock l(m);
    cv.wait(l, [&] { return started == 3; });
    // Each worker was counted before its body ran, so started == 3 means three counts are already
    // in.
    EXPECT_EQ(running_worker_threads().load(), before + 3);
    release = true;
  }
  cv.notify_all();
  // Destroying a jthread requests a stop and joins. These bodies ignore the stop token, so without
  // release set first this would block forever.
  threads.clear();
  EXPECT_EQ(running_worker_threads().load(), before);
}

} // namespace
} // namespace vornix
