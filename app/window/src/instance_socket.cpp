#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stop_token>
#include <string>
#include <thread>

#include "vornix/base/thread.hpp"
#include "vornix/window/instance.hpp"

namespace vornix {
namespace fs = std::filesystem;
namespace {

constexpr int kIoTimeoutMs = 2000;

class Fd {
public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  [[nodiscard]] int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

private:
  int fd_;
};

std::optional<sockaddr_un> address_of(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto& s = path.native();
  if (s.empty() || s.size() >= sizeof(addr.sun_path)) return std::nullopt;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

void set_timeouts(int fd) {
  timeval tv{.tv_sec = kIoTimeoutMs / 1000, .tv_usec = (kIoTimeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One short line, at most 64 bytes, without its line feed.
std::optional<std::string> read_line(int fd) {
  std::string line;
  char c = 0;
  while (line.size() < 64) {
    const auto n = ::recv(fd, &c, 1, 0);
    if (n <= 0) return line.empty() ? std::nullopt : std::optional(line);
    if (c == '\n') return line;
    line.push_back(c);
  }
  return std::nullopt;
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const auto n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> ask(const fs::path& socket_path, std::string_view question) {
  const auto addr = address_of(socket_path);
  if (!addr) return std::nullopt;
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  set_timeouts(fd.get());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) return std::nullopt;
  if (!write_all(fd.get(), std::string(question) + "\n")) return std::nullopt;
  return read_line(fd.get());
}

} // namespace

struct InstanceServer::Impl {
  Fd listener;
  fs::path path;
  InstanceHandlers handlers;
  std::jthread thread;

  std::string answer(std::string_view question) const {
    if (question == "has-window") return handlers.has_window && handlers.has_window() ? "yes" : "no";
    if (question == "focus") return handlers.focus && handlers.focus() ? "ok" : "no-window";
    return "unknown";
  }

  void serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{.fd = listener.get(), .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      Fd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) continue;
      set_timeouts(client.get());
      // Only this user's processes may ask.
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) continue;
      const auto question = read_line(client.get());
      if (!question) continue;
      write_all(client.get(), answer(*question) + "\n");
    }
  }
};

InstanceServer::InstanceServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

InstanceServer::~InstanceServer() {
  if (!impl_) return;
  impl_->thread.request_stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  std::error_code ec;
  fs::remove(impl_->path, ec);
}

Result<std::unique_ptr<InstanceServer>> InstanceServer::start(const fs::path& socket_path, InstanceHandlers handlers) {
  const auto addr = address_of(socket_path);
  if (!addr) return fail("ruta de socket demasiado larga: " + socket_path.string());
  auto impl = std::make_unique<Impl>();
  impl->path = socket_path;
  impl->handlers = std::move(handlers);
  impl->listener = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!impl->listener) return fail(Error::from_errno(errno, "socket"));
  // The caller holds the instance lock, so a socket file left here belongs to a finished primary.
  ::unlink(socket_path.c_str());
  const auto old_mask = ::umask(0077);
  const int bound = ::bind(impl->listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  ::umask(old_mask);
  if (bound != 0) return fail(Error::from_errno(errno, socket_path.string()));
  if (::listen(impl->listener.get(), 8) != 0) return fail(Error::from_errno(errno, "listen"));
  auto* raw = impl.get();
  auto thread = spawn_named("vornix-instance", [raw](std::stop_token stop) { raw->serve(stop); });
  if (!thread) return fail(thread.error());
  impl->thread = std::move(*thread);
  return std::unique_ptr<InstanceServer>(new InstanceServer(std::move(impl)));
}

bool focus_running_window(const fs::path& socket_path) { return ask(socket_path, "focus") == "ok"; }

bool running_window_exists(const fs::path& socket_path) { return ask(socket_path, "has-window") == "yes"; }

} // namespace vornix
