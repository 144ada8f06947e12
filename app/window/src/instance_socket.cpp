#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "vornix/base/thread.hpp"
#include "vornix/window/instance.hpp"
#include "vornix/workers/workers.hpp"

namespace vornix {
namespace fs = std::filesystem;
namespace {

// How long a later start waits for each step of its question.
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
  // A question comes with the connection; a client that has not asked by then is dropped, so a
  // silent or slow one never holds up the others.
  static constexpr std::chrono::milliseconds kClientDeadline{500};
  static constexpr std::size_t kMaxClients = 32;
  // "link " and an application link; longer lines are dropped unanswered.
  static constexpr std::size_t kMaxQuestion = 2048;
  static constexpr std::string_view kLinkQuestion = "link ";
  static constexpr std::string_view kOpenQuestion = "open ";
  static constexpr std::string_view kOpenMoreQuestion = "open+ ";
  // Files named ahead of a process's last one; a process that never names its last leaves them behind,
  // and they are forgotten once they are this old.
  static constexpr std::chrono::seconds kGatherAge{30};
  static constexpr std::size_t kMaxGathered = 10'000;
  struct Gathering {
    std::vector<fs::path> files;
    std::chrono::steady_clock::time_point since;
  };

  struct Client {
    Fd fd;
    std::string line;
    std::chrono::steady_clock::time_point deadline;
    pid_t pid = 0;
  };

  Fd listener;
  fs::path path;
  InstanceHandlers handlers;
  std::jthread thread;
  // By asking process; only the serving thread reads or writes it.
  std::map<pid_t, Gathering> gathering;

  std::string open_answer(pid_t pid, const fs::path& file, bool more) {
    if (!file.is_absolute() || !handlers.open_files) return "refused";
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(gathering, [&](const auto& g) { return now - g.second.since > kGatherAge; });
    auto& g = gathering[pid];
    if (g.files.empty()) g.since = now;
    if (g.files.size() >= kMaxGathered) return "refused";
    g.files.push_back(file);
    if (more) return "ok";
    auto files = std::move(g.files);
    gathering.erase(pid);
    return handlers.open_files(std::move(files)) ? "ok" : "refused";
  }

  std::string answer(std::string_view question, pid_t pid) {
    if (question == "has-window") return handlers.has_window && handlers.has_window() ? "yes" : "no";
    if (question == "focus") return handlers.focus && handlers.focus() ? "ok" : "no-window";
    if (question.starts_with(kLinkQuestion)) {
      return handlers.open_link && handlers.open_link(question.substr(kLinkQuestion.size())) ? "ok" : "refused";
    }
    if (question.starts_with(kOpenMoreQuestion))
      return open_answer(pid, fs::path(question.substr(kOpenMoreQuestion.size())), true);
    if (question.starts_with(kOpenQuestion)) return open_answer(pid, fs::path(question.substr(kOpenQuestion.size())), false);
    return "unknown";
  }

  // Reads what has arrived; answers once the line is complete. True when the client is done with.
  bool take(Client& client) {
    char buf[64];
    for (;;) {
      const auto n = ::recv(client.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
      if (n == 0) {
        // The line may end with the connection instead of a line feed.
        if (!client.line.empty()) write_all(client.fd.get(), answer(client.line, client.pid) + "\n");
        return true;
      }
      client.line.append(buf, static_cast<std::size_t>(n));
      if (const auto eol = client.line.find('\n'); eol != std::string::npos && eol <= kMaxQuestion) {
        write_all(client.fd.get(), answer(std::string_view(client.line).substr(0, eol), client.pid) + "\n");
        return true;
      }
      if (client.line.size() >= kMaxQuestion) return true;
    }
  }

  void accept_waiting(std::vector<Client>& clients) {
    for (;;) {
      Fd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!fd) return;
      // Only this user's processes may ask; beyond the limit a newcomer is turned away, not queued.
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) continue;
      if (clients.size() >= kMaxClients) continue;
      clients.push_back({std::move(fd), {}, std::chrono::steady_clock::now() + kClientDeadline, cred.pid});
    }
  }

  void serve(std::stop_token stop) {
    std::vector<Client> clients;
    std::vector<pollfd> polled;
    while (!stop.stop_requested()) {
      polled.assign(1, pollfd{.fd = listener.get(), .events = POLLIN, .revents = 0});
      auto wait = std::chrono::milliseconds(200); // a stop is noticed within this
      const auto now = std::chrono::steady_clock::now();
      for (const auto& c : clients) {
        polled.push_back({.fd = c.fd.get(), .events = POLLIN, .revents = 0});
        wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(c.deadline - now), std::chrono::milliseconds(0), wait);
      }
      if (::poll(polled.data(), polled.size(), static_cast<int>(wait.count())) < 0 && errno != EINTR) continue;
      const auto after = std::chrono::steady_clock::now();
      for (std::size_t i = clients.size(); i-- > 0;) {
        const bool ready = polled[i + 1].revents != 0;
        if ((ready && take(clients[i])) || after >= clients[i].deadline)
          clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
      }
      if (polled[0].revents & POLLIN) accept_waiting(clients);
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
  impl->listener = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!impl->listener) return fail(Error::from_errno(errno, "socket"));
  // The caller holds the instance lock, so a socket file left here belongs to a finished primary.
  ::unlink(socket_path.c_str());
  const auto old_mask = ::umask(0077);
  const int bound = ::bind(impl->listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  ::umask(old_mask);
  if (bound != 0) return fail(Error::from_errno(errno, socket_path.string()));
  if (::listen(impl->listener.get(), 64) != 0) return fail(Error::from_errno(errno, "listen"));
  auto* raw = impl.get();
  impl->thread = TRY(spawn_worker_thread("vornix-instance", [raw](std::stop_token stop) { raw->serve(stop); }));
  return std::unique_ptr<InstanceServer>(new InstanceServer(std::move(impl)));
}

bool focus_running_window(const fs::path& socket_path) { return ask(socket_path, "focus") == "ok"; }

bool running_window_exists(const fs::path& socket_path) { return ask(socket_path, "has-window") == "yes"; }

bool hand_link_to_running(const fs::path& socket_path, std::string_view link) {
  // A line feed would end the question early and smuggle a second one in.
  if (link.empty() || link.find_first_of("\r\n") != std::string_view::npos) return false;
  return ask(socket_path, "link " + std::string(link)) == "ok";
}

std::vector<fs::path> hand_files_to_running(const fs::path& socket_path, std::span<const fs::path> files) {
  // A line feed would end the question early and smuggle a second one in; such a file is not sent at all.
  std::vector<fs::path> sendable;
  for (const auto& file : files)
    if (file.is_absolute() && file.native().find_first_of("\r\n") == std::string::npos) sendable.push_back(file);
  for (std::size_t i = 0; i < sendable.size(); ++i) {
    const bool last = i + 1 == sendable.size();
    if (ask(socket_path, (last ? "open " : "open+ ") + sendable[i].string()) == "ok") continue;
    // The primary forgets what it gathered of an opening it was never told the end of: all is handed again.
    return sendable;
  }
  return {};
}

} // namespace vornix
