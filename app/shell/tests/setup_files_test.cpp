// The normal start against damaged, private and unmigrated files in the data folder.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vornix/base/faulty_file_ops.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/base/json.hpp"
#include "vornix/config/config.hpp"
#include "vornix/config/global_config.hpp"
#include "vornix/emit/recording_sink.hpp"
#include "vornix/emit/sentinel_payloads.hpp"
#include "vornix/oxe/output.hpp"
#include "vornix/oxe/output_host.hpp"
#include "vornix/oxe/output_virtual.hpp"
#include "vornix/pipeline/checkpoint.hpp"
#include "vornix/platform/folders.hpp"
#include "vornix/profiles/manager.hpp"
#include "vornix/profiles/migration.hpp"
#include "vornix/profiles/paths.hpp"
#include "vornix/profiles/registry.hpp"
#include "vornix/profiles/workspace.hpp"
#include "vornix/runtime/update_state.hpp"
#include "vornix/shell/setup.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {
namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// A start on a temporary home without audio or background threads, recording its breadcrumbs.
struct QuietStart {
  QuietStart() {
    VirtualHostOptions host;
    host.devices = {VirtualDeviceInfo{.name = "Speakers"}};
    install_audio_host(make_null_host(host));
    set_preferred_output_device(std::nullopt);
    options.app = app;
    options.args = {"vornix"};
    options.start_audio = false;
    options.start_background = false;
    options.breadcrumb = [this](std::string_view tag, std::string_view message) {
      std::lock_guard lock(mutex);
      crumbs.push_back(std::string(tag) + "|" + std::string(message));
    };
    options.env = [](std::string_view) { return std::nullopt; };
  }
  [[nodiscard]] fs::path data_dir() const { return *platform::data_dir(); }
  Result<std::shared_ptr<AppState>> run() { return run_setup(options); }

  testing::TempHome home;
  std::shared_ptr<Application> app = std::make_shared<Application>();
  SetupOptions options;
  std::mutex mutex;
  std::vector<std::string> crumbs;
};

std::vector<std::string> lines_of_file(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::uint32_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A damaged global.json used to stop the start ("plan arranque Dual: parsear …"). It is kept aside,
// replaced by the defaults, and the start goes on.
TEST(ShellSetupFiles, DamagedMachineConfigurationIsKeptAsideAndTheStartGoesOn) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"torn", R"({"schema_version": 1, "dual_onboarding_compl)"},
      {"wrong type", R"({"schema_version": "1"})"},
      {"nested 400000 deep", std::string(400000, '[')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuietStart start;
    const auto global = global_config_path(start.data_dir());
    fs::create_directories(global.parent_path());
    write_file(global, c.text);

    auto state = start.run();
    ASSERT_TRUE(state) << state.error().to_string();
    auto copies = damaged_file_copies(global);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_file(copies.front()), c.text);
    auto now = load_global_config(start.data_dir());
    ASSERT_TRUE(now) << now.error().to_string();
    EXPECT_EQ(*now, GlobalConfig{});
  }
}

