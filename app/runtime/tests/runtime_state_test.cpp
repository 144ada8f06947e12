/*
 * Checks how the crash recovery state is kept in one JSON file: which calls make a later start
 * offer the last session, and how damaged, unreadable or contested files are handled. Each test
 * works in its own temporary folder with a hand-driven clock, calls the library as the application
 * would, then checks the file's text, the reloaded state and the recorded breadcrumbs. Recovery
 * depends on the order of calls: beginning a session marks the run as unclean, and a clean
 * shutdown or a dismissal withdraws the offer. Whether an unclean session counts as a crash also
 * depends on the run id and on a pending update, so tests ask as the same run or as the next one.
 */
#include "vornix/runtime/runtime_state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "vornix/base/faulty_file_ops.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_file;
using ::testing::StartsWith;
using testing::write_file;

constexpr std::string_view kStart = "2023-11-14T22:13:20+00:00"; // ManualClock's first instant

struct Crumb {
  std::string tag;
  std::string message;
};

// One data folder with its clock and breadcrumbs. The environment holds the address of `clock` and
// a callback bound to `this`, so a fixture must stay where it was built: a copy would still use
// the first one's clock and list. `env` is declared last because its initialiser points at the
// members above it.
struct RuntimeFixture {
  testing::TempDir dir;
  ManualClock clock;
  std::vector<Crumb> crumbs;
  // The empty `update_pending` leaves the decision to the update state file in the data folder,
  // and the null `ops` selects the ordinary file operations. Tests replace one or the other to
  // step in.
  RuntimeEnv env{.clock = &clock,
                 .breadcrumb =
                     [this](std::string_view tag, std::string_view message) {
                       crumbs.push_back({std::string(tag), std::string(message)});
                     },
                 .update_pending = {},
                 .files = {.ops = nullptr, .clock = &clock},
                 .run_id = "run-1"};
  // The same files as seen by the program's next start.
  RuntimeEnv next_run() const {
    // Only the run id changes. The copy shares the clock and the breadcrumb list with `env`, so
    // what the next start reports also lands in `crumbs`.
    RuntimeEnv next = env;
    next.run_id = "run-2";
    return next;
  }

  fs::path file() const { return dir / "vornix-runtime.json"; }
  // The newest kept copy of a damaged file.
  fs::path bak() const {
    auto copies = damaged_file_copies(file());
    // With no copy kept this is an empty path, for which `fs::exists` is false; a test can
    // therefore use it to show that nothing was set aside.
    return copies.empty() ? fs::path() : copies.back();
  }
};

// Covers the awkward shapes for a round trip: an absent optional that must be written as null, and
// a layout that is itself JSON text, so its quotes must come back escaped inside a string.
SessionSnapshot sample_snapshot() {
  return {.track_id = "42",
          .queue = {"42", "7"},
          .position_secs = 12.5,
          .volume = 0.8,
          .shuffle = true,
          .repeat = "all",
          .is_playing = true,
          .open_modal = std::nullopt,
          .home_layout = "[\"recent\"]",
          .saved_at = "1700000000000"};
}

// Asking comes before any write, so a query must not leave a file behind, and a missing file is an
// ordinary first start that deserves no breadcrumb.
TEST(RuntimeState, NoFileAnswersNothingAndCreatesNothing) {
  RuntimeFixture f;
  auto status = get_crash_recovery_cmd(f.dir.path(), f.env);
  EXPECT_EQ(status, CrashRecoveryStatus{});
  EXPECT_EQ(json::to_text(status), R"({"detected":false,"lastStartedAt":null,"snapshot":null})");
  EXPECT_FALSE(fs::exists(f.file()));
  EXPECT_TRUE(f.crumbs.empty());
  EXPECT_EQ(load_runtime_state(f.dir.path(), f.env), VornixRuntimeState{});
}

