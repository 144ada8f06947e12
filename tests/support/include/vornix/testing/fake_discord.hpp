#pragma once

// A stand-in for the Discord client's local socket, with the real framing (u32 LE opcode and length,
// then JSON): handshake → DISPATCH/READY, SET_ACTIVITY answered with the nonce echoed, and the ways a
// real client misbehaves (refusing, erring, dropping, keeping silent, oversized frames).

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vornix::testing {

class FakeDiscord {
public:
  enum class Mode {
    Normal,          // READY, then every SET_ACTIVITY answered
    RefuseHandshake, // answers the handshake with CLOSE
    WrongReady,      // answers the handshake with a frame that is not READY
    ErrorActivity,   // every SET_ACTIVITY answered with evt ERROR
    DropOnActivity,  // closes the connection on the first SET_ACTIVITY
    Silent,          // reads and never answers
    Oversized,       // answers the handshake with a frame announcing 1 MiB
  };

  struct Received {
    std::uint32_t opcode = 0;
    std::string body;
  };

  // Listens on `socket_path` (removed first) until destroyed.
  FakeDiscord(std::filesystem::path socket_path, Mode mode = Mode::Normal);
  ~FakeDiscord();
  FakeDiscord(const FakeDiscord&) = delete;
  FakeDiscord& operator=(const FakeDiscord&) = delete;

  void set_mode(Mode mode);
  // Every frame read so far, all connections together.
  [[nodiscard]] std::vector<Received> received() const;
  // The "activity" values of the SET_ACTIVITY frames, as compact JSON ("null" for a clear).
  [[nodiscard]] std::vector<std::string> activities() const;
  [[nodiscard]] int connections() const;
  // Waits (without a deadline of its own: the test's timeout bounds it) for `count` activities.
  void wait_for_activities(std::size_t count) const;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
  void serve();
  void serve_one(int fd);

  std::filesystem::path path_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  Mode mode_;
  std::vector<Received> received_;
  std::vector<std::string> activities_;
  int connections_ = 0;
  std::thread thread_;
};

} // namespace vornix::testing
