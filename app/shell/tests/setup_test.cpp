/*
 * Runs set-up on temporary data folders and checks what it leaves behind: the registered state,
 * files, events, breadcrumbs, start notices and the trace of steps. A typical test builds a
 * SetupRun, puts files into its data folder or changes its options, calls run() and compares what
 * the recording hooks gathered. Threads that set-up starts outlive run(), so their results are
 * awaited with eventually or read after stop_threads(). The audio host, the preferred device, the
 * start notices and the registered workers belong to the process and not to one run, so tests
 * reset them before or after use. Smaller tests drive the background group, the safe mode and the
 * end-to-end settings.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "vornix/base/file_ops.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/config/config.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/emit/recording_sink.hpp"
#include "vornix/oxe/output.hpp"
#include "vornix/oxe/output_host.hpp"
#include "vornix/oxe/output_virtual.hpp"
#include "vornix/oxe_engine/engine.hpp"
#include "vornix/pipeline/ytdlp_health.hpp"
#include "vornix/platform/folders.hpp"
#include "vornix/profiles/creation.hpp"
#include "vornix/profiles/manager.hpp"
#include "vornix/profiles/registry.hpp"
#include "vornix/shell/repairs.hpp"
#include "vornix/shell/runtime_integrity.hpp"
#include "vornix/shell/safe_mode.hpp"
#include "vornix/shell/setup.hpp"
#include "vornix/shell/start_notices.hpp"
#include "vornix/testing/eventually.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {
namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Reports success for both calls and keeps nothing, so set-up can own a tray icon without a
// desktop session. The normal start's test compares the pointer found in the state with the one
// its hook handed out.
class FakeTray : public TrayIcon {
public:
  Status set_tooltip(std::string_view) override { return {}; }
  Status set_visible(bool) override { return {}; }
};

// The process's engine, started by the runs that start audio, ends before the program's statics do.
class EngineEnd : public ::testing::Environment {
public:
  // GoogleTest calls this once after the last test, while the process's statics still exist. A
  // stop that does not succeed with its 30 second limit fails the test program instead of passing
  // unnoticed.
  void TearDown() override { EXPECT_TRUE(process_oxe_engine().stop(std::chrono::seconds(30))); }
};
// The initializer runs before main, so the environment is registered before the tests start.
// GoogleTest takes ownership of the object and deletes it; the pointer is kept only to give the
// call a place at namespace scope and must not be deleted here.
const auto* const kEngineEnd = ::testing::AddGlobalTestEnvironment(new EngineEnd);

// A start on a temporary home with a silent audio host, recording what set-up leaves behind.
class SetupRun {
public:
  // The audio host and the preferred output device are process-wide, so both are set anew here;
  // otherwise a device chosen by an earlier test would reach this one. The host offers one device,
  // "Speakers", which the output device tests rely on: any other name counts as not connected.
  // Audio and background work keep their default options, and tests that don't need them switch
  // them off before run().
  SetupRun() {
    VirtualHostOptions host;
    host.devices = {VirtualDeviceInfo{.name = "Speakers"}};
    install_audio_host(make_null_host(host));
    set_preferred_output_device(std::nullopt);
    // The sink is attached before run(), because events such as the deep link are sent during
    // set-up itself and would be missed by a sink added afterwards.
    app->events().add_sink(sink);
    options.app = app;
    options.args = {"vornix"};
    options.trace = &trace;
    // Tag and message are joined as "tag|message", so tests can pick out one source by its prefix,
    // for example "deep_link|". The lock is needed because threads started by set-up also report
    // here, the runtime check among them.
    options.breadcrumb = [this](std::string_view tag, std::string_view message) {
      std::lock_guard lock(mutex);
      crumbs.push_back(std::string(tag) + "|" + std::string(message));
    };
    // Notes the requested length and returns at once, so the background group's pauses cost no
    // time. True means "go on"; false would end the group after its first pause, as the background
    // group's own test shows.
    options.pause = [this](std::chrono::milliseconds d, std::stop_token) {
      std::lock_guard lock(mutex);
      pauses.push_back(d);
      return true;
    };
    // Answers that no variable is set, so whatever the machine running the tests has in its
    // environment does not enter set-up through this option.
    options.env = [](std::string_view) { return std::nullopt; };
  }

  // The threads set-up left running (the start's check) end before what they report into.
  ~SetupRun() { app->stop_threads(); }
  SetupRun(const SetupRun&) = delete;
  SetupRun& operator=(const SetupRun&) = delete;

  [[nodiscard]] fs::path data_dir() const { return *platform::data_dir(); }
  Result<std::shared_ptr<AppState>> run() { return run_setup(options); }
  std::vector<std::chrono::milliseconds> pause_calls() {
    std::lock_guard lock(mutex);
    return pauses;
  }

  // Members are destroyed in reverse order, so crumbs, pauses and the mutex go before app does.
  // Threads still writing to them must therefore have ended in the destructor's body. Being first,
  // the temporary home goes last, after the application and the other members that may still use
  // its files.
  testing::TempHome home;
  std::shared_ptr<Application> app = std::make_shared<Application>();
  std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
  SetupTrace trace;
  SetupOptions options;
  std::mutex mutex;
  std::vector<std::string> crumbs;
  std::vector<std::chrono::milliseconds> pauses;
};

// Gives the names of the built steps, or of the placeholders, in table order. Tests compare these
// with the trace instead of a list written out by hand, so a step that changes from placeholder to
// built needs no edit here.
std::vector<std::string> names(const std::vector<SetupStepInfo>& steps, bool built) {
  std::vector<std::string> out;
  for (const auto& s : steps)
    if (s.built == built) out.emplace_back(s.name);
  return out;
}

// Reads the names of this process's threads from /proc, so it works on Linux only. The kernel
// keeps at most 15 characters of a thread name, which is why a test looks for "vornix-oxe-audi",
// exactly 15 long. A thread that ends during the walk yields no line and is passed over.
std::set<std::string> thread_names() {
  std::set<std::string> out;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) out.insert(name);
  }
  return out;
}

using vornix::testing::eventually;

bool contains(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// A library file holding one track, to be staged as a pending restore.
void make_library(const fs::path& file, std::string_view track_id) {
  // Opening a path that does not exist yet creates the library with its tables. A failed ASSERT in
  // this helper leaves only the helper: the test is marked as failed, but its caller goes on.
  auto db = open_database(file);
  ASSERT_TRUE(db) << db.error().to_string();
  // The track is marked audio_corrupt = 1 on purpose. After a normal start the count of such
  // tracks must be 0, which shows that the repairs ran on the restored library.
  auto r = db->writer.execute(
      "INSERT INTO tracks (id, title, artist, album, duration_secs, file_path, created_at, audio_corrupt) "
      "VALUES (?1, 't', 'a', 'b', 1.0, '/m/x.mp3', '2024-01-01T00:00:00+00:00', 1)",
      std::string(track_id));
  ASSERT_TRUE(r) << r.error().to_string();
  // Moves the rows from the write-ahead log into the main file and empties the log. Tests then
  // copy lib.db alone; without this the inserted track could be left behind in lib.db-wal.
  ASSERT_TRUE(db->writer.execute_batch("PRAGMA wal_checkpoint(TRUNCATE);"));
}

TEST(ShellSetup, NormalStartRunsItsTableInOrder) {
  SetupRun run;
  const auto data = run.data_dir();
  testing::TempDir staging;
  make_library(staging / "lib.db", "restored");
  fs::create_directories(data);
  fs::copy_file(staging / "lib.db", data / "vornix.db.restore");
  // A complete object followed by stray text. The start is expected to keep the object, cut the
  // tail and leave one copy of the damaged file, unlike vornix_config.json, whose bytes are kept
  // aside whole before its defaults are used.
  write_file(data / "vornix-health.json", "{\"samples\":[]}garbage");
  write_file(data / ".db-auto-healed.json", "{}");
  // What kills left of atomic writes, in the data folder, its core folder and a profile's logs; and files that only
  // look alike.
  const fs::path leftovers[] = {data / "vornix_config.json.tmp-0123456789abcdef",
                                data / "core" / "global.json.tmp-fedcba9876543210",
                                data / "profiles" / "p1" / "logs" / "pending-crash.json.tmp-00000000000000aa",
                                data / "optimizations.json.tmp-0000000000001234"};
  for (const auto& f : leftovers) write_file(f, "{\"half\":");
  // Sweeping goes by the exact form of the suffix: the leftovers above end in sixteen lower-case
  // hex digits. The first of these has only four digits and the second has capitals, so both must
  // survive as the user's own files.
  const fs::path lookalikes[] = {data / "notes.json.tmp-0123", data / "vornix_config.json.tmp-0123456789ABCDEF"};
  for (const auto& f : lookalikes) write_file(f, "mine");
  write_file(data / ".ingest-work" / "abandoned" / "part", "x");
  // The time is set after the file inside was written, because creating an entry changes the
  // folder's own modification time. At 72 hours the folder is past the two days after which
  // untouched work is swept.
  fs::last_write_time(data / ".ingest-work" / "abandoned",
                      fs::file_time_type::clock::from_sys(std::chrono::system_clock::now() - std::chrono::hours(72)));
  run.options.args = {"vornix", "--vornix-uri=", "--vornix-uri= vornix://track/42 ", "vornix://playlist/9"};
  std::shared_ptr<FakeTray> tray = std::make_shared<FakeTray>();
  run.options.shell.build_tray = [&](std::span<const TrayMenuItem> items) -> Result<std::shared_ptr<TrayIcon>> {
    EXPECT_EQ(items.size(), 5u);
    EXPECT_EQ(items.back().id, "tray-quit");
    return tray;
  };

  auto state = run.run();
  ASSERT_TRUE(state) << state.error().to_string();

  // The table ran whole, in order; the steps of later subsystems were passed over by name.
  EXPECT_EQ(run.trace.ran, names(normal_setup_steps(), true));
  EXPECT_EQ(run.trace.placeholders, names(normal_setup_steps(), false));
  EXPECT_TRUE(contains(run.trace.placeholders, "session_beacon"));
  EXPECT_TRUE(contains(run.trace.placeholders, "vault"));

  // The state, registered once.
  auto& s = **state;
  EXPECT_EQ(run.app->try_state(), *state);
  EXPECT_EQ(s.data_dir, data);
  EXPECT_EQ(active_data_dir(s), data);
  EXPECT_FALSE(s.safe_mode);
  EXPECT_FALSE(s.ingest_paused.load());
  EXPECT_EQ(max_ingest_workers(s), 1u);
  EXPECT_TRUE(is_uuid(s.node_id));
  auto root = music_root(s);
  ASSERT_TRUE(root);
  EXPECT_TRUE(fs::is_directory(*root));
  EXPECT_EQ(fs::path(load_config(data).music_root), *root);

  // Files: restore applied before the library opened, repairs done, marker and stale work gone.
  EXPECT_FALSE(fs::exists(data / "vornix.db.restore"));
  {
    // The guard lives in a block of its own, so the library's lock is let go before the test waits
    // for threads further down.
    auto db = lock_db(s.db);
    ASSERT_TRUE(db);
    auto track = get_track_by_id(**db, "restored");
    ASSERT_TRUE(track && *track);
    // The count goes through the writer connection of the same handle, so it sees the library the
    // start really opened, after the restore was put in place.
    EXPECT_EQ(*(*db)->writer.query_int64("SELECT COUNT(*) FROM tracks WHERE audio_corrupt = 1"), 0);
  }
  EXPECT_EQ(read_file(data / "vornix-health.json"), "{\"samples\":[]}");
  EXPECT_EQ(damaged_file_copies(data / "vornix-health.json").size(), 1u);
  EXPECT_FALSE(fs::exists(data / ".db-auto-healed.json"));
  EXPECT_FALSE(fs::exists(data / ".ingest-work" / "abandoned"));
  for (const auto& f : leftovers) EXPECT_FALSE(fs::exists(f)) << f;
  for (const auto& f : lookalikes) EXPECT_EQ(read_file(f), "mine") << f;

  // Breadcrumbs, the deep link and its traces.
  EXPECT_TRUE(contains(run.crumbs, "startup_repair|vornix-health.json reparado automáticamente tras JSON corrupto"));
  // Payloads are recorded as JSON text, so a string arrives with its quotes. The track link gives
  // two events, the whole link and the bare id, while a playlist link gives only the first.
  EXPECT_EQ(run.sink->payloads("vornix://deep-link"), std::vector<std::string>{"\"vornix://track/42\""});
  EXPECT_EQ(run.sink->payloads("vornix://play-track"), std::vector<std::string>{"\"42\""});
  auto entries = s.flight_recorder->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].category, "deep_link");
  EXPECT_EQ(entries[0].message, "vornix://track/42");

  // Threads and the tray.
  EXPECT_TRUE(eventually([] {
    auto t = thread_names();
    return t.contains("vornix-oxe-audi") && t.contains("vornix-playback");
  }));
  EXPECT_TRUE(eventually([&] { return run.pause_calls().size() == 2; }));
  EXPECT_EQ(run.pause_calls(), (std::vector<std::chrono::milliseconds>{kCascadeFirstPause, kCascadeSecondPause}));
  auto icon = s.tray_icon.lock();
  ASSERT_TRUE(icon);
  EXPECT_EQ(**icon, tray);
}

// A restore made while a profile was open staged its databases in that profile's folder: the start that opens
// the profile applies them there (it used to look in the base data folder only, so the restore never took).
TEST(ShellSetup, APendingRestoreInTheProfilesFolderIsAppliedThere) {
  SetupRun run;
  const auto data = run.data_dir();
  fs::create_directories(data);
  fs::path workspace;
  {
    // The manager is closed at the end of this block, before the start opens the same folder with
    // a manager of its own.
    ProfileManager pm(data);
    auto profile = create_dual_profile(pm, "Ana", std::nullopt);
    ASSERT_TRUE(profile) << profile.error().text();
    workspace = profile->paths.root;
    auto registry = load_profiles_registry(data);
    ASSERT_TRUE(registry);
    // Creating the profile is not enough: the start opens the profile recorded as last active.
    // Without this the base data folder would be the active one and the check on the workspace
    // below would stop the test.
    registry->last_active_profile_id = profile->entry.id;
    ASSERT_TRUE(save_profiles_registry(data, *registry));
  }
  testing::TempDir staging;
  make_library(staging / "lib.db", "restored-in-profile");
  fs::copy_file(staging / "lib.db", workspace / "vornix.db.restore");

  auto state = run.run();
  ASSERT_TRUE(state) << state.error().to_string();
  // This is an ASSERT because the checks after it mean nothing if another folder is active: they
  // would look for the restored track in the wrong library.
  ASSERT_EQ(active_data_dir(**state), workspace);
  EXPECT_FALSE(fs::exists(workspace / "vornix.db.restore"));
  auto db = lock_db((*state)->db);
  ASSERT_TRUE(db);
  auto track = get_track_by_id(**db, "restored-in-profile");
  ASSERT_TRUE(track);
  EXPECT_TRUE(track->has_value());
}

// Covers how one link is picked from the arguments: a blank flag value counts as no link, the
// first link wins over later ones, and a value with another scheme gives a breadcrumb and no
// event. Only crumbs under "deep_link|" are compared, since other steps may record their own.
TEST(ShellSetup, DeepLinkArgumentsAreLookedForOnce) {
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    std::vector<std::string> deep;
    std::vector<std::string> play;
    std::vector<std::string> crumbs;
  };
  const Case cases[] = {
      {"no link", {"vornix", "--other"}, {}, {}, {}},
      {"empty flag value is no link", {"vornix", "--vornix-uri=  "}, {}, {}, {}},
      {"playlist link: only the deep link", {"vornix", "vornix://playlist/7"}, {"\"vornix://playlist/7\""}, {}, {}},
      {"first link wins", {"vornix", "vornix://track/1", "vornix://track/2"}, {"\"vornix://track/1\""}, {"\"1\""}, {}},
      {"other scheme after the flag", {"vornix", "--vornix-uri=https://x"}, {}, {},
       {"deep_link|esquema invalido: se esperaba vornix://"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetupRun run;
    run.options.start_audio = false;
    run.options.start_background = false;
    run.options.args = c.args;
    ASSERT_TRUE(run.run());
    EXPECT_EQ(run.sink->payloads("vornix://deep-link"), c.deep);
    EXPECT_EQ(run.sink->payloads("vornix://play-track"), c.play);
    std::vector<std::string> links;
    for (const auto& l : run.crumbs)
      if (l.starts_with("deep_link|")) links.push_back(l);
    EXPECT_EQ(links, c.crumbs);
  }
}

TEST(ShellSetup, TrayFailureIsPrintedAndTheStartGoesOn) {
  SetupRun run;
  run.options.start_audio = false;
  run.options.start_background = false;
  // The hook fails the way a missing window icon would. Set-up must print the reason to stderr,
  // carry on, and leave an empty pointer in the state, so code that uses the tray has to expect
  // null there.
  run.options.shell.build_tray = [](std::span<const TrayMenuItem>) -> Result<std::shared_ptr<TrayIcon>> {
    return fail(std::string(kNoWindowIcon));
  };
  ::testing::internal::CaptureStderr();
  auto state = run.run();
  const auto err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(state);
  EXPECT_NE(err.find("Bandeja del sistema no disponible: icono de ventana no disponible\n"), std::string::npos) << err;
  auto icon = (*state)->tray_icon.lock();
  ASSERT_TRUE(icon);
  EXPECT_EQ(**icon, nullptr);
}

// The runtime check runs at every start, beside it: each problem is recorded under "startup_integrity", kept for
// the page's start notices and for «Salud», and the notices are sent again once the check ends, for a page that
// asked before.
TEST(ShellSetup, TheRuntimeCheckAtStartRecordsWhatItFinds) {
  struct Case {
    std::string_view name;
    std::vector<std::string_view> programs; // what the search path holds
    std::vector<std::string> problems;
  };
  const Case cases[] = {
      {"both programs", {"yt-dlp", "ffmpeg"}, {}},
      {"no downloader", {"ffmpeg"}, {"yt-dlp no encontrado"}},
      {"neither", {}, {"yt-dlp no encontrado", "ffmpeg no encontrado"}},
  };
  const char* saved_path = std::getenv("PATH");
  // Copied into a string now, because a later setenv may change or free what the pointer from
  // getenv refers to. A PATH that was not set at all is put back as an empty one.
  const std::string path_before = saved_path != nullptr ? saved_path : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Notices and check results are kept for the whole process, so what an earlier case found
    // would be counted in this one without these two calls.
    clear_start_notices();
    clear_startup_integrity();
    SetupRun run;
    run.options.start_audio = false;
    run.options.start_background = false;
    // With an hour of patience the check won't start because time ran out during the test. Only
    // note_library_page_answered() below lets it go on, which is what makes the "not yet checked"
    // expectation reliable.
    run.options.library_check_patience = std::chrono::hours(1);
    const fs::path bin = run.home.home() / "bin";
    for (const auto program : c.programs) {
      // A stub that does nothing and succeeds is enough to count as a program found, provided it
      // can be executed. PATH then names this folder alone, so programs installed on the machine
      // don't change the outcome.
      write_file(bin / std::string(program), "#!/bin/sh\nexit 0\n");
      fs::permissions(bin / std::string(program), fs::perms::owner_all);
    }
    // In the "neither" case no stub was written, so the folder is made here: PATH then points at
    // an existing, empty folder.
    fs::create_directories(bin);
    ::setenv("PATH", bin.c_str(), 1); // until the check has ended: it looks the programs up beside the start
    auto state = run.run();
    // ASSERT_TRUE on the next line returns from the test on failure, so PATH has to be put back
    // first or the tests after it would run with the temporary one.
    if (!state) ::setenv("PATH", path_before.c_str(), 1);
    ASSERT_TRUE(state) << state.error().to_string();
    // It reads the whole library file: not before the page has shown the library.
    EXPECT_FALSE(startup_integrity().checked);
    note_library_page_answered();
    std::vector<std::string> want;
    for (const auto& p : c.problems) want.push_back("startup_integrity|" + p);
    const auto recorded = [&] {
      std::lock_guard lock(run.mutex);
      std::vector<std::string> out;
      for (const auto& crumb : run.crumbs)
        if (crumb.starts_with("startup_integrity|")) out.push_back(crumb);
      return out;
    };
    // Both conditions are needed. With no problems expected the list is long enough from the
    // start, and only the checked flag tells that the check has finished.
    EXPECT_TRUE(eventually([&] { return recorded().size() >= want.size() && startup_integrity().checked; }));
    // The wait above accepts more crumbs than wanted. Once the threads have ended the list is
    // final, so the exact comparison below also catches a problem recorded twice or too many.
    run.app->stop_threads(); // the check has ended
    ::setenv("PATH", path_before.c_str(), 1);
    EXPECT_EQ(recorded(), want);
    std::vector<std::string> shown;
    for (const auto& n : start_notices())
      if (n.source == "startup_integrity") shown.push_back(n.message);
    EXPECT_EQ(shown.size(), want.size());
    const auto found = startup_integrity();
    EXPECT_TRUE(found.checked);
    EXPECT_EQ(found.problems, c.problems);
    EXPECT_EQ(found.healthy, c.problems.empty());
    const auto sent = run.sink->payloads(kStartNoticesEvent);
    if (c.problems.empty()) {
      EXPECT_TRUE(sent.empty());
    } else {
      // One event carries the whole list however many problems there are: the "neither" case has
      // two problems and still sends once. With no problems nothing is sent.
      ASSERT_EQ(sent.size(), 1U);
      EXPECT_EQ(sent[0], json::to_text(start_notices()));
    }
  }
  clear_start_notices();
  clear_startup_integrity();
}

// A downloader health file that asks for a refresh (pending, or three extractor failures in a row) gets the update at
// start, on a worker of its own; once it worked the counters are reset, and the outcome is recorded either way.
TEST(ShellSetup, TheDownloaderIsRepairedAtStartWhenItsHealthAsks) {
  struct Case {
    std::string_view name;
    std::string health;
    bool refreshed;
    bool update_works;
    std::optional<bool> recorded; // the "startup_refresh" outcome
    bool still_asks;
  };
  const Case cases[] = {
      {"a pending refresh", R"({"consecutive_extractor_failures":0,"pending_startup_refresh":true,"host_circuits":{}})", true,
       true, true, false},
      {"three failures", R"({"consecutive_extractor_failures":3,"pending_startup_refresh":false,"host_circuits":{}})", true, true,
       true, false},
      {"two failures", R"({"consecutive_extractor_failures":2,"pending_startup_refresh":false,"host_circuits":{}})", false, true,
       std::nullopt, false},
      {"an update that fails", R"({"consecutive_extractor_failures":4,"pending_startup_refresh":true,"host_circuits":{}})", true,
       false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetupRun run;
    run.options.start_audio = false;
    run.options.start_background = false;
    write_file(run.data_dir() / kYtdlpHealthFile, c.health);
    // Counted by the worker that runs the refresh and read by the test, hence atomic.
    std::atomic<int> updates{0};
    run.options.refresh_downloader = [&]() -> Result<bool> {
      ++updates;
      if (!c.update_works) return fail("descargar yt-dlp: sin red");
      return true;
    };
    std::mutex m;
    std::vector<bool> outcomes;
    // The recorder is process-wide and refers to this case's locals, so it is taken away again
    // once the worker has ended. Other actions are filtered out, since only the start's own
    // refresh is under test.
    set_ytdlp_outcome_recorder([&](std::string_view action, bool ok, std::optional<std::string_view>) {
      std::lock_guard lock(m);
      if (action == "startup_refresh") outcomes.push_back(ok);
    });
    auto state = run.run();
    ASSERT_TRUE(state) << state.error().to_string();
    // Ending the threads waits for the refresh, so the counter and the outcomes are final and need
    // no polling.
    run.app->stop_threads(); // the refresh's worker has ended
    set_ytdlp_outcome_recorder({});
    EXPECT_EQ(updates.load(), c.refreshed ? 1 : 0);
    EXPECT_EQ(outcomes, c.recorded ? std::vector<bool>{*c.recorded} : std::vector<bool>{});
    // After an update that worked the file no longer asks. After a failed one the counters stay,
    // here at 4 with the refresh still pending, so the next start tries again. Two failures are
    // below the limit of three and don't ask at all.
    EXPECT_EQ(load_ytdlp_health(run.data_dir()), c.still_asks);
  }
}

// A data folder on a full disk (a small tmpfs of this test's own mount namespace, filled): the start goes on with
// the library open for reading only, or with none when it had none yet, and says so; nothing is written, and a
// refused write says why in Spanish. Run by "shell.full_disk" under unshare -m, as root.
TEST(FullDisk, AFullDataDiskStillStartsAndSaysSo) {
  struct Case {
    std::string_view name;
    bool had_library;
  };
  for (const Case c : {Case{"a library of earlier runs", true}, Case{"a first start", false}}) {
    SCOPED_TRACE(c.name);
    clear_start_notices();
    testing::TempDir mount_point;
    const fs::path data = mount_point / "data";
    fs::create_directories(data);
    // Mounting needs root, and a mount namespace of its own keeps the tmpfs out of the rest of the
    // system. Six megabytes leave room for a library while being quick to fill.
    ASSERT_EQ(::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=6m"), 0) << std::strerror(errno);
    struct Unmount {
      fs::path at;
      // Runs on every way out of the case, including a failed ASSERT. It is declared after the
      // temporary folder and before the runs, so the applications end first, then the mount goes,
      // and only then is the folder removed. MNT_DETACH lets the unmount succeed even if a file in
      // it is still open.
      ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{data};
    // The first run ends with this block, so its library is closed before the disk is filled and
    // opened again by the second start.
    if (c.had_library) {
      SetupRun first;
      first.options.data_dir = data;
      first.options.start_audio = false;
      first.options.start_background = false;
      auto state = first.run();
      ASSERT_TRUE(state) << state.error().to_string();
      auto db = lock_db((*state)->db);
      ASSERT_TRUE(db);
      ASSERT_TRUE((*db)->writer.execute("INSERT INTO tracks (id, title, artist, album, file_path, created_at) "
                                        "VALUES ('t1', 'Tema', 'a', 'b', '/m/t1.flac', 'now')"));
    }
    {
      // Every byte taken.
      std::ofstream fill(data / "relleno", std::ios::binary);
      // Blocks of 64 KiB fill the disk quickly: 6 MiB hold at most 96 of them. Flushing after each
      // write brings a full disk into the stream's state, which ends the loop. Less than one block
      // may still be free then, so the second file takes what is left byte by byte.
      const std::string block(1 << 16, '\0');
      while (fill.write(block.data(), static_cast<std::streamsize>(block.size()))) fill.flush();
    }
    {
      std::ofstream more(data / "relleno2", std::ios::binary);
      while (more.put('x')) more.flush();
    }

    SetupRun run;
    run.options.data_dir = data;
    run.options.start_audio = false;
    run.options.start_background = false;
    auto state = run.run();
    ASSERT_TRUE(state) << state.error().to_string();
    std::vector<std::string> disk;
    for (const auto& n : start_notices())
      if (n.source == "disk") disk.push_back(n.message);
    ASSERT_EQ(disk.size(), 1u);
    EXPECT_NE(disk.front().find("está lleno"), std::string::npos) << disk.front();
    auto db = lock_db((*state)->db);
    ASSERT_TRUE(db);
    // The tables can be queried in both cases. With a library of earlier runs the one track
    // inserted before is still there; on a first start the count is 0, not an error.
    EXPECT_EQ(*(*db)->writer.query_int64("SELECT COUNT(*) FROM tracks"), c.had_library ? 1 : 0);
    auto refused = (*db)->writer.execute("INSERT INTO tracks (id, title, artist, album, file_path, created_at) "
                                         "VALUES ('t2', 'Otro', 'a', 'b', '/m/t2.flac', 'now')");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), sql::kReadOnlyLibraryText);
    // The program's own writes say it in Spanish, never the system's "No space left on device".
    auto saved = write_json_atomic(data / "vornix_config.json", std::string(4096, 'x'));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().to_string(), kDiskFullText);
  }
  clear_start_notices();
}

// No state or settings file is rewritten before its own reader has read it: the settings files that do not read
// cleanly keep the user's bytes (a key given twice is not settled, text after the object is not cut off), and a state
// file past any sane size is kept aside once and told, instead of being parsed at every start.
TEST(ShellSetup, StateAndSettingsFilesKeepTheirBytesUntilTheirReadersHaveThem) {
  clear_start_notices();
  SetupRun run;
  run.options.start_audio = false;
  run.options.start_background = false;
  const auto data = run.data_dir();
  // A vault that locks on start, written twice over by a tool; the configuration with a tail after its object.
  const std::string vault = R"({"pin_hash": null, "lock_on_startup": true, "private_folder_paths": [], )"
                            R"("private_playlist_ids": [], "lock_on_startup": false})";
  const std::string config = "{\"music_root\": \"/m\"}\n}garbage";
  write_file(data / "vault.json", vault);
  write_file(data / "vornix_config.json", config);
  // A runaway writer's update state: one valid object far past any state file's size.
  std::string huge = R"({"schema_versions": {"database": 37, "config": 0, "settings": 3}, "pad": ")";
  // The text stays a valid JSON object and goes 1024 bytes and more past the limit, so size is the
  // only reason to put it aside.
  huge.append(static_cast<std::size_t>(kStateFileMaxBytes) + 1024, 'x');
  huge += "\"}";
  write_file(data / "vornix-update-state.json", huge);

  auto state = run.run();
  ASSERT_TRUE(state) << state.error().to_string();
  EXPECT_EQ(read_file(data / "vault.json"), vault);
  EXPECT_TRUE(damaged_file_copies(data / "vault.json").empty()); // the vault's own reader keeps it aside, not set-up
  // The configuration's reader kept the user's bytes aside before going on with its defaults.
  const auto config_kept = damaged_file_copies(data / "vornix_config.json");
  ASSERT_EQ(config_kept.size(), 1u);
  EXPECT_EQ(read_file(config_kept.front()), config);
  // The notice must name the copy's own file name, since that is how the user finds the settings
  // that were replaced by defaults.
  EXPECT_TRUE(std::ranges::any_of(start_notices(), [&](const StartNotice& n) {
    return n.source == "config" && n.message.find(path_to_text(config_kept.front().filename())) != std::string::npos;
  }));

  const auto kept = damaged_file_copies(data / "vornix-update-state.json");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(fs::file_size(kept.front()), huge.size());
  // Begun afresh, or not written yet (the marking above failed, so this start records no versions).
  EXPECT_TRUE(!fs::exists(data / "vornix-update-state.json") || fs::file_size(data / "vornix-update-state.json") < 4096u);
  std::vector<std::string> told;
  for (const auto& n : start_notices())
    if (n.message.starts_with("vornix-update-state.json medía ")) told.push_back(n.message);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told.front().find(path_to_text(kept.front().filename())), std::string::npos) << told.front();
  // The damaged vault also stops the settings migration from marking versions. That shows as a
  // breadcrumb while the start itself succeeds.
  EXPECT_TRUE(std::ranges::any_of(run.crumbs, [](const std::string& c) {
    return c.starts_with("update_migrations|") && c.find("no se marca") != std::string::npos;
  }));
  clear_start_notices();
}

// A saved device that is there and fails to open is forgotten; one that is not connected now (a USB DAC
// unplugged) is kept for its return, the default device sounding meanwhile.
TEST(ShellSetup, OutputDeviceThatNoLongerOpensIsForgottenAndAnUnpluggedOneKept) {
  // The null host knows only "Speakers". A saved "Headphones" therefore counts as unplugged and is
  // kept, while "Speakers" with an open_error is present but refuses, and is forgotten.
  struct Case {
    std::string_view name;
    std::optional<std::string> saved;
    std::optional<std::string> kept;
    std::optional<std::string> open_error; // the device's own failure, instead of the host's open
  };
  const Case cases[] = {
      {"device still there", "Speakers", "Speakers", std::nullopt},
      {"device not connected", "Headphones", "Headphones", std::nullopt},
      {"device there but refusing", "Speakers", std::nullopt, "el dispositivo no admite reproducción"},
      {"none saved", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetupRun run;
    run.options.start_background = false;
    // The hook is set only for the refusing device; the other cases go through the host's own
    // open. The error text is copied into the lambda, so it does not depend on the table entry.
    if (c.open_error) run.options.check_output_device = [e = *c.open_error](const std::string&) -> Status { return fail(e); };
    const auto data = run.data_dir();
    ASSERT_TRUE(set_config_output_device(data, c.saved));
    ASSERT_TRUE(run.run());
    // The choice lives in two places, the configuration file and the process-wide preference. Both
    // are checked, because forgetting it in one alone would let the device come back from the
    // other.
    EXPECT_EQ(load_config(data).ui.oxe_output_device_id, c.kept);
    EXPECT_EQ(preferred_output_device(), c.kept);
  }
}

// A saved device whose open or close never returns (a sink that stopped reading) costs the start the bound: the
// start goes on with the device kept, and says so.
TEST(ShellSetup, OutputDeviceThatNeverAnswersIsKeptAndTheStartGoesOn) {
  SetupRun run;
  run.options.start_background = false;
  std::promise<void> release;
  // A shared_future can be copied, and so can a lambda that captures it. The option that holds the
  // hook may need to copy it, which a plain future would not allow.
  std::shared_future<void> released = release.get_future().share();
  run.options.check_output_device = [released](const std::string&) -> Status {
    released.wait();
    return {};
  };
  const auto data = run.data_dir();
  ASSERT_TRUE(set_config_output_device(data, "Speakers"));
  auto state = run.run();
  // The device answers only now: set-up had to go on without it.
  release.set_value();
  ASSERT_TRUE(state) << state.error().to_string();
  EXPECT_EQ(load_config(data).ui.oxe_output_device_id, "Speakers");
  EXPECT_EQ(preferred_output_device(), "Speakers");
  std::vector<std::string> notes;
  for (const auto& l : run.crumbs)
    if (l.starts_with("audio_engine|")) notes.push_back(l);
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "audio_engine|la salida Speakers no respondió en 2000 ms; el arranque sigue sin esperarla"}));
}

TEST(ShellSetup, FailuresThatStopTheStartCarryTheirStep) {
  // Each case spoils the data folder before the start. An error must carry the failing step's own
  // prefix, and no state may be registered afterwards, so callers don't find a half-built one.
  struct Case {
    std::string_view name;
    std::function<void(const fs::path&)> prepare;
    std::string prefix;
  };
  const Case cases[] = {
      {"data directory cannot be made",
       [](const fs::path& data) { write_file(data, "a file where the folder goes"); }, "no se pudo crear app_data_dir: "},
      {"pending restore cannot be applied",
       [](const fs::path& data) {
         write_file(data / "vornix.db.restore", "x");
         write_file(data / "vornix.db.restore-wal", "x");
         write_file(data / "vornix.db-shm", "x"); // an old companion (a library file would be migrated first)
         write_file(data / "blocker", "x");
         // The note says a restore was interrupted in its "aside" phase, with a keep path below
         // "blocker". That is a plain file, so nothing can be created under it and resuming the
         // restore has to fail.
         write_file(data / "vornix.db.restore-apply.json",
                    R"({"phase":"aside","keep":")" + (data / "blocker" / "k").string() + R"("})");
       },
       "no se pudo aplicar respaldo pendiente: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetupRun run;
    run.options.start_audio = false;
    run.options.start_background = false;
    c.prepare(run.data_dir());
    auto state = run.run();
    ASSERT_FALSE(state);
    EXPECT_TRUE(state.error().to_string().starts_with(c.prefix)) << state.error().to_string();
    EXPECT_EQ(run.app->try_state(), nullptr);
  }
}

TEST(ShellSetup, StateRegistryKeepsTheFirstState) {
  SetupRun first;
  first.options.start_audio = false;
  first.options.start_background = false;
  auto a = first.run();
  ASSERT_TRUE(a);
  SetupRun second;
  second.options.start_audio = false;
  second.options.start_background = false;
  auto b = second.run();
  ASSERT_TRUE(b);
  EXPECT_NE((*a)->node_id, (*b)->node_id); // a fresh device id at every start

  // manage() refuses a second state and says so by returning false. Code that already holds the
  // first state keeps working with the same library handle.
  EXPECT_FALSE(first.app->manage(*b));
  EXPECT_EQ(first.app->try_state(), *a);
  EXPECT_EQ(first.app->try_state()->db, (*a)->db);
}

TEST(ShellSetup, PoisonedLocksFallBack) {
  SetupRun run;
  run.options.start_audio = false;
  run.options.start_background = false;
  auto state = run.run();
  ASSERT_TRUE(state);
  auto& s = **state;
  // Throws while the guard is held, so unwinding releases it and leaves the lock marked as
  // poisoned. The parameter is generic because the guarded values have different types.
  auto poison = [](auto& guarded) {
    try {
      auto l = guarded.lock();
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  };
  poison(s.current_data_dir);
  poison(s.music_root);
  poison(s.max_ingest_workers);
  poison(s.party_ports);
  EXPECT_EQ(active_data_dir(s), s.data_dir);
  EXPECT_EQ(music_root(s).error().message(), kPoisonedLock);
  EXPECT_EQ(canonical_music_root(s).error().message(), kPoisonedLock);
  EXPECT_EQ(max_ingest_workers(s), 1u);
  EXPECT_EQ(party_ports(s).http, 28765);
}

TEST(ShellSafeMode, FlagOrTwoFailedStartsGiveTheReducedState) {
  struct Case {
    std::string_view name;
    std::function<void(const fs::path&)> prepare;
    bool safe;
  };
  // The limit is two failed starts in a row: a count of 2 gives safe mode and 1 does not. The flag
  // has to be a regular file, so a folder of the same name is ignored.
  const Case cases[] = {
      {"safe-mode.flag", [](const fs::path& d) { write_file(d / "safe-mode.flag", "Modo seguro activo."); }, true},
      {"two failed starts",
       [](const fs::path& d) { write_file(d / "vornix-updates" / "boot_failure_count.json", "{\"consecutive_failures\": 2}"); },
       true},
      {"one failed start", [](const fs::path& d) { write_file(d / "vornix-updates" / "boot_failure_count.json", "{\"consecutive_failures\": 1}"); },
       false},
      {"a folder named safe-mode.flag", [](const fs::path& d) { fs::create_directories(d / "safe-mode.flag"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetupRun run;
    run.options.start_audio = false;
    run.options.start_background = false;
    fs::create_directories(run.data_dir());
    c.prepare(run.data_dir());
    ::testing::internal::CaptureStderr();
    auto state = run.run();
    const auto err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(state) << state.error().to_string();
    EXPECT_EQ((*state)->safe_mode, c.safe);
    // Compares two booleans, so the message must appear in safe mode and must also be absent from
    // a normal start.
    EXPECT_EQ(err.find("modo seguro de recuperación") != std::string::npos, c.safe);
  }
}

TEST(ShellSafeMode, LeavingMakesTheNextStartANormalOne) {
  struct Case {
    std::string_view name;
    std::function<void(const fs::path&)> prepare;
  };
  const Case cases[] = {
      {"the flag", [](const fs::path& d) { write_file(d / "safe-mode.flag", "Modo seguro activo."); }},
      {"the counter",
       [](const fs::path& d) { write_file(d / "vornix-updates" / "boot_failure_count.json", "{\"consecutive_failures\": 2}"); }},
      {"both, and a failed install",
       [](const fs::path& d) {
         write_file(d / "safe-mode.flag", "x");
         write_file(d / "vornix-updates" / "install-failed.flag", "x");
         write_file(d / "vornix-updates" / "boot_failure_count.json", "{\"consecutive_failures\": 7}");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetupRun run;
    run.options.start_audio = false;
    run.options.start_background = false;
    const auto data = run.data_dir();
    fs::create_directories(data);
    c.prepare(data);
    ::testing::internal::CaptureStderr();
    auto safe = run.run();
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(safe) << safe.error().to_string();
    // Checks the starting point: without a first start in safe mode, a normal second one would
    // prove nothing.
    ASSERT_TRUE((*safe)->safe_mode);

    ASSERT_TRUE(clear_update_safe_mode(data));
    // An application keeps the first state it is given, so the second start needs a new one. The
    // options hold their own pointer to it and must be changed as well, or set-up would go on
    // using the old application.
    run.app = std::make_shared<Application>();
    run.options.app = run.app;
    auto next = run.run();
    ASSERT_TRUE(next) << next.error().to_string();
    EXPECT_FALSE((*next)->safe_mode);
  }
}

TEST(ShellSafeMode, RecoveryStubIsFreshAndTheLibraryUntouched) {
  SetupRun run;
  run.options.args = {"vornix", "vornix://track/1"};
  const auto data = run.data_dir();
  fs::create_directories(data);
  write_file(data / "safe-mode.flag", "x");
  // A stub from an earlier safe start, with a track in it. The count of 0 further down shows that
  // it is made anew and not opened again.
  make_library(data / ".recovery-stub.db", "left-over");
  make_library(data / "vornix.db", "mine");
  // Taken once the library has been written and closed, then compared byte for byte after the
  // start. Even an open that changed only the file's header would be noticed.
  const auto library_bytes = read_file(data / "vornix.db");
  run.options.shell.build_tray = [](std::span<const TrayMenuItem>) -> Result<std::shared_ptr<TrayIcon>> {
    ADD_FAILURE() << "no tray in safe mode";
    return fail("x");
  };

  ::testing::internal::CaptureStderr();
  auto state = run.run();
  const auto err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(state) << state.error().to_string();
  EXPECT_EQ(err, "Vornix: modo seguro de recuperación (sin biblioteca ni motor de audio)\n");

  // These four steps come before or make the decision and are shared with the normal start. After
  // them the trace continues with the built steps of the safe-mode table.
  std::vector<std::string> expected{"data_directory", "stale_profile_locks", "atomic_write_leftovers", "safe_mode_decision"};
  for (const auto& n : names(safe_mode_setup_steps(), true)) expected.push_back(n);
  EXPECT_EQ(run.trace.ran, expected);

  auto& s = **state;
  EXPECT_TRUE(s.safe_mode);
  EXPECT_TRUE(s.ingest_paused.load());
  // Zero workers together with the pause flag keep ingest from running, while a normal start has
  // one worker and no pause.
  EXPECT_EQ(max_ingest_workers(s), 0u);
  EXPECT_EQ(active_data_dir(s), data);
  EXPECT_EQ(*music_root(s), data);
  // The guard is a temporary that ends with this statement, so the block below can take the same
  // lock again.
  EXPECT_EQ((*lock_db(s.db))->path, data / ".recovery-stub.db");
  {
    auto db = lock_db(s.db);
    ASSERT_TRUE(db);
    EXPECT_EQ(*(*db)->writer.query_int64("SELECT COUNT(*) FROM tracks"), 0);
  }
  EXPECT_EQ(read_file(data / "vornix.db"), library_bytes);
  EXPECT_TRUE(run.sink->events().empty()); // no deep link in safe mode
  EXPECT_TRUE(run.pause_calls().empty());  // no background group
}

// A b-tree page of a table no schema step reads is overwritten: the open passes over it, only the whole-file
// check finds it.
void damage_unread_table(const fs::path& path) {
  std::int64_t root = 0, page_size = 0;
  {
    auto db = open_database(path);
    ASSERT_TRUE(db) << db.error().to_string();
    ASSERT_TRUE(db->writer.execute_batch("CREATE TABLE keepsake (x); INSERT INTO keepsake VALUES (randomblob(100));"
                                         "PRAGMA wal_checkpoint(TRUNCATE);"));
    // The root page is looked up, not assumed, because its number depends on how many tables the
    // schema has made before this one. The connection closes at the end of the block, before the
    // file is changed underneath it.
    root = *db->writer.query_int64("SELECT rootpage FROM sqlite_master WHERE name = 'keepsake'");
    page_size = *db->writer.query_int64("PRAGMA page_size");
  }
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  // SQLite numbers pages from 1, so page n starts at (n - 1) * page_size: page 5 of 4096 bytes
  // starts at 16384. Exactly one page is overwritten, which leaves the schema and the tracks
  // readable.
  file.seekp((root - 1) * page_size);
  const std::string junk(static_cast<std::size_t>(page_size), '\x5a');
  file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  ASSERT_TRUE(file.good());
  file.close();
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

// Finds the copies that quarantining a damaged library leaves beside it. The test uses their
// number as a signal: none while the check is held, one after the damage was dealt with.
std::vector<fs::path> library_backups(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().starts_with("vornix_corrupt_") && e.path().extension() == ".bak") out.push_back(e.path());
  return out;
}

// The start shows the library before anything reads the whole file: the window is shown and the first page
// answered from the file while the check waits on its own thread (held here, as a slow check of a large file
// would be); the damage it then finds is quarantined as an open would have, and the handle serves a new library.
TEST(ShellSetup, TheLibraryCheckRunsBesideTheStartAfterTheFirstPage) {
  SetupRun run;
  run.options.start_audio = false;
  run.options.start_background = false;
  const auto data = run.data_dir();
  fs::create_directories(data);
  make_library(data / "vornix.db", "kept");
  damage_unread_table(data / "vornix.db");
  // Makes sure the damage is real and can be found by the whole-file check; otherwise the test
  // could pass on an intact library.
  ASSERT_TRUE(library_file_damaged(data / "vornix.db"));
  std::mutex m;
  std::vector<std::string> order;
  const auto record = [&](std::string what) {
    std::lock_guard lock(m);
    order.push_back(std::move(what));
  };
  const auto seen = [&] {
    std::lock_guard lock(m);
    return order;
  };
  std::promise<void> release;
  auto released = release.get_future().share();
  run.options.library_check_patience = std::chrono::hours(1); // however slow the start, the page comes first
  // Runs on the check's own thread and blocks there until the test releases it. Recording first
  // lets the test see that the check was reached while the library has not yet been touched by it.
  run.options.before_library_check = [&, released] {
    record("check");
    released.wait();
  };
  MainWindowHooks window{.show_main_window = [&]() -> Status {
    record("shown");
    return {};
  }};
  ASSERT_TRUE(run_outer_setup(false, run.options, window));
  auto state = run.app->try_state();
  ASSERT_TRUE(state);
  // Takes the lock anew for each call, so the check can replace the library between two calls. A
  // failed lock or query gives -1, which matches neither of the counts expected, 1 before and 0
  // after.
  const auto tracks_now = [&] {
    auto guard = lock_db(state->db);
    return guard ? (*guard)->reader.query_int64("SELECT COUNT(*) FROM tracks").value_or(-1) : -1;
  };
  EXPECT_EQ(tracks_now(), 1); // the page reads the library as it lies
  const fs::path folder = (*lock_db(state->db))->path.parent_path();
  // "page" is recorded before the check is allowed to go on. The other way round, the check's
  // thread could record itself first and the order would vary from run to run.
  record("page");
  note_library_page_answered();
  ASSERT_TRUE(eventually([&] { return seen().size() == 3; }));
  EXPECT_EQ(seen(), (std::vector<std::string>{"shown", "page", "check"}));
  EXPECT_EQ(tracks_now(), 1); // the library answers while the check runs
  EXPECT_TRUE(library_backups(folder).empty());

  release.set_value();
  // Both signs are asked for together, because the backup can exist a moment before the handle
  // serves the new, empty library.
  EXPECT_TRUE(eventually([&] { return library_backups(folder).size() == 1 && tracks_now() == 0; }));
  EXPECT_TRUE(eventually([&] { return !fs::exists(folder / ".db-auto-healed.json"); }));
  auto guard = lock_db(state->db);
  ASSERT_TRUE(guard);
  EXPECT_EQ((*guard)->writer.query_text("PRAGMA quick_check").value_or(""), "ok");
}

TEST(ShellSetup, OuterSetupRecordsTheLaunchMode) {
  struct Case {
    std::string_view name;
    bool notice;
    std::vector<std::string> calls;
    bool has_state;
  };
  // A primary launch makes and shows the window and registers a state. A notice launch prepares
  // the notice window and stops there, so code that runs in it finds no state.
  const Case cases[] = {
      {"primary", false, {"ensure", "show"}, true},
      {"notice", true, {"ensure", "notice"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetupRun run;
    run.options.start_audio = false;
    run.options.start_background = false;
    std::vector<std::string> calls;
    MainWindowHooks window{.ensure_main_window = [&]() -> Status { calls.emplace_back("ensure"); return {}; },
                           .show_main_window = [&]() -> Status { calls.emplace_back("show"); return {}; },
                           .prepare_notice_window = [&]() -> Status { calls.emplace_back("notice"); return {}; }};
    ASSERT_TRUE(run_outer_setup(c.notice, run.options, window));
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(run.app->launch_mode(), c.notice);
    EXPECT_EQ(run.app->try_state() != nullptr, c.has_state);
    // The launch mode can be set once: a second call is refused and the first value stays.
    EXPECT_FALSE(run.app->set_launch_mode(!c.notice));
    EXPECT_EQ(run.app->launch_mode(), c.notice);
  }
}

TEST(ShellSetup, BackgroundGroupKeepsItsOrderAndStopsDuringAPause) {
  std::vector<std::string> expected_run, expected_pending;
  for (const auto& s : background_steps()) (s.built ? expected_run : expected_pending).emplace_back(s.name);
  EXPECT_EQ(expected_run, (std::vector<std::string>{"pause_400ms", "pause_5s"}));
  EXPECT_EQ(expected_pending.front(), "discord_presence");
  EXPECT_EQ(expected_pending.back(), "playlist_watch");

  auto app = std::make_shared<Application>();
  SetupTrace full;
  // Called directly, so the group runs on the test's own thread and the trace is complete when the
  // call returns.
  start_background_workers(app, {.pause = [](auto, auto) { return true; }, .trace = &full});
  EXPECT_EQ(full.ran, expected_run);
  EXPECT_EQ(full.placeholders, expected_pending);

  SetupTrace stopped;
  // A pause that returns false ends the group at once. Not even a placeholder is recorded, which
  // shows that the first pause stands before all the other steps.
  start_background_workers(app, {.pause = [](auto, auto) { return false; }, .trace = &stopped});
  EXPECT_EQ(stopped.ran, std::vector<std::string>{"pause_400ms"});
  EXPECT_TRUE(stopped.placeholders.empty());

  // The real pause ends at once when the thread is asked to stop.
  std::stop_source stop;
  stop.request_stop();
  SetupTrace real;
  // An empty pause selects the real, timed one. The stop was requested beforehand, so the wait
  // ends immediately and the group leaves after its first step.
  start_background_workers(app, {.pause = {}, .trace = &real}, stop.get_token());
  EXPECT_EQ(real.ran, std::vector<std::string>{"pause_400ms"});
}

TEST(ShellSetup, RegisteredWorkerStartsInItsStepsPlace) {
  auto app = std::make_shared<Application>();
  std::vector<std::string> order;
  set_background_worker("playlist_watch", [&](const std::shared_ptr<Application>& held) {
    EXPECT_EQ(held, app);
    order.emplace_back("playlist_watch started");
  });
  SetupTrace trace;
  start_background_workers(app, {.pause = [](auto, auto) { return true; }, .trace = &trace});
  // An empty function takes the worker out of the process-wide table. It is done before the
  // expectations because the worker refers to locals of this test.
  set_background_worker("playlist_watch", {});
  EXPECT_EQ(order, std::vector<std::string>{"playlist_watch started"});
  ASSERT_FALSE(trace.ran.empty());
  EXPECT_EQ(trace.ran.back(), "playlist_watch");
  EXPECT_EQ(std::count(trace.placeholders.begin(), trace.placeholders.end(), "playlist_watch"), 0);
  // Removed again: back to a placeholder.
  SetupTrace after;
  start_background_workers(app, {.pause = [](auto, auto) { return true; }, .trace = &after});
  EXPECT_EQ(after.placeholders.back(), "playlist_watch");
}

TEST(ShellSetup, RegisteredSetupStepRunsInItsPlaceWithTheStateRegistered) {
  SetupRun run;
  run.options.start_background = false;
  std::shared_ptr<AppState> seen;
  set_setup_worker("idle_worker", [&](const std::shared_ptr<Application>& held) {
    EXPECT_EQ(held, run.app);
    seen = held->try_state();
  });
  auto state = run.run();
  // The table is read while the worker is still registered, since "built" depends on that. The
  // same call after the removal must list the step as a placeholder again.
  const auto listed = normal_setup_steps();
  set_setup_worker("idle_worker", {});
  ASSERT_TRUE(state) << state.error().to_string();
  EXPECT_EQ(seen, *state);
  EXPECT_TRUE(contains(run.trace.ran, "idle_worker"));
  EXPECT_FALSE(contains(run.trace.placeholders, "idle_worker"));
  EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [](const auto& s) { return s.name == "idle_worker" && s.built; }));
  const auto after = normal_setup_steps();
  EXPECT_TRUE(std::any_of(after.begin(), after.end(), [](const auto& s) { return s.name == "idle_worker" && !s.built; }))
      << "removed again: back to a placeholder";
}

TEST(ShellSetup, SetupWorkersReachTheWindowsScriptRunner) {
  SetupRun run;
  run.options.start_background = false;
  std::vector<std::string> scripts;
  run.options.shell.eval_main_script = [&](std::string_view script) { scripts.emplace_back(script); };
  for (const char* step : {"vault", "optimizer"}) { // one deferred until the state exists, one in its place
    set_setup_worker(step, [step](const std::shared_ptr<Application>&) { eval_setup_main_script(step); });
  }
  auto state = run.run();
  set_setup_worker("vault", {});
  set_setup_worker("optimizer", {});
  ASSERT_TRUE(state) << state.error().to_string();
  EXPECT_EQ(scripts, (std::vector<std::string>{"vault", "optimizer"}));
  // The script runner is bound only for the length of a run. A late call does nothing, so the
  // number of scripts stays at two.
  eval_setup_main_script("after"); // the run is over: its window is no longer reached this way
  EXPECT_EQ(scripts.size(), 2u);
}

// Steps that stand before the state (the vault's) still run, in their order, once it is registered.
TEST(ShellSetup, WorkersOfStepsBeforeTheStateRunOnceItIsRegistered) {
  SetupRun run;
  run.options.start_background = false;
  std::vector<std::string> order;
  for (const char* step : {"vault", "e2e_bootstrap"}) {
    // The step is captured by value because the loop variable is gone by the time set-up calls the
    // worker; the rest is captured by reference and outlives the run.
    set_setup_worker(step, [&, step](const std::shared_ptr<Application>& held) {
      EXPECT_NE(held->try_state(), nullptr) << step;
      order.emplace_back(step);
    });
  }
  auto state = run.run();
  set_setup_worker("vault", {});
  set_setup_worker("e2e_bootstrap", {});
  ASSERT_TRUE(state) << state.error().to_string();
  EXPECT_EQ(order, (std::vector<std::string>{"vault", "e2e_bootstrap"}));
  EXPECT_TRUE(contains(run.trace.ran, "vault"));
  EXPECT_FALSE(contains(run.trace.placeholders, "vault"));
}

TEST(ShellSetup, EndToEndSettingsComeFromTheEnvironment) {
  struct Case {
    std::string_view name;
    std::optional<std::string> flag;
    std::optional<std::string> pin;
    bool enabled;
    std::string expected_pin;
  };
  // Only the exact text "1" switches the mode on; " 1" and "01" don't. A PIN must be four digits,
  // and it is kept as text, so "0420" does not lose its leading zero. Anything else gives the
  // default "7391" without turning the mode off.
  const Case cases[] = {
      {"absent", std::nullopt, std::nullopt, false, "7391"},
      {"exactly 1", "1", std::nullopt, true, "7391"},
      {"a word", "true", std::nullopt, false, "7391"},
      {"blank before", " 1", std::nullopt, false, "7391"},
      {"leading zero", "01", std::nullopt, false, "7391"},
      {"own pin", "1", "0420", true, "0420"},
      {"pin of five digits ignored", "1", "12345", true, "7391"},
      {"pin with letters ignored", "1", "12a4", true, "7391"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = read_e2e_settings([&](std::string_view name) -> std::optional<std::string> {
      if (name == kE2eEnv) return c.flag;
      if (name == kE2ePinEnv) return c.pin;
      return std::nullopt;
    });
    EXPECT_EQ(s.enabled, c.enabled);
    EXPECT_EQ(s.pin, c.expected_pin);
  }
}

TEST(Setup, HistoryRepairRunsAfterAnAutoHealOrOnADamagedListeningDatabaseAndItsNoticesReachThePage) {
  struct Case {
    const char* name;
    bool healed;
    bool damaged;
    bool runs;
  };
  const Case cases[] = {
      {"nothing to repair", false, false, false},
      {"the library auto-healed", true, false, true},
      {"a listening database damaged", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetupRun run;
    const auto data = run.data_dir();
    fs::create_directories(data);
    if (c.healed) write_file(data / ".db-auto-healed.json", "{}");
    std::vector<fs::path> folders, checked;
    // Registers two functions: the repair itself and the question whether a listening database is
    // damaged. The repair must run if either the auto-heal marker is present or the answer is yes.
    set_history_repair(
        [&](const fs::path& folder, Database& db) {
          folders.push_back(folder);
          EXPECT_TRUE(db.writer.query_int64("SELECT COUNT(*) FROM tracks")); // the library, locked for the call
          return std::vector<RepairNotice>{{"vornix-brain.db", "recreated_from_sessions", "es", "en"}};
        },
        [&](const fs::path& folder) {
          // Asked before the library opens, so before any later step could open a listening database.
          EXPECT_FALSE(fs::exists(folder / "vornix.db"));
          checked.push_back(folder);
          return c.damaged;
        });
    auto state = run.run();
    // Both functions refer to this case's vectors, so they are removed before the ASSERT can leave
    // the test.
    set_history_repair({});
    ASSERT_TRUE(state) << state.error().to_string();
    // The question is asked exactly once in all three cases, even when the marker alone would
    // decide. The notices then reach the page in a single event, and with no repair there is none.
    EXPECT_EQ(checked, std::vector<fs::path>{data});
    EXPECT_EQ(folders, c.runs ? std::vector<fs::path>{data} : std::vector<fs::path>{});
    const auto notices = run.sink->payloads("db-auto-healed");
    ASSERT_EQ(notices.size(), c.runs ? 1u : 0u);
    if (c.runs) {
      EXPECT_NE(notices[0].find("recreated_from_sessions"), std::string::npos);
    }
  }
}

} // namespace
} // namespace vornix