// A damaged profiles.json used to stop every start ("plan arranque Dual: parsear …"). It is kept aside,
// rebuilt from the profile folders (a vault that may hold a PIN keeps the profile behind it), the
// profile question is asked again, and the user is told once.
TEST(ShellSetupFiles, DamagedProfileRegistryIsRebuiltFromTheProfileFolders) {
  struct Case {
    const char* name;
    std::string text;
    bool with_folders;
  };
  const Case cases[] = {
      {"torn", R"({"profiles":)", true},
      {"wrong type", R"({"schema_version": 1, "profiles": 7})", true},
      {"nested 400000 deep", std::string(400000, '['), true},
      {"torn, no profile folders", R"({"profiles":)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuietStart start;
    const auto data = start.data_dir();
    fs::create_directories(data);
    if (c.with_folders) {
      ASSERT_TRUE(create_profile_workspace(
          data, ProfileEntry{.id = "b2", .slug = "zafiro", .display_name = "Zafiro", .created_at = "2026-02-01T00:00:00Z"}));
      ASSERT_TRUE(create_profile_workspace(
          data, ProfileEntry{.id = "a1", .slug = "rubi", .display_name = "Rubí", .created_at = "2026-01-01T00:00:00Z"}));
      write_file(profiles_dir(data, "b2") / "vault.json", R"({"pin_hash": "x"})");
    }
    const auto registry_file = profiles_registry_path(data);
    write_file(registry_file, c.text);

    auto state = start.run();
    ASSERT_TRUE(state) << state.error().to_string();
    auto copies = damaged_file_copies(registry_file);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_file(copies.front()), c.text);
    auto now = load_profiles_registry(data);
    ASSERT_TRUE(now) << now.error().to_string();
    if (c.with_folders) {
      ASSERT_EQ(now->profiles.size(), 2u);
      EXPECT_TRUE(now->dual_enabled);
      EXPECT_FALSE(now->last_active_profile_id);
      EXPECT_EQ(now->profiles[0].id, "a1");
      EXPECT_EQ(now->profiles[0].display_name, "Rubí");
      EXPECT_TRUE(now->profiles[0].is_primary);
      EXPECT_FALSE(now->profiles[0].pin_required);
      EXPECT_EQ(now->profiles[1].id, "b2");
      EXPECT_TRUE(now->profiles[1].pin_required);
    } else {
      EXPECT_TRUE(now->profiles.empty());
    }
    int told = 0;
    for (const auto& crumb : start.crumbs) told += crumb.starts_with("profiles_registry_rebuilt|") ? 1 : 0;
    EXPECT_EQ(told, 1);
  }
}

// A profile folder whose own file does not read either is not dropped without a word: the user is told
// of the rebuild and of that folder, which stays as it was, out of the list.
TEST(ShellSetupFiles, AProfileTheRebuildCannotReadIsNamedToTheUser) {
  QuietStart start;
  auto sink = std::make_shared<RecordingEventSink>();
  start.app->events().add_sink(sink);
  const auto data = start.data_dir();
  fs::create_directories(data);
  ASSERT_TRUE(create_profile_workspace(
      data, ProfileEntry{.id = "a1", .slug = "rubi", .display_name = "Rubí", .created_at = "2026-01-01T00:00:00Z"}));
  ASSERT_TRUE(create_profile_workspace(
      data, ProfileEntry{.id = "c3", .slug = "coral", .display_name = "Coral", .created_at = "2026-03-01T00:00:00Z"}));
  const fs::path torn = profiles_dir(data, "c3") / "profile.json";
  write_file(torn, R"({"id": "c3", "slug":)");
  write_file(profiles_dir(data, "c3") / "vornix.db", "the library, as it was");
  write_file(profiles_registry_path(data), R"({"profiles":)");

  auto state = start.run();
  ASSERT_TRUE(state) << state.error().to_string();
  auto now = load_profiles_registry(data);
  ASSERT_TRUE(now) << now.error().to_string();
  ASSERT_EQ(now->profiles.size(), 1u);
  EXPECT_EQ(now->profiles[0].id, "a1");
  EXPECT_EQ(read_file(torn), R"({"id": "c3", "slug":)");
  EXPECT_EQ(read_file(profiles_dir(data, "c3") / "vornix.db"), "the library, as it was");

  const auto told = sink->payloads("db-auto-healed");
  ASSERT_EQ(told.size(), 1u);
  auto notices = json::from_text<std::vector<RepairNotice>>(told[0]);
  ASSERT_TRUE(notices) << told[0];
  ASSERT_EQ(notices->size(), 2u) << told[0];
  EXPECT_EQ((*notices)[0].action, "rebuilt");
  EXPECT_EQ((*notices)[0].message_es, kRegistryRebuiltText);
  EXPECT_EQ((*notices)[1].action, "left_out");
  EXPECT_EQ((*notices)[1].message_es, std::string(kRegistryLeftOutText) + profiles_dir(data, "c3").string());
  EXPECT_EQ((*notices)[1].message_en, std::string(kRegistryLeftOutTextEn) + profiles_dir(data, "c3").string());
}

