#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "command_fixture.hpp"
#include "vornix/testing/audio_fixtures.hpp"
#include "vornix/testing/eventually.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;

// A host on 127.0.0.1 that accepts every connection and never answers; release() drops them all, so that the
// calls held on them fail at once and later ones are refused.
class SilentHost {
public:
  SilentHost() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 128) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0)
      throw std::runtime_error("silent host: no socket");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SilentHost() { release(); }
  SilentHost(const SilentHost&) = delete;
  SilentHost& operator=(const SilentHost&) = delete;

  [[nodiscard]] std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  [[nodiscard]] std::size_t accepted() const { return accepted_.load(); }
  void release() {
    if (!thread_.joinable()) return;
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

private:
  void serve() {
    std::vector<int> held;
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) break;
      if (int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC); fd >= 0) {
        held.push_back(fd);
        ++accepted_;
      }
    }
    ::close(listen_fd_);
    for (int fd : held) ::close(fd);
  }

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> accepted_ = 0;
  std::thread thread_;
};

class NetworkCommands : public testing::CommandFixture {
protected:
  // Dispatches without waiting; `answers` counts the replies.
  void start(std::string name, std::string args) {
    ASSERT_TRUE(dispatch_command(state, CommandCall{.name = std::move(name), .args_json = std::move(args)},
                                 [this](bool ok, std::string json) {
                                   std::lock_guard lock(mutex);
                                   replies.emplace_back(ok, std::move(json));
                                 }));
  }
  std::size_t answered() {
    std::lock_guard lock(mutex);
    return replies.size();
  }
  std::mutex mutex;
  std::vector<std::pair<bool, std::string>> replies;
};

// Calls to a host that never answers hold only the network workers: a one-file import, started after them and
// queued on the shared runtime, is answered while every one of them is still waiting.
TEST_F(NetworkCommands, ASilentHostHoldsNoLibraryCommand) {
  SilentHost host;
  const fs::path song = home.home() / "picks" / "uno.mp3";
  testing::make_audio(song, "sine=frequency=440:sample_rate=44100:duration=1");
  pick(song);

  constexpr std::size_t kCalls = 12;
  for (std::size_t i = 0; i < kCalls; ++i) {
    if (i % 2 == 0) start("fetch_wallpaper_image_cmd", R"({"url":")" + host.url(fmt::format("/w{}.jpg", i)) + R"("})");
    else start("install_theme_from_url_cmd", R"({"url":")" + host.url(fmt::format("/t{}.zip", i)) + R"("})");
  }
  ASSERT_TRUE(testing::eventually([&] { return host.accepted() >= kNetworkWorkers; }));

  const auto imported = testing::call(state, "import_audio_files_cmd", R"({"paths":[")" + song.string() + R"("]})");
  ASSERT_TRUE(imported.ok) << imported.json;
  EXPECT_EQ(imported.json, R"({"added":1,"removed":0,"updated":0,"skipped":0})");
  EXPECT_EQ(answered(), 0U) << "every network call is still held by the host";
  EXPECT_EQ(host.accepted(), kNetworkWorkers) << "no more calls at once than the network workers";

  host.release();
  wait_for_async_commands();
  ASSERT_EQ(answered(), kCalls);
  for (const auto& [ok, json] : replies) EXPECT_FALSE(ok) << json;
}

// A flood of calls to a silent host stays bounded: past the cap a call is refused at once, in words.
TEST_F(NetworkCommands, AFloodPastTheCapIsRefusedAtOnce) {
  SilentHost host;
  for (std::size_t i = 0; i < kMaxNetworkCommands; ++i)
    start("fetch_wallpaper_image_cmd", R"({"url":")" + host.url(fmt::format("/w{}.jpg", i)) + R"("})");
  ASSERT_TRUE(testing::eventually([&] { return host.accepted() >= kNetworkWorkers; }));
  const auto refused = testing::call(state, "check_updates_cmd", "{}");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error(), kNetworkBusyText);
  EXPECT_EQ(answered(), 0U);
  host.release();
  wait_for_async_commands();
  EXPECT_EQ(answered(), kMaxNetworkCommands);
}

// Every command that talks to another host runs on the network workers.
TEST(NetworkCommandKinds, EveryCommandThatTalksToAnotherHostIsANetworkCommand) {
  for (std::string_view name :
       {"fetch_wallpaper_image_cmd", "install_theme_from_url_cmd", "identify_song_cmd", "scan_acoustic_metadata_cmd",
        "check_updates_cmd", "download_update_cmd", "submit_crash_report_cmd", "submit_support_report_cmd",
        "accept_identity_pairing_cmd", "discover_identity_peers_cmd", "discover_party_hosts_cmd", "check_link_metadata_cmd",
        "poll_watched_playlist_cmd", "poll_all_watched_playlists_cmd"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(command_kind(name), CommandKind::Network);
  }
  // Library work stays on the shared runtime.
  EXPECT_EQ(command_kind("import_audio_files_cmd"), CommandKind::Async);
}

} // namespace
} // namespace vornix
