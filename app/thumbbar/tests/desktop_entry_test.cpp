// The media widgets of the desktop tie the MPRIS player to its application by DesktopEntry: the name of
// the desktop entry the install lays out (data/linux), without ".desktop".
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "vornix/thumbbar/mpris.hpp"

namespace vornix {
namespace {

namespace fs = std::filesystem;

// A dbus-daemon of the test's own, ended with it; `ask` runs a client on it and gives its output.
class DesktopEntryBus {
public:
  DesktopEntryBus() {
    FILE* out = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    if (out == nullptr) return;
    char line[512];
    if (std::fgets(line, sizeof line, out) != nullptr) address_ = std::string(line).substr(0, std::strlen(line) - 1);
    if (std::fgets(line, sizeof line, out) != nullptr) pid_ = std::atoi(line);
    ::pclose(out);
  }
  ~DesktopEntryBus() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  DesktopEntryBus(const DesktopEntryBus&) = delete;
  DesktopEntryBus& operator=(const DesktopEntryBus&) = delete;
  [[nodiscard]] const std::string& address() const { return address_; }
  [[nodiscard]] std::string ask(const std::string& command) const {
    FILE* out = ::popen(("DBUS_SESSION_BUS_ADDRESS='" + address_ + "' " + command + " 2>&1").c_str(), "r");
    std::string text;
    char buf[512];
    while (out != nullptr && std::fgets(buf, sizeof buf, out) != nullptr) text += buf;
    if (out != nullptr) ::pclose(out);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

private:
  std::string address_;
  int pid_ = 0;
};

TEST(MprisDesktopEntry, NamesTheInstalledDesktopEntry) {
  const char* source = std::getenv("VORNIX_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  fs::path entry;
  for (const auto& file : fs::directory_iterator(fs::path(source) / "data" / "linux"))
    if (file.path().extension() == ".desktop") entry = file.path();
  ASSERT_FALSE(entry.empty()) << "no desktop entry in data/linux";

  DesktopEntryBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  auto started = MprisService::start(MprisOptions{.bus_address = bus.address()});
  ASSERT_TRUE(started) << started.error().to_string();
  EXPECT_EQ(bus.ask("gdbus call --session --dest org.mpris.MediaPlayer2.vornix --object-path /org/mpris/MediaPlayer2 "
                    "--method org.freedesktop.DBus.Properties.Get org.mpris.MediaPlayer2 DesktopEntry"),
            "(<'" + entry.stem().string() + "'>,)");
}

} // namespace
} // namespace vornix
