/*
 * Runs the ingest queue end to end with a fake job runner in place of real downloads. Tests store
 * jobs in a temporary library, call ingest_dispatch, wait for the workers, then check the stored
 * job rows, the yt-dlp health file and what the runner recorded. The runner blocks jobs behind a
 * gate until it is released, so tests that expect jobs to finish must open it before waiting for
 * the workers. Plain tables at the end pin the retry delays, the sorting of error texts and the
 * poll intervals.
 */
#include "vornix/ingest_queue/queue.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "vornix/base/thread.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/ingest_jobs.hpp"
#include "vornix/emit/emitters.hpp"
#include "vornix/emit/recording_sink.hpp"
#include "vornix/ingest_queue/dispatch.hpp"
#include "vornix/ingest_queue/global_queue.hpp"
#include "vornix/pipeline/ytdlp_health.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/testing/app_state.hpp"
#include "vornix/testing/eventually.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

// A runner that holds every job until released, noting what it saw.
struct GateRunner {
  // Guards the fields below while workers are running.
  std::mutex m;
  std::condition_variable cv;
  // Stays true once released, so jobs that start later pass straight through.
  bool open = false;
  int running = 0;
  int max_running = 0;
  std::vector<std::string> ran;
  // Starts true and is cleared by the first worker seen outside the idle class; it also stays true
  // if no job ran.
  bool all_idle_priority = true;
  bool all_named = true;
  // Called with m held, so a replacement must not lock m or call release.
  std::function<Status(const IngestJob&)> outcome = [](const IngestJob&) -> Status { return {}; };

  Status run(const IngestJob& job) {
    int policy = -1;
    sched_param p{};
    pthread_getschedparam(pthread_self(), &policy, &p);
    std::unique_lock lock(m);
    if (policy != SCHED_IDLE) all_idle_priority = false;
    if (current_thread_name() != kIngestWorkerThreadName) all_named = false;
    // Recorded before the gate, so this lists jobs that have started, not jobs that have finished.
    ran.push_back(job.id);
    // The increment happens inside the call, so the peak includes this job.
    max_running = std::max(max_running, ++running);
    cv.notify_all();
    // Waiting gives up m, which lets other workers enter and be counted while this one is held.
    cv.wait(lock, [&] { return open; });
    --running;
    return outcome(job);
  }
  void release() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
};

class IngestQueueTest : public ::testing::Test {
protected:
  void SetUp() override {
    hub->add_sink(sink);
    state = testing::make_app_state(dir.path() / "data");
    app->manage(state);
    install_ingest_queue(app);
    set_ingest_job_runner([this](const std::shared_ptr<Application>&, const IngestJob& job) { return gate.run(job); });
  }
  // The order matters. Workers blocked at the gate must be released before they can be waited for,
  // and they must finish before the runner is removed, because it refers to this fixture's gate.
  void TearDown() override {
    gate.release();
    wait_for_ingest_workers();
    set_ingest_job_runner({});
    install_ingest_queue(nullptr);
  }
  // A failed assertion in here ends only this helper, not the calling test.
  void add_job(std::string id, std::string url, std::optional<std::uint32_t> retries = std::nullopt) {
    auto db = lock_db(state->db);
    ASSERT_TRUE(insert_ingest_job(**db, IngestJob{.id = std::move(id), .url = std::move(url)}));
    if (retries) {
      // The update covers the whole table, so a retry count is meant for a test that keeps one job
      // stored at a time.
      ASSERT_TRUE((*db)->writer.execute("UPDATE ingest_jobs SET retry_count = ?1", static_cast<std::int64_t>(*retries)));
    }
  }
  IngestJob job(std::string_view id) {
    auto db = lock_db(state->db);
    auto j = get_ingest_job(**db, id);
    EXPECT_TRUE(j && *j);
    // A missing job has already been reported as a failure above; the default job lets the
    // remaining checks run without dereferencing an empty value.
    return j && *j ? **j : IngestJob{};
  }
  void set_limit(std::uint32_t n) { **state->max_ingest_workers.lock() = n; }

