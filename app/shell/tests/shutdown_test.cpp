/*
 * Runs ShutdownSequence against a state that run_setup built in a temporary home, or against no
 * state at all, and checks what it left behind. Results are read from the SetupTrace, the
 * registries in the state, the runtime state on disk and the exit status of real child processes.
 * Drains and steps are registered through free functions and capture locals of the test by
 * reference, so a test that sets one clears it again with an empty function before it returns.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "vornix/runtime/runtime_state.hpp"
#include "vornix/shell/process_tree.hpp"
#include "vornix/shell/setup.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {
namespace fs = std::filesystem;

// Keeps the order of shutdown_steps(), so comparing the result with a trace checks the order of
// the steps as well as their names.
std::vector<std::string> built_names(bool built) {
  std::vector<std::string> out;
  for (const auto& s : shutdown_steps())
    if (s.built == built) out.emplace_back(s.name);
  return out;
}

// Members are destroyed in reverse order, so `home` outlives both the application and its state.
// When setup fails `state` stays null, which is why a test asserts it before use.
struct Started {
  testing::TempHome home;
  std::shared_ptr<Application> app = std::make_shared<Application>();
  std::shared_ptr<AppState> state;

  Started() {
    SetupOptions options;
    options.app = app;
    options.start_audio = false;
    options.start_background = false;
    options.breadcrumb = [](std::string_view, std::string_view) {};
    auto s = run_setup(options);
    // EXPECT, not ASSERT: a fatal assertion returns from the function, which a constructor does
    // not allow.
    EXPECT_TRUE(s);
    if (s) state = *s;
  }
};

TEST(ShellShutdown, RunsOnceAndEndsTheDownloads) {
  Started app;
  ASSERT_TRUE(app.state);
  auto& s = *app.state;
  std::vector<std::uint32_t> pids;
  for (auto job : {"job-a", "job-b"}) {
    // Children die before their parent: a leader that waited for them could exit on its own first.
    auto pid = spawn_process_group({"sh", "-c", "sleep 300 & exec sleep 300"});
    ASSERT_TRUE(pid);
    // Kept apart from the registry, which the shutdown empties, because the waits at the end still
    // need the ids.
    pids.push_back(*pid);
    (**s.child_processes.lock())[job] = *pid;
  }
  (*s.cancelled_ingest_jobs.lock())->insert("job-c");
  ASSERT_TRUE(begin_runtime_session_cmd(s.data_dir));

  // The registered drain runs once, after the children were ended (so a worker can see its program gone).
  std::vector<bool> children_gone_at_drain;
  // One entry per call: comparing with {true} proves both a single run and an empty registry at
  // that moment.
  set_shutdown_drain([&] { children_gone_at_drain.push_back((*s.child_processes.lock())->empty()); });

  std::atomic<bool> flag{false};
  int lock_checks = 0;
  SetupTrace trace;
  ShutdownSequence sequence({.shutting_down = &flag,
                             .fallback_data_dir = std::nullopt,
                             .clear_stale_instance_lock = [&] { ++lock_checks; },
                             .events = nullptr,
                             .trace = &trace});
  EXPECT_TRUE(sequence.run(&s));
  EXPECT_TRUE(flag.load());
  EXPECT_FALSE(is_shutting_down()); // the process-wide flag belongs to the process's sequence

  // Closing the window, the tray's quit and the loop's exit: only the first runs it.
  EXPECT_FALSE(sequence.run(&s));
  EXPECT_FALSE(sequence.run(nullptr));
  EXPECT_EQ(lock_checks, 1);
  set_shutdown_drain({});
  EXPECT_EQ(children_gone_at_drain, std::vector<bool>{true});
  EXPECT_EQ(trace.ran, built_names(true));
  EXPECT_EQ(trace.placeholders, built_names(false));

  // The leaders are children of this process, so a killed one stays waitable until it is reaped
  // here. WIFSIGNALED tells a kill from a sleep that ran out by itself.
  for (auto pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(static_cast<pid_t>(pid), &status, 0), static_cast<pid_t>(pid));
    EXPECT_TRUE(WIFSIGNALED(status));
  }
  EXPECT_TRUE((*s.child_processes.lock())->empty());
  EXPECT_TRUE((*s.cancelled_ingest_jobs.lock())->empty());
  EXPECT_TRUE(load_runtime_state(s.data_dir).clean_shutdown);
}

TEST(ShellShutdown, WithoutStateOnlyTheFolderStepsRun) {
  testing::TempDir dir;
  std::atomic<bool> flag{false};
  SetupTrace trace;
  int lock_checks = 0;
  ShutdownSequence sequence({.shutting_down = &flag,
                             .fallback_data_dir = dir.path(),
                             .clear_stale_instance_lock = [&] { ++lock_checks; },
                             .events = nullptr,
                             .trace = &trace});
  EXPECT_TRUE(sequence.run(nullptr));
  EXPECT_EQ(trace.ran, std::vector<std::string>{"instance_lock"});
  // Steps that need the state appear in neither list.
  EXPECT_EQ(trace.placeholders, (std::vector<std::string>{"session_heartbeat", "telemetry_state"}));
  EXPECT_EQ(lock_checks, 1);
  EXPECT_FALSE(fs::exists(dir / "vornix-runtime.json"));
}

TEST(ShellShutdown, ARegisteredStepRunsInItsPlaceholdersPlace) {
  Started app;
  ASSERT_TRUE(app.state);
  std::vector<fs::path> dirs;
  set_shutdown_step("brain_insights_checkpoint", [&](AppState&, const fs::path& exit_dir) { dirs.push_back(exit_dir); });
  std::atomic<bool> flag{false};
  SetupTrace trace;
  ShutdownSequence sequence({.shutting_down = &flag, .trace = &trace});
  EXPECT_TRUE(sequence.run(app.state.get()));
  set_shutdown_step("brain_insights_checkpoint", {});
  // A single entry shows that the step ran once and was given the state's own data folder.
  EXPECT_EQ(dirs, std::vector<fs::path>{app.state->data_dir});
  EXPECT_NE(std::find(trace.ran.begin(), trace.ran.end(), "brain_insights_checkpoint"), trace.ran.end());
  EXPECT_EQ(std::find(trace.placeholders.begin(), trace.placeholders.end(), "brain_insights_checkpoint"),
            trace.placeholders.end());
}

TEST(ShellShutdown, PoisonedRegistrySkipsOnlyItsStep) {
  Started app;
  ASSERT_TRUE(app.state);
  auto& s = *app.state;
  auto pid = spawn_process_group({"sleep", "300"});
  ASSERT_TRUE(pid);
  // The exception unwinds while the guard `l` is held, which poisons the registry after the
  // child's id was stored in it.
  try {
    auto l = s.child_processes.lock();
    (**l)["job"] = *pid;
    throw std::runtime_error("download thread failed");
  } catch (const std::runtime_error&) {
  }
  std::atomic<bool> flag{false};
  ShutdownSequence sequence({.shutting_down = &flag});
  EXPECT_TRUE(sequence.run(&s));
  // The later steps still ran to the end.
  EXPECT_TRUE(load_runtime_state(s.data_dir).clean_shutdown);

  int status = 0;
  // With WNOHANG, 0 means the child exists and has not ended; a killed one would give its id.
  EXPECT_EQ(::waitpid(static_cast<pid_t>(*pid), &status, WNOHANG), 0); // still running: nothing was killed
  // The shutdown left this child alone, so the test ends and reaps it; otherwise the sleep would
  // outlive the test.
  kill_process_tree(*pid);
  ::waitpid(static_cast<pid_t>(*pid), &status, 0);
}

} // namespace
} // namespace vornix
