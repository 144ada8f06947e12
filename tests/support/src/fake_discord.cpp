/*
 * Plays the Discord client's end of its local socket: it takes the handshake, then answers
 * SET_ACTIVITY commands, well or badly according to a mode. A thread accepts connections and stays
 * with one until it ends, recording frames and activities as they arrive. The mutex guards those
 * records and the mode, which tests use from their own thread, and a condition variable announces
 * new activities. A pipe wakes the thread for shutdown.
 */
#include "vornix/testing/fake_discord.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "vornix/base/json.hpp"

namespace vornix::testing {
namespace {

// A stream may deliver a frame in pieces, so it loops until n bytes are in; false when the peer
// closes or the read fails.
bool read_exact(int fd, char* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, out, n, 0);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// The header is two little-endian 32-bit numbers, opcode then length: op 1 with 2 announced gives
// 01 00 00 00 02 00 00 00. The announced length is separate so that it can differ from the body
// sent.
void write_frame(int fd, std::uint32_t op, const std::string& body, std::uint32_t announced) {
  std::string out;
  for (std::uint32_t v : {op, announced}) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  out += body;
  (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
}

void write_frame(int fd, std::uint32_t op, const std::string& body) {
  write_frame(fd, op, body, static_cast<std::uint32_t>(body.size()));
}

std::uint32_t u32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

} // namespace

FakeDiscord::FakeDiscord(std::filesystem::path socket_path, Mode mode) : path_(std::move(socket_path)), mode_(mode) {
  // bind fails on a path that exists, so a socket file left behind has to go first.
  std::filesystem::remove(path_);
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
  if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listen_fd_, 8) != 0) {
    throw std::runtime_error("fake discord: cannot listen on " + path_.string());
  }
  if (::pipe(wake_) != 0) throw std::runtime_error("fake discord: pipe");
  // Started last: the thread polls the listening socket and the pipe, which must both exist by
  // then.
  thread_ = std::thread([this] { serve(); });
}

// Nobody reads the byte back, so the pipe stays readable and ends serve_one's poll and then
// serve's. The join comes before the closes, so the thread does not poll closed descriptors.
FakeDiscord::~FakeDiscord() {
  (void)::write(wake_[1], "x", 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  std::filesystem::remove(path_);
}

void FakeDiscord::set_mode(Mode mode) {
  std::lock_guard lock(mutex_);
  mode_ = mode;
}

std::vector<FakeDiscord::Received> FakeDiscord::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<std::string> FakeDiscord::activities() const {
  std::lock_guard lock(mutex_);
  return activities_;
}

int FakeDiscord::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

// Counts from the start of the object, not from this call: with 2 already received, waiting for 2
// returns at once.
void FakeDiscord::wait_for_activities(std::size_t count) const {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return activities_.size() >= count; });
}

// One connection at a time: the client under test keeps one.
void FakeDiscord::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard lock(mutex_);
      ++connections_;
    }
    serve_one(fd);
    ::close(fd);
  }
}

void FakeDiscord::serve_one(int fd) {
  bool greeted = false;
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    char head[8];
    if (!read_exact(fd, head, sizeof head)) return;
    std::string body(u32(head + 4), '\0');
    if (!read_exact(fd, body.data(), body.size())) return;
    const std::uint32_t op = u32(head);
    // Copied once per frame: a frame is handled under a single mode, and set_mode takes effect
    // from the next frame read.
    Mode mode;
    {
      std::lock_guard lock(mutex_);
      received_.push_back({op, body});
      mode = mode_;
    }
    if (op == 2) return; // CLOSE
    // The frame is recorded but unanswered, and the connection stays open.
    if (mode == Mode::Silent) continue;
    if (!greeted && op == 0) {
      greeted = true;
      if (mode == Mode::RefuseHandshake) {
        write_frame(fd, 2, R"({"code":4000,"message":"Invalid Client ID"})");
        return;
      }
      // Oversized announces 1048576 bytes and sends 2, to test how the client treats the length
      // itself.
      if (mode == Mode::WrongReady) write_frame(fd, 1, R"({"cmd":"DISPATCH","evt":"ERROR","data":{}})");
      else if (mode == Mode::Oversized) write_frame(fd, 1, "{}", 1024 * 1024);
      else
        write_frame(fd, 1, R"({"cmd":"DISPATCH","evt":"READY","data":{"v":1,"user":{"id":"1","username":"fake"}},"nonce":null})");
      continue;
    }
    auto v = json::parse(body);
    if (!v || !v->is_object()) continue;
    const auto* cmd = v->find("cmd");
    if (cmd == nullptr || cmd->text != "SET_ACTIVITY") continue;
    const auto* nonce = v->find("nonce");
    const std::string nonce_text = nonce != nullptr ? nonce->text : "";
    // Leaves before the activity is recorded, so it shows in received() but not in activities().
    if (mode == Mode::DropOnActivity) return;
    {
      std::lock_guard lock(mutex_);
      const auto* args = v->find("args");
      const auto* activity = args != nullptr ? args->find("activity") : nullptr;
      // A command without an activity is kept as "null" and still counts for wait_for_activities.
      activities_.push_back(activity != nullptr ? json::to_text(*activity) : "null");
    }
    cv_.notify_all();
    // The nonce is sent back so the client can match the answer to its command.
    json::Value answer = json::Value::object({{"cmd", json::Value("SET_ACTIVITY")}, {"nonce", json::Value(nonce_text)}});
    if (mode == Mode::ErrorActivity) {
      answer.set("evt", json::Value("ERROR"));
      answer.set("data", json::Value::object({{"code", json::Value(4000)}, {"message", json::Value("bad activity")}}));
    } else {
      answer.set("evt", json::Value());
      answer.set("data", json::Value::object());
    }
    write_frame(fd, 1, json::to_text(answer));
  }
}

} // namespace vornix::testing