  testing::TempDir dir;
  GateRunner gate;
  std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
  std::shared_ptr<EventHub> hub = std::make_shared<EventHub>();
  std::shared_ptr<Application> app = std::make_shared<Application>(hub);
  std::shared_ptr<AppState> state;
};

TEST_F(IngestQueueTest, NeverRunsMoreJobsThanTheLimitAndWorkersRunAtIdlePriority) {
  // The test suites keep threads out of the idle class; this test looks at the class itself.
  use_idle_class_for_tests(true);
  // Restores the setting from a destructor, so it is undone however the test body is left.
  struct Reset {
    ~Reset() { use_idle_class_for_tests(std::nullopt); }
  } reset;
  set_limit(2);
  // Stands in for the post-ingest task, which closes a playable job and so frees its slot.
  gate.outcome = [this](const IngestJob& j) -> Status {
    // Without this update the job would stay running in the database and keep its slot, and the
    // remaining three of the five jobs could not start.
    IngestJob done = j;
    done.status = IngestJobStatus::Complete;
    auto db = lock_db(state->db);
    return update_ingest_job(**db, done);
  };
  for (int i = 0; i < 5; ++i) add_job("j" + std::to_string(i), "https://media.test/v/" + std::to_string(i));
  ingest_dispatch(*app);
  {
    std::unique_lock lock(gate.m);
    // Once two jobs are counted as running, both are held at the gate, so the worker count and the
    // second dispatch below are checked against a fixed state.
    gate.cv.wait(lock, [&] { return gate.running == 2; });
  }
  EXPECT_EQ(active_ingest_workers(), 2u);
  ingest_dispatch(*app); // a second pass finds no free slot
  gate.release();
  // One wait can end before later jobs have been started, so it is repeated until five have run.
  // The bound of 100 turns a stalled queue into a failed check.
  for (int i = 0; i < 100 && gate.ran.size() < 5; ++i) wait_for_ingest_workers();
  EXPECT_EQ(gate.ran.size(), 5u);
  EXPECT_EQ(gate.max_running, 2);
  EXPECT_TRUE(gate.all_idle_priority);
  EXPECT_TRUE(gate.all_named);
}

TEST_F(IngestQueueTest, PausedQueueAndZeroLimitStartNothing) {
  add_job("p1", "https://media.test/v/p1");
  // Opened in advance so that a job started by mistake would run and show up in the list instead
  // of blocking the wait.
  gate.release();
  state->ingest_paused = true;
  ingest_dispatch(*app);
  wait_for_ingest_workers();
  EXPECT_TRUE(gate.ran.empty());
  EXPECT_EQ(job("p1").status, IngestJobStatus::Pending);
  state->ingest_paused = false;
  set_limit(0);
  ingest_dispatch(*app);
  wait_for_ingest_workers();
  EXPECT_TRUE(gate.ran.empty());
  set_limit(1);
  ingest_dispatch(*app);
  wait_for_ingest_workers();
  // The same job runs once the limit allows it, which shows that the two refused passes left it
  // claimable.
  EXPECT_EQ(gate.ran, std::vector<std::string>{"p1"});
}