// A damaged profiles.json whose copy cannot be kept (a full disk), or whose rebuilt list cannot be written,
// used to stop every start ("plan arranque Dual: guardar copia de …"). The start goes on with the list
// rebuilt for this run, the damaged file stays byte for byte, the user is told once; and no later save
// replaces the file before its copy is kept.
TEST(ShellSetupFiles, ADamagedProfileListThatCannotBeKeptOrReplacedNeverStopsTheStart) {
  struct Case {
    const char* name;
    int copies_passing; // kept copies and writes that go through before the disk is full
    bool copy_kept;
  };
  const Case cases[] = {{"no copy can be made", 0, false}, {"copied, but the list cannot be written", 1, true}};
  const std::string torn = R"({"profiles":)";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuietStart start;
    FaultyFileOps full;
    full.fail_after(FileOp::CreateNew, c.copies_passing, ENOSPC, -1);
    start.options.profile_list_files = &full;
    auto sink = std::make_shared<RecordingEventSink>();
    start.app->events().add_sink(sink);
    const auto data = start.data_dir();
    fs::create_directories(data);
    ASSERT_TRUE(create_profile_workspace(
        data, ProfileEntry{.id = "a1", .slug = "rubi", .display_name = "Rubí", .created_at = "2026-01-01T00:00:00Z"}));
    ASSERT_TRUE(create_profile_workspace(
        data, ProfileEntry{.id = "b2", .slug = "zafiro", .display_name = "Zafiro", .created_at = "2026-02-01T00:00:00Z"}));
    const auto registry_file = profiles_registry_path(data);
    write_file(registry_file, torn);

    auto state = start.run();
    ASSERT_TRUE(state) << state.error().to_string();
    EXPECT_EQ(read_file(registry_file), torn);
    EXPECT_EQ(damaged_file_copies(registry_file).size(), c.copy_kept ? 1u : 0u);
    // The profile question is asked from the rebuilt list.
    ProfileManager& pm = *(*state)->profile_manager;
    const auto listed = read_root_manifest(pm);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->profiles.size(), 2u);
    EXPECT_EQ(listed->profiles[0].id, "a1");
    EXPECT_FALSE(listed->last_active_profile_id);
    EXPECT_TRUE(listed->dual_enabled);

    const auto told = sink->payloads("db-auto-healed");
    ASSERT_EQ(told.size(), 1u);
    auto notices = json::from_text<std::vector<RepairNotice>>(told[0]);
    ASSERT_TRUE(notices) << told[0];
    ASSERT_EQ(notices->size(), 1u) << told[0];
    EXPECT_EQ((*notices)[0].action, "rebuilt_in_memory");
    EXPECT_TRUE((*notices)[0].message_es.starts_with(kRegistryUnsavedText)) << (*notices)[0].message_es;
    int crumbs = 0;
    for (const auto& crumb : start.crumbs) crumbs += crumb.starts_with("profiles_registry_rebuilt|") ? 1 : 0;
    EXPECT_EQ(crumbs, 1);

    // Still full: a save is refused and the damaged file stays. With room again the list is saved.
    auto chosen = *listed;
    chosen.last_active_profile_id = "b2";
    EXPECT_FALSE(write_root_manifest(pm, chosen));
    EXPECT_EQ(read_file(registry_file), torn);
    EXPECT_EQ(damaged_file_copies(registry_file).size(), c.copy_kept ? 1u : 0u);
    full.fail(FileOp::CreateNew, 0, 0);
    ASSERT_TRUE(write_root_manifest(pm, chosen));
    const auto copies = damaged_file_copies(registry_file);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_file(copies.front()), torn);
    const auto saved = load_profiles_registry(data);
    ASSERT_TRUE(saved) << saved.error().to_string();
    EXPECT_EQ(saved->last_active_profile_id, std::optional<std::string>("b2"));
  }
}