TEST(RuntimeState, FileIsPrettyWithEveryKeyInOrder) {
  RuntimeFixture f;
  ASSERT_TRUE(init_runtime_cmd(f.dir.path(), f.env));
  ASSERT_TRUE(begin_runtime_session_cmd(f.dir.path(), f.env));
  // The whole text is compared, so key order, two-space indent, explicit nulls and the absence of
  // a final newline are all part of the format. The clock has not moved, which is why the start
  // time is its first instant.
  EXPECT_EQ(read_file(f.file()), "{\n"
                                 "  \"cleanShutdown\": false,\n"
                                 "  \"recoveryResolved\": false,\n"
                                 "  \"lastStartedAt\": \"2023-11-14T22:13:20+00:00\",\n"
                                 "  \"lastCleanAt\": null,\n"
                                 "  \"sessionSnapshot\": null,\n"
                                 "  \"runId\": \"run-1\"\n"
                                 "}");
  ASSERT_TRUE(save_session_snapshot_cmd(f.dir.path(), sample_snapshot(), f.env));
  EXPECT_THAT(read_file(f.file()), HasSubstr("  \"sessionSnapshot\": {\n    \"track_id\": \"42\",\n    \"queue\": [\n"
                                             "      \"42\",\n      \"7\"\n    ],\n    \"position_secs\": 12.5,\n"
                                             "    \"volume\": 0.8,\n    \"shuffle\": true,\n    \"repeat\": \"all\",\n"
                                             "    \"is_playing\": true,\n    \"open_modal\": null,\n"
                                             "    \"home_layout\": \"[\\\"recent\\\"]\",\n"
                                             "    \"saved_at\": \"1700000000000\"\n  },\n"
                                             "  \"runId\": \"run-1\"\n}"));
  EXPECT_EQ(load_runtime_state(f.dir.path(), f.env).session_snapshot, sample_snapshot());
}

// The flags through a run's life, as the next start would see them; each step is applied in order to one
// data directory.
TEST(RuntimeState, RecoveryOfferFollowsTheRunsLife) {
  // Each step builds on the file left by the one before, so reordering or inserting a row changes
  // the expectations of the later rows and the times checked below.
  enum class Op { Init, Begin, Snapshot, Clean, Dismiss };
  struct Step {
    std::string_view name;
    Op op;
    bool detected;
    bool snapshot_kept;
  };
  const Step steps[] = {
      {"start", Op::Init, false, false},
      {"session begins", Op::Begin, true, false}, // as seen by a next start if the process died here
      {"snapshot arrives", Op::Snapshot, true, true},
      {"clean shutdown keeps the snapshot", Op::Clean, false, true},
      {"next session begins", Op::Begin, true, true},
      {"offer dismissed clears the snapshot", Op::Dismiss, false, false},
      {"a session after a dismissal is offered again", Op::Begin, true, false},
      {"a later clean shutdown settles it", Op::Clean, false, false},
  };
  RuntimeFixture f;
  for (const auto &s : steps) {
    SCOPED_TRACE(s.name);
    // One second per step gives each write its own time: init is step one and stamps 22:13:21, the
    // last clean shutdown is step eight and stamps 22:13:28.
    f.clock.advance(std::chrono::seconds(1));
    Status done;
    switch (s.op) {
    case Op::Init:
      done = init_runtime_cmd(f.dir.path(), f.env);
      break;
    case Op::Begin:
      done = begin_runtime_session_cmd(f.dir.path(), f.env);
      break;
    case Op::Snapshot:
      done = save_session_snapshot_cmd(f.dir.path(), sample_snapshot(), f.env);
      break;
    case Op::Clean:
      done = mark_clean_shutdown_cmd(f.dir.path(), f.env);
      break;
    case Op::Dismiss:
      done = dismiss_crash_recovery_cmd(f.dir.path(), f.env);
      break;
    }
    ASSERT_TRUE(done) << done.error().to_string();
    // Asked under another run id, because the run that began the session gets no offer. The start
    // time is expected even when `detected` is false, as after a clean shutdown.
    auto status = crash_recovery_status(f.dir.path(), f.next_run());
    EXPECT_EQ(status.detected, s.detected);
    EXPECT_EQ(status.snapshot.has_value(), s.snapshot_kept);
    // The run that began the session never offers its own session back, however often its pages ask.
    EXPECT_FALSE(crash_recovery_status(f.dir.path(), f.env).detected);
    EXPECT_EQ(status.last_started_at, "2023-11-14T22:13:21+00:00"); // only init stamps it
  }
  auto state = load_runtime_state(f.dir.path(), f.env);
  EXPECT_TRUE(state.clean_shutdown);
  // The dismissal in step six leaves no lasting mark: the session begun after it can be offered
  // again, and the flag is false at the end.
  EXPECT_FALSE(state.recovery_resolved);
  EXPECT_EQ(state.last_clean_at, "2023-11-14T22:13:28+00:00");
}