TEST_F(IngestQueueTest, OutcomesAreRetriedFailedOrLeftToTheFinalisation) {
  struct Case {
    const char* name;
    std::string error; // empty: the runner succeeds
    std::uint32_t retries_before = 0;
    bool cancelled = false;
    IngestJobStatus status;
    std::uint32_t retries_after;
    std::string stored_error;
    std::uint32_t host_failures; // consecutive failures recorded for the host afterwards
    std::uint32_t extractor_failures;
  };
  const std::string http = "yt-dlp: ERROR: HTTP Error 503: Service Unavailable";
  const std::string extractor = "yt-dlp: ERROR: [generic] Unable to extract title";
  // A download failure goes back to pending with one more retry, as 2 becomes 3, until 5 are used;
  // then it ends in error with the count unchanged, though the host failure is still recorded.
  // Only the extractor text also raises the extractor count. Conversion failures and cancellations
  // end at once and leave both health counts alone, and a cancelled job stores the cancellation
  // message instead of the runner's text.
  const Case cases[] = {
      // The runner leaves a successful job running: the post-ingest task closes it.
      {"success", "", 0, false, IngestJobStatus::Running, 0, "", 0, 0},
      {"download failure", http, 0, false, IngestJobStatus::Pending, 1, http, 1, 0},
      {"extractor failure", extractor, 2, false, IngestJobStatus::Pending, 3, extractor, 1, 1},
      {"retries spent", http, 5, false, IngestJobStatus::Error, 5, http, 1, 0},
      {"conversion failure", "ffmpeg: códec no soportado", 0, false, IngestJobStatus::Error, 0, "ffmpeg: códec no soportado", 0,
       0},
      {"cancelled", "yt-dlp cancelado", 0, true, IngestJobStatus::Error, 0, "Ingesta cancelada por el usuario", 0, 0},
  };
  gate.release();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "o" + std::to_string(++n);
    // A new host for each case keeps one case's host failures out of the next one's count.
    std::string url = "https://host" + std::to_string(n) + ".test/v/1";
    add_job(id, url, c.retries_before);
    if (c.cancelled) (**state->cancelled_ingest_jobs.lock()).insert(id);
    // Captures the current case by reference, which holds because the workers are waited for
    // before the loop moves on.
    gate.outcome = [&](const IngestJob&) -> Status {
      if (c.error.empty()) return {};
      return fail(c.error);
    };
    ingest_dispatch(*app);
    wait_for_ingest_workers();
    IngestJob stored = job(id);
    EXPECT_EQ(stored.status, c.status);
    EXPECT_EQ(stored.retry_count.value_or(0), c.retries_after);
    EXPECT_EQ(stored.error.value_or(""), c.stored_error);
    if (c.status == IngestJobStatus::Pending) {
      EXPECT_TRUE(stored.next_retry_at.has_value());
    }
    auto health = read_ytdlp_health(state->data_dir);
    auto key = host_circuit_key(url);
    auto circuit = health.host_circuits.find(*key);
    // A host with no recorded entry counts as zero failures.
    EXPECT_EQ(circuit == health.host_circuits.end() ? 0u : circuit->second.consecutive_failures, c.host_failures);
    // This count is shared by all hosts, so separate hosts do not isolate it and the counters are
    // reset after each case.
    EXPECT_EQ(health.consecutive_extractor_failures, c.extractor_failures);
    (void)reset_ytdlp_failure_counters(state->data_dir);
    {
      // Done with this case's job: keep it out of the next case's claims.
      auto db = lock_db(state->db);
      ASSERT_TRUE(delete_ingest_job(**db, id));
    }
  }
}