// A damaged settings file, or one nested past what the reader takes, never stops the start either.
TEST(ShellSetupFiles, DamagedSettingsAndStateFilesNeverStopTheStart) {
  QuietStart start;
  const auto data = start.data_dir();
  fs::create_directories(data);
  const std::string deep = std::string(400000, '[');
  write_file(data / "vornix_config.json", deep);
  write_file(data / "vornix-runtime.json", deep);
  write_file(data / "vornix-update-state.json", deep);
  auto state = start.run();
  ASSERT_TRUE(state) << state.error().to_string();
  for (const char* name : {"vornix_config.json", "vornix-runtime.json", "vornix-update-state.json"}) {
    SCOPED_TRACE(name);
    auto copies = damaged_file_copies(data / name);
    ASSERT_FALSE(copies.empty());
    EXPECT_EQ(read_file(copies.front()), deep);
  }
}

// The data folder and what the start writes into it are the user's alone.
TEST(ShellSetupFiles, DataFolderAndItsStateFilesArePrivate) {
  QuietStart start;
  auto state = start.run();
  ASSERT_TRUE(state) << state.error().to_string();
  const auto data = start.data_dir();
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "core"), 0700u);
  for (const auto& file : {data / "vornix_config.json", global_config_path(data), data / std::string(kUpdateStateFile)}) {
    SCOPED_TRACE(file.string());
    EXPECT_EQ(mode_of(file), 0600u);
  }
}

// State files an older version made open to others (0644) are the user's alone once the start has read them.
TEST(ShellSetupFiles, StateFilesLeftOpenToOthersAreMadePrivate) {
  QuietStart start;
  const auto data = start.data_dir();
  fs::create_directories(data / "core");
  ASSERT_TRUE(save_global_config(data, GlobalConfig{}));
  write_file(data / "vornix_config.json", R"({"music_root": ")" + (start.home.home() / "Music" / "Vornix").string() + R"("})");
  write_file(data / std::string(kUpdateStateFile), R"({"schema_versions": {"database": 36, "config": 0, "settings": 2}})");
  write_file(profiles_registry_path(data), profiles_registry_to_text(ProfilesRegistry{}));
  write_file(data / "core" / "crash_log.txt", "[2026-01-01] línea\n");
  const fs::path files[] = {global_config_path(data), data / "vornix_config.json", data / std::string(kUpdateStateFile),
                            profiles_registry_path(data), data / "core" / "crash_log.txt"};
  for (const auto& file : files) fs::permissions(file, fs::perms(0644));
  auto state = start.run();
  ASSERT_TRUE(state) << state.error().to_string();
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    EXPECT_EQ(mode_of(file), 0600u);
  }
}

// Whether a flock on the file is waited for (a "->" line of /proc/locks names its inode).
bool flock_waited_for(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  for (const auto& line : lines_of_file("/proc/locks"))
    if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos) return true;
  return false;
}

// The updater changes the update state from its own process under an flock: the start's settings
// migration waits for it and keeps what the updater wrote.
TEST(ShellSetupFiles, TheSettingsMigrationWaitsForTheUpdatersLock) {
  QuietStart start;
  const auto data = start.data_dir();
  fs::create_directories(data);
  const fs::path state_file = data / std::string(kUpdateStateFile);
  write_file(state_file, R"({"schema_versions": {"database": 36, "config": 0, "settings": 2}})");
  const fs::path lock_file = state_file.string() + ".lock";
  const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  std::atomic<bool> finished{false};
  Result<std::shared_ptr<AppState>> state = fail("sin arrancar");
  std::thread run([&] {
    state = start.run();
    finished = true;
  });
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!finished && !flock_waited_for(lock_file) && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  const bool waited = flock_waited_for(lock_file);
  EXPECT_TRUE(waited);
  EXPECT_FALSE(finished);
  // What the updater writes meanwhile.
  write_file(state_file, R"({"schema_versions": {"database": 36, "config": 0, "settings": 2}, "pending_version": "0.1.87"})");
  ::close(fd);
  run.join();
  ASSERT_TRUE(state) << state.error().to_string();
  auto update = load_update_state(data);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->schema_versions, (SchemaVersions{37, 1, 3}));
  const json::Value* pending = update->others.find("pending_version");
  ASSERT_NE(pending, nullptr);
  EXPECT_TRUE(pending->is_string() && pending->text == "0.1.87");
}