// The session begins before any init here, so beginning and saving must work without a file. A
// repeated init by the same run must leave the unclean flag and the snapshot alone.
TEST(RuntimeState, InitTwiceChangesOnlyTheStartTime) {
  RuntimeFixture f;
  ASSERT_TRUE(begin_runtime_session_cmd(f.dir.path(), f.env));
  ASSERT_TRUE(save_session_snapshot_cmd(f.dir.path(), sample_snapshot(), f.env));
  ASSERT_TRUE(init_runtime_cmd(f.dir.path(), f.env));
  auto before = load_runtime_state(f.dir.path(), f.env);
  f.clock.advance(std::chrono::milliseconds(1500));
  ASSERT_TRUE(init_runtime_cmd(f.dir.path(), f.env));
  auto after = load_runtime_state(f.dir.path(), f.env);
  // 22:13:20 plus 1500 ms; the fraction is written here, while whole seconds elsewhere appear
  // without one.
  EXPECT_EQ(after.last_started_at, "2023-11-14T22:13:21.500+00:00");
  // Levels the one field that may differ, so the comparison below covers all the others at once.
  after.last_started_at = before.last_started_at;
  EXPECT_EQ(after, before);
}

// A damaged file is copied aside whether or not it can be salvaged. The first two cases fit a cut
// at the last closing brace: with `,garbage` behind the object that brace ends valid text, but
// with a stray brace behind it the cut still leaves one too many, and the defaults are used.
TEST(RuntimeState, DamagedFiles) {
  // The start time is deliberately not a date: loading hands it back as plain text.
  const std::string valid = "{\"cleanShutdown\": false, \"recoveryResolved\": false, \"lastStartedAt\": \"x\"}";
  struct Case {
    std::string_view name;
    std::string text;
    bool salvaged;
    std::string_view error_part; // of the breadcrumb's parse error
  };
  const Case cases[] = {
      {"stray bytes after the object", valid + "\n,garbage", true, "at line"},
      {"brace after the stray bytes", valid + "\n}", false, "at line"},
      {"missing cleanShutdown", "{}", false, "missing field `cleanShutdown`"},
      {"key given twice", "{\"cleanShutdown\": true, \"cleanShutdown\": false}", false, "duplicate field `cleanShutdown`"},
      {"string for a boolean", "{\"cleanShutdown\": \"yes\"}", false, "invalid type: string \"yes\", expected a boolean"},
      {"null for a required boolean", "{\"cleanShutdown\": null}", false, "invalid type: null"},
      {"no brace at all", "cleanShutdown", false, ""},
      {"empty file", "", false, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeFixture f;
    write_file(f.file(), c.text);
    auto state = load_runtime_state(f.dir.path(), f.env);
    // One load gives exactly one breadcrumb. The check must stop the test on failure, since the
    // lines below index the first element.
    ASSERT_EQ(f.crumbs.size(), 1u);
    EXPECT_EQ(f.crumbs[0].tag, "runtime_load");
    EXPECT_THAT(f.crumbs[0].message, HasSubstr(c.error_part));
    EXPECT_EQ(read_file(f.bak()), c.text);
    if (c.salvaged) {
      EXPECT_FALSE(state.clean_shutdown);
      EXPECT_EQ(state.last_started_at, "x");
      EXPECT_THAT(f.crumbs[0].message, StartsWith(f.file().string() + " reparado tras error de parseo: "));
      // Salvaging also repairs the file on disk, which now holds the state in its normal written
      // form rather than the cut text.
      EXPECT_EQ(read_file(f.file()), serialize_runtime_state(state));
      for (const auto& e : fs::directory_iterator(f.dir.path()))
        EXPECT_FALSE(e.path().filename().string().starts_with("vornix-runtime.json.tmp")) << e.path();
    } else {
      EXPECT_EQ(state, VornixRuntimeState{});
      EXPECT_THAT(f.crumbs[0].message, StartsWith(f.file().string() + " inválido, usando estado por defecto: "));
      EXPECT_EQ(read_file(f.file()), c.text); // stays until the next save
      // Init starts from the defaults and its save replaces the damaged text. The result counts as
      // clean since no session has begun, and the kept copy must outlive that save.
      ASSERT_TRUE(init_runtime_cmd(f.dir.path(), f.env));
      EXPECT_TRUE(load_runtime_state(f.dir.path(), f.env).clean_shutdown);
      EXPECT_EQ(read_file(f.bak()), c.text);
    }
  }
}

TEST(RuntimeState, UnreadableOrMisplacedFile) {
  {
    SCOPED_TRACE("folder of that name: defaults, silently");
    RuntimeFixture f;
    fs::create_directories(f.file());
    EXPECT_EQ(load_runtime_state(f.dir.path(), f.env), VornixRuntimeState{});
    EXPECT_TRUE(f.crumbs.empty());
  }
  {
    SCOPED_TRACE("not UTF-8: a read error");
    RuntimeFixture f;
    // The byte 0xFF cannot occur in UTF-8, so reading fails before parsing. That path reports a
    // read error and, unlike a parse error, keeps no copy.
    write_file(f.file(), "{\"cleanShutdown\": false, \"lastStartedAt\": \"\xff\"}");
    EXPECT_EQ(load_runtime_state(f.dir.path(), f.env), VornixRuntimeState{});
    ASSERT_EQ(f.crumbs.size(), 1u);
    EXPECT_EQ(f.crumbs[0].message, "leer " + f.file().string() + ": stream did not contain valid UTF-8");
    EXPECT_FALSE(fs::exists(f.bak()));
  }
}

// An unclean end while an update is pending is taken as the update's restart. Null fields count as
// absent, trailing bytes after the object are read past, and a file that cannot be read as JSON
// means no pending update, so the crash is still offered.
TEST(RuntimeState, PendingUpdateIsNoCrash) {
  struct Case {
    std::string_view name;
    std::optional<std::string> update_state;
    bool detected;
  };
  const Case cases[] = {
      {"no update state", std::nullopt, true},
      {"pending version", R"({"pending_version": "0.2.0", "channel": "stable"})", false},
      {"pending installer", R"({"pending_installer_path": "/tmp/x"})", false},
      {"pending changelog", R"({"changelog_pending_version": ""})", false},
      {"fields null", R"({"pending_version": null, "pending_installer_path": null})", true},
      {"damaged but salvageable", R"({"pending_version": "0.2.0"}xx)", false},
      {"unreadable as JSON", "not json", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeFixture f;
    ASSERT_TRUE(init_runtime_cmd(f.dir.path(), f.env));
    ASSERT_TRUE(begin_runtime_session_cmd(f.dir.path(), f.env));
    ASSERT_TRUE(save_session_snapshot_cmd(f.dir.path(), sample_snapshot(), f.env));
    if (c.update_state) write_file(f.dir / "vornix-update-state.json", *c.update_state);
    auto status = crash_recovery_status(f.dir.path(), f.next_run());
    EXPECT_EQ(status.detected, c.detected);
    if (c.detected) {
      EXPECT_EQ(status.last_started_at, kStart);
      EXPECT_EQ(status.snapshot, sample_snapshot());
    } else {
      // A pending update empties the whole answer, the start time included, whereas a clean
      // shutdown still reports it.
      EXPECT_EQ(status, CrashRecoveryStatus{});
    }
    if (c.update_state) {
      // The check only reads: even the salvageable text must stay as it was, since this file is
      // not the runtime state's to repair.
      EXPECT_EQ(read_file(f.dir / "vornix-update-state.json"), *c.update_state);
    }
  }
}

TEST(RuntimeState, UpdateCheckIsASeam) {
  RuntimeFixture f;
  ASSERT_TRUE(begin_runtime_session_cmd(f.dir.path(), f.env));
  std::vector<fs::path> asked;
  f.env.update_pending = [&](const fs::path &d) {
    asked.push_back(d);
    return true;
  };
  EXPECT_FALSE(read_crash_recovery(f.dir.path(), f.env).detected);
  // Exactly one element, so the hook is asked once per query, and with the data folder rather than
  // a file path.
  EXPECT_THAT(asked, ElementsAre(f.dir.path()));
}

TEST(RuntimeState, SnapshotArgumentReading) {
  auto read = [](std::string_view text) { return json::from_text<SessionSnapshot>(text); };
  // Leaves out the optional members, gives whole numbers where fractions are allowed and adds an
  // unknown member. Absent `is_playing` reads as false, absent `track_id` as none, and the unknown
  // member is dropped instead of being written back.
  auto minimal = read(R"({"queue":["1"],"position_secs":3,"volume":1,"shuffle":false,"repeat":"off","saved_at":"t",)"
                      R"("extra":{"ignored":true}})");
  ASSERT_TRUE(minimal) << minimal.error().to_string();
  EXPECT_FALSE(minimal->is_playing);
  EXPECT_FALSE(minimal->track_id);
  EXPECT_EQ(minimal->position_secs, 3.0);

  RuntimeFixture f;
  ASSERT_TRUE(save_session_snapshot_cmd(f.dir.path(), *minimal, f.env));
  EXPECT_THAT(read_file(f.file()), Not(HasSubstr("extra")));
  EXPECT_EQ(load_runtime_state(f.dir.path(), f.env).session_snapshot, *minimal);

  auto no_queue = read(R"({"position_secs":3,"volume":1,"shuffle":false,"repeat":"off","saved_at":"t"})");
  ASSERT_FALSE(no_queue);
  EXPECT_THAT(no_queue.error().to_string(), HasSubstr("missing field `queue`"));
}

// Two threads saving the state at once: with one shared temporary file a rename found it gone
// ("No such file") or put a torn text in place.
TEST(RuntimeState, ConcurrentSavesNeitherFailNorTear) {
  RuntimeFixture f;
  auto long_snapshot = sample_snapshot();
  // The two texts differ greatly in length, so a mixture of both would not parse or would equal
  // neither snapshot.
  long_snapshot.queue.assign(2000, "a-track-id");
  auto short_snapshot = sample_snapshot();
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  // The pointer is captured by value because the loop variable changes between threads; the rest
  // is captured by reference, which holds only because both threads are joined before the locals
  // go away.
  for (const SessionSnapshot* s : {&long_snapshot, &short_snapshot})
    writers.emplace_back([&, s] {
      for (int i = 0; i < 40; ++i)
        if (!save_session_snapshot_cmd(f.dir.path(), *s, f.env)) ++failures;
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  // The streamed message is evaluated only when the check fails, so `front()` is never called on
  // an empty list.
  EXPECT_TRUE(f.crumbs.empty()) << f.crumbs.front().message;
  auto snapshot = load_runtime_state(f.dir.path(), f.env).session_snapshot;
  ASSERT_TRUE(snapshot);
  // Either writer may finish last, so both snapshots are acceptable, but only whole.
  EXPECT_TRUE(*snapshot == long_snapshot || *snapshot == short_snapshot);
}

TEST(RuntimeState, FailedSaveKeepsThePreviousFile) {
  RuntimeFixture f;
  ASSERT_TRUE(begin_runtime_session_cmd(f.dir.path(), f.env));
  const std::string before = read_file(f.file());
  FaultyFileOps faulty;
  // The rename is the step that puts the new text in place, so a failure there must reach the
  // caller as an I/O error and leave the old file byte for byte.
  faulty.fail(FileOp::Rename, EIO, -1);
  f.env.files.ops = &faulty;
  auto done = mark_clean_shutdown(f.dir.path(), f.env);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().is(std::errc::io_error));
  EXPECT_EQ(read_file(f.file()), before);

  // Back to the ordinary operations, so the next failure comes from the file system itself: no
  // folder can be created beneath a regular file.
  f.env.files.ops = nullptr;
  write_file(f.dir / "blocker", "");
  EXPECT_FALSE(init_runtime_cmd(f.dir / "blocker" / "data", f.env)); // a file where the folder should be
}

} // namespace
} // namespace vornix