// The download whose extractor failure makes the health file ask for a refresh starts the downloader's repair at
// once, on a worker of its own (here against a release address nothing answers: the repair fails, is recorded so,
// and the file still asks for it at the next start).
TEST_F(IngestQueueTest, TheExtractorFailureThatReachesTheThresholdStartsTheRepair) {
  ::setenv("VORNIX_YTDLP_RELEASE_BASE", "https://127.0.0.1:9/", 1);
  // Guards outcomes, since the repair reports from a worker of its own while the test thread
  // reads.
  std::mutex m;
  std::vector<bool> outcomes;
  set_ytdlp_outcome_recorder([&](std::string_view action, bool ok, std::optional<std::string_view>) {
    std::lock_guard lock(m);
    // Other actions may be recorded too; only the repair's own result matters here.
    if (action == "startup_refresh") outcomes.push_back(ok);
  });
  const auto recorded = [&] {
    std::lock_guard lock(m);
    return outcomes;
  };
  gate.release();
  gate.outcome = [](const IngestJob&) -> Status { return fail("yt-dlp: ERROR: [generic] Unable to extract title"); };
  // Three different hosts give each host one failure, so no host circuit opens and defers a job,
  // while the shared extractor count climbs 1, 2, 3 and reaches the threshold on the last.
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    add_job("x" + std::to_string(i), "https://host" + std::to_string(i) + ".test/v/1");
    ingest_dispatch(*app);
    wait_for_ingest_workers();
    if (i < 3) {
      EXPECT_TRUE(recorded().empty()); // below the threshold nothing is repaired
    }
  }
  // Waiting for the ingest workers does not cover the repair, so its result is polled for up to 60
  // seconds.
  EXPECT_TRUE(testing::eventually([&] { return !recorded().empty(); }, std::chrono::seconds(60)));
  // Threads are stopped before the recorder is removed, because the recorder refers to local
  // variables of this test.
  app->stop_threads();
  set_ytdlp_outcome_recorder({});
  ::unsetenv("VORNIX_YTDLP_RELEASE_BASE");
  // Exactly one entry, and it is false: the repair started once and failed.
  EXPECT_EQ(recorded(), std::vector<bool>{false});
  EXPECT_TRUE(load_ytdlp_health(state->data_dir));
}

TEST_F(IngestQueueTest, AnOpenHostCircuitDefersTheJobWithoutCountingARetry) {
  const std::string url = "https://www.flaky.test/watch?v=abc";
  // Three failures in a row open the circuit for this host before any job is dispatched.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(record_host_failure(state->data_dir, url));
  add_job("d1", url);
  add_job("d2", "https://steady.test/v/2");
  gate.release();
  ingest_dispatch(*app);
  wait_for_ingest_workers();
  // The job on the other host still runs, so an open circuit holds back only its own host's job.
  EXPECT_EQ(gate.ran, std::vector<std::string>{"d2"});
  IngestJob deferred = job("d1");
  EXPECT_EQ(deferred.status, IngestJobStatus::Pending);
  // The runner was not called for this job, so the deferral sets a next attempt time but uses up
  // none of its retries.
  EXPECT_EQ(deferred.retry_count.value_or(0), 0u);
  EXPECT_TRUE(deferred.next_retry_at.has_value());
}

TEST(IngestRetryRules, DelaysAndFailureKinds) {
  // The delay starts at 60 seconds and doubles with each retry already made: 60 × 2^4 = 960 for a
  // count of 4.
  EXPECT_EQ(ingest_retry_delay_secs(0), 60);
  EXPECT_EQ(ingest_retry_delay_secs(1), 120);
  EXPECT_EQ(ingest_retry_delay_secs(4), 960);
  struct Case {
    const char* text;
    bool download_side;
  };
  // The kind is judged from the message text alone, in English or Spanish, so rewording an error
  // can change whether it is treated as a download failure.
  const Case cases[] = {
      {"yt-dlp excedió el tiempo límite (3600s)", true},
      {"ERROR: HTTP Error 429: Too Many Requests", true},
      {"Descarga demasiado pequeña (4095 bytes)", true},
      {"Unable to extract uploader id", true},
      {"Connection reset by peer", true},
      {"ffmpeg: Invalid data found when processing input", false},
      {"No se pudo escribir en la carpeta de música", false},
      {"Duplicado de https://example.test/a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_download_side_failure(c.text), c.download_side);
  }
}

TEST(IngestPoll, IntervalByTier) {
  // Each lower tier doubles the wait between polls: 45, 90, then 180 seconds.
  EXPECT_EQ(ingest_poll_interval("performance"), std::chrono::seconds(45));
  EXPECT_EQ(ingest_poll_interval("balanced"), std::chrono::seconds(90));
  EXPECT_EQ(ingest_poll_interval("minimal"), std::chrono::seconds(180));
}

} // namespace
} // namespace vornix