// The settings migration runs at every start: the configuration is marked once, the update state
// records this build's schema versions, and a failure is a breadcrumb, not a stop.
TEST(ShellSetupFiles, SettingsMigrationRunsAtStart) {
  {
    QuietStart start;
    const auto data = start.data_dir();
    fs::create_directories(data);
    write_file(data / "vornix_config.json", R"({"music_root": "/srv/music", "telemetry_enabled": false})");
    write_file(
        data / std::string(kUpdateStateFile),
        R"({"schema_versions": {"database": 36, "config": 0, "settings": 2}, "integrity_score": 40, "pending_version": null})");
    auto state = start.run();
    ASSERT_TRUE(state) << state.error().to_string();

    auto config = json::parse(read_file(data / "vornix_config.json"));
    ASSERT_TRUE(config);
    ASSERT_NE(config->find("schema_version"), nullptr);
    EXPECT_EQ(*config->find("schema_version"), json::Value(1));
    EXPECT_EQ(*config->find("telemetry_enabled"), json::Value(false));
    auto update = load_update_state(data);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->schema_versions, (SchemaVersions{37, 1, 3}));
    EXPECT_EQ(update->integrity_score, 100);
    EXPECT_NE(update->others.find("pending_version"), nullptr) << "members of the update machinery are kept";
    for (const auto& crumb : start.crumbs) EXPECT_FALSE(crumb.starts_with("update_migrations|")) << crumb;
  }
  {
    SCOPED_TRACE("a vault file that does not read");
    QuietStart start;
    const auto data = start.data_dir();
    fs::create_directories(data);
    write_file(data / "vault.json", "not json");
    auto state = start.run();
    ASSERT_TRUE(state) << state.error().to_string();
    bool recorded = false;
    for (const auto& crumb : start.crumbs) recorded = recorded || crumb.starts_with("update_migrations|");
    EXPECT_TRUE(recorded);
    EXPECT_EQ(read_file(data / "vault.json"), "not json") << "a file that holds secrets is never reset";
  }
}

} // namespace
} // namespace vornix

namespace vornix {
namespace {

// Before any job can run, the start removes the work folders that no checkpoint vouches for and
// nobody touched for two days; a folder whose checkpoint reads is kept for its job's next run.
TEST(ShellSetupFiles, StaleIngestWorkIsSweptAtStart) {
  QuietStart start;
  const auto work = start.data_dir() / ".ingest-work";
  const auto old = std::chrono::system_clock::now() - std::chrono::hours(49);
  auto make = [&](const std::string& name, const std::string& checkpoint) {
    write_file(work / name / "source.webm.part", "x");
    write_file(work / name / ".vornix-checkpoint.json", checkpoint);
    fs::last_write_time(work / name, fs::file_time_type::clock::from_sys(old));
  };
  make("corrupt", "{\"job_id\":");
  make("valid", ingest_checkpoint_text(IngestCheckpoint{.job_id = "valid", .url = "https://x.test/a", .updated_at = "t"}));
  auto state = start.run();
  ASSERT_TRUE(state) << state.error().to_string();
  EXPECT_FALSE(fs::exists(work / "corrupt"));
  EXPECT_TRUE(fs::exists(work / "valid" / "source.webm.part"));
}

} // namespace
} // namespace vornix
