// A release made by the real release tools, served by the stand-in update server, checked and
// downloaded by the application's code and installed by the real vornix-updater.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "release_server.hpp"
#include "vornix/emit/recording_sink.hpp"
#include "vornix/testing/loopback_port.hpp"
#include "vornix/update/update_state.hpp"
#include "vornix/updates/check.hpp"
#include "vornix/updates/route.hpp"

namespace vornix::updates {
namespace {

namespace fs = std::filesystem;
using vornix::testing::read_file;
using vornix::testing::TempDir;
using vornix::testing::write_file;

const std::string kOldProgram = "#!/bin/sh\necho 0.1.86\n";
const std::string kNewProgram = "#!/bin/sh\necho 0.1.87\n";

std::string library_text(char fill, const std::string& tail) { return std::string(200'000, fill) + tail; }

struct Installation {
  TempDir install;
  TempDir data;
  RecordingEventSink sink;
  fs::path exe = install / "vornix";
  explicit Installation(const std::map<std::string, std::string>& files) {
    for (const auto& [name, content] : files) write_file(install / name, content);
    ::chmod(exe.c_str(), 0755);
  }
  UpdateSettings settings(const testing::ReleaseServer& server) const {
    UpdateSettings s;
    s.default_feed_base = server.url("/releases/update");
    s.manifest_key_hex = server.public_hex();
    s.ca_file = server.ca_file();
    s.program_path = exe;
    s.pause = [](std::chrono::milliseconds) {};
    return s;
  }
  bool run_updater(const fs::path& installer) const {
    return testing::run_quietly(std::string(VORNIX_UPDATER) + " --install --no-ui --installer " + testing::quoted(installer) +
                                " --vornix-exe " + testing::quoted(exe) + " --data-dir " + testing::quoted(data.path()) + " > " +
                                testing::quoted(data / "updater.out") + " 2>&1");
  }
};

// The real vornix-gateway serving a release folder on a free port of 127.0.0.1 until destroyed.
class Gateway {
public:
  explicit Gateway(const fs::path& data_dir) : port_(vornix::testing::free_loopback_port()) {
    const std::string program = VORNIX_GATEWAY;
    std::vector<std::string> env{"VORNIX_GATEWAY_DATA_DIR=" + data_dir.string(), "VORNIX_GATEWAY_PORT=" + std::to_string(port_),
                                 "VORNIX_GATEWAY_BIND=127.0.0.1", "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Ready once it takes a connection.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 200; ++i) {
      const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
      a.sin_port = htons(port_);
      const bool up = ::connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(probe);
      if (up) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ADD_FAILURE() << "vornix-gateway did not start";
  }
  ~Gateway() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
  pid_t pid_ = 0;
  std::uint16_t port_ = 0;
};

TEST(UpdateRelease, TheGatewayServesAReleaseFromCheckToInstall) {
  const std::map<std::string, std::string> old_files{{"vornix", kOldProgram}, {"libvornix.so.1", library_text('b', "0.1.86")}};
  const std::map<std::string, std::string> new_files{{"vornix", kNewProgram},
                                                     {"libvornix.so.1", library_text('b', "0.1.87 lib")}};
  testing::ReleaseServer release(old_files, new_files);
  Gateway gateway(release.dir() / "releases");
  release.serve_from(gateway.base());
  // Patches only: a manifest naming the whole package is served that package instead.
  release.publish(/*with_patches=*/true, /*with_package=*/false);
  Installation app(old_files);
  auto settings = app.settings(release);
  settings.default_feed_base = gateway.base() + "/releases/update";
  settings.ca_file.clear();

  // The gateway serves the folder as it is: a manifest changed after signing is not taken.
  const auto manifest_path = release.dir() / "releases/update/stable.json";
  const std::string signed_text = read_file(manifest_path);
  auto forged = signed_text;
  forged.replace(forged.find("0.1.87"), 6, "0.1.99");
  write_file(manifest_path, forged);
  auto refused = check_for_updates(app.data.path(), std::nullopt, std::nullopt, settings);
  ASSERT_FALSE(refused) << write_update_check_result(*refused);
  EXPECT_NE(refused.error().message().find("firma ed25519 del manifest no válida"), std::string::npos)
      << refused.error().message();
  write_file(manifest_path, signed_text);

  auto check = check_for_updates(app.data.path(), std::nullopt, std::nullopt, settings);
  ASSERT_TRUE(check) << check.error().to_string();
  ASSERT_TRUE(check->update_available);
  EXPECT_EQ(check->manifest.version, "0.1.87");
  auto staged = download_update(app.sink, app.data.path(), check->manifest, std::nullopt, settings);
  ASSERT_TRUE(staged) << staged.error().to_string();
  // The patches were taken, not the package: a stage folder of patched files.
  EXPECT_TRUE(fs::exists(fs::path(*staged) / "delta-install.json"));
  EXPECT_EQ(read_file(fs::path(*staged) / "bin/vornix"), kNewProgram);
  ASSERT_TRUE(app.run_updater(*staged)) << read_file(app.data / "updater.out");
  EXPECT_EQ(read_file(app.exe), kNewProgram);
  EXPECT_EQ(read_file(app.install / "libvornix.so.1"), new_files.at("libvornix.so.1"));
  EXPECT_TRUE(release.requests().empty()); // every byte came from the gateway
}

TEST(UpdateRelease, AResumeTheGatewayAnswersWholeStartsTheFileAfresh) {
  const std::map<std::string, std::string> old_files{{"vornix", kOldProgram}};
  const std::map<std::string, std::string> new_files{{"vornix", kNewProgram}};
  testing::ReleaseServer release(old_files, new_files);
  Gateway gateway(release.dir() / "releases");
  release.serve_from(gateway.base());
  const auto m = release.publish(/*with_patches=*/false, /*with_package=*/true);
  Installation app(old_files);
  auto settings = app.settings(release);
  settings.default_feed_base = gateway.base() + "/releases/update";
  settings.ca_file.clear();

  // A partial file left by an earlier run, not the package's first bytes: the gateway answers the
  // ranged request with 200 and the whole file, which must replace it rather than follow it.
  write_file(app.data / "vornix-updates/pending/vornix-0.1.87.zip.partial", std::string(4096, 'x'));
  auto done = download_update(app.sink, app.data.path(), m, std::nullopt, settings);
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(read_file(*done), release.package());
}

TEST(UpdateRelease, DeltaReleaseFromCheckToInstall) {
  const std::map<std::string, std::string> old_files{{"vornix", kOldProgram}, {"libvornix.so.1", library_text('a', "0.1.86")}};
  const std::map<std::string, std::string> new_files{{"vornix", kNewProgram},
                                                     {"libvornix.so.1", library_text('a', "0.1.87 lib")}};
  testing::ReleaseServer server(old_files, new_files);
  server.publish(/*with_patches=*/true, /*with_package=*/false);
  Installation app(old_files);
  const auto settings = app.settings(server);

  auto check = check_for_updates(app.data.path(), std::nullopt, std::nullopt, settings);
  ASSERT_TRUE(check) << check.error().to_string();
  ASSERT_TRUE(check->update_available);
  EXPECT_EQ(check->manifest.version, "0.1.87");

  // The page hands the manifest back as JSON; it is read and verified again.
  const auto echoed = *update::read_update_manifest(update::write_update_manifest_compact(check->manifest));
  auto staged = download_update(app.sink, app.data.path(), echoed, std::nullopt, settings);
  ASSERT_TRUE(staged) << staged.error().to_string();
  EXPECT_TRUE(fs::exists(fs::path(*staged) / "delta-install.json"));
  EXPECT_EQ(read_file(app.exe), kOldProgram);

  ASSERT_TRUE(app.run_updater(*staged)) << read_file(app.data / "updater.out");
  EXPECT_EQ(read_file(app.exe), kNewProgram);
  EXPECT_EQ(read_file(app.install / "libvornix.so.1"), new_files.at("libvornix.so.1"));
  const auto state = *update::load_update_state(app.data.path());
  EXPECT_FALSE(state.pending_version);
  EXPECT_EQ(state.changelog_pending_version, "0.1.87");
}

TEST(UpdateRelease, FullPackageOverHttpsResumedAfterACutThenInstalled) {
  const std::map<std::string, std::string> old_files{{"vornix", kOldProgram}};
  const std::map<std::string, std::string> new_files{{"vornix", kNewProgram}};
  testing::ReleaseServer server(old_files, new_files, /*https=*/true);
  auto m = server.publish(/*with_patches=*/false, /*with_package=*/true);
  Installation app(old_files);
  const auto settings = app.settings(server);

  server.set_options({.honour_range = true,
                      .fail_first = 2,
                      .cut_first_after = 250'000,
                      .throttle_chunk = 0,
                      .throttle_pause = std::chrono::milliseconds(0)});
  auto cut = download_update(app.sink, app.data.path(), m, std::nullopt, settings);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "chunk descarga");
  EXPECT_EQ(update::load_update_state(app.data.path())->consecutive_download_failures, 1u);

  auto resumed = download_update(app.sink, app.data.path(), m, std::nullopt, settings);
  ASSERT_TRUE(resumed) << resumed.error().to_string();
  EXPECT_EQ(read_file(*resumed), server.package());
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().headers.at("range"), "bytes=250000-");

  ASSERT_TRUE(app.run_updater(*resumed)) << read_file(app.data / "updater.out");
  EXPECT_EQ(read_file(app.exe), kNewProgram);
}

TEST(UpdateRelease, RedirectsAndServersThatIgnoreRanges) {
  const std::map<std::string, std::string> files{{"vornix", kOldProgram}};
  testing::ReleaseServer server(files, {{"vornix", kNewProgram}});
  auto m = server.publish(false, true);
  Installation app(files);
  auto settings = app.settings(server);
  // A manifest whose package moved: the redirect is followed (the signature covers the address).
  m.download_url = server.url("/moved/vornix-0.1.87.zip");
  // Re-signing is the release tool's job; the test key signs the moved address instead.
  const auto key = testing::ReleaseKey::make();
  m = key.sign(m);
  settings.manifest_key_hex = key.public_hex;
  server.set_options({.honour_range = false,
                      .fail_first = 0,
                      .cut_first_after = 100'000,
                      .throttle_chunk = 0,
                      .throttle_pause = std::chrono::milliseconds(0)});
  ASSERT_FALSE(download_update(app.sink, app.data.path(), m, std::nullopt, settings));
  auto whole = download_update(app.sink, app.data.path(), m, std::nullopt, settings);
  ASSERT_TRUE(whole) << whole.error().to_string();
  EXPECT_EQ(read_file(*whole), server.package());
}

} // namespace
} // namespace vornix::updates
