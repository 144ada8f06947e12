#pragma once

// One party server for the whole run of a fuzz target, on free ports of 127.0.0.1, and the client's side of
// a connection to it.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "net.hpp"
#include "vornix/party/party.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/events.hpp"
#include "vornix/testing/loopback_port.hpp"

namespace vornix::fuzz {

[[noreturn]] inline void broken(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "%s: %.400s\n", what, std::string(detail).c_str());
  std::abort();
}

struct PartyUnderTest {
  std::shared_ptr<Application> app;
  std::shared_ptr<PartyServer> server;
};

// Made on first use and never destroyed: the server's threads outlive the driver's last input. Two free
// ports asked one after the other can be the same, and another program can take one before the server
// binds it: a start that did not get both ports is closed and made again on others.
inline PartyUnderTest& party_under_test() {
  static PartyUnderTest* party = [] {
    ::setenv("VORNIX_PARTY_LOOPBACK", "1", 1);
    auto* made = new PartyUnderTest;
    made->app = std::make_shared<Application>(std::make_shared<EventHub>());
    auto started = start_party_server(0, 0, nullptr, made->app);
    if (!started) broken("party start", started.error().to_string());
    made->server = std::move(*started);
    return made;
  }();
  return *party;
}

// The input with every "@TOKEN@" replaced by a token the server takes.
inline std::string with_token(PartyUnderTest& party, std::string_view input) {
  constexpr std::string_view kMark = "@TOKEN@";
  if (input.find(kMark) == std::string_view::npos) return std::string(input);
  const auto token = issue_party_token(**party.server->access_secret.lock());
  if (!token) broken("token", token.error().to_string());
  std::string out;
  for (std::size_t at = 0;;) {
    const auto mark = input.find(kMark, at);
    out.append(input.substr(at, mark - at));
    if (mark == std::string_view::npos) break;
    out += *token;
    at = mark + kMark.size();
  }
  return out;
}

// libFuzzer's SIGALRM (its -timeout watch, every few seconds, installed without SA_RESTART) interrupts a
// blocking call in this thread: each call below goes on after EINTR, and a wait keeps its own deadline, so
// an interrupted poll is never taken for a silent server nor an interrupted connect for a closed port.
using Clock = std::chrono::steady_clock;
inline constexpr auto kQuiet = std::chrono::seconds(10);

// True once `events` are ready on `fd`; false when `until` passed first.
inline bool wait_for(int fd, short events, Clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{.fd = fd, .events = events, .revents = 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready == 1) return true;
    if (ready < 0 && errno != EINTR) broken("poll", std::strerror(errno));
  }
}

inline int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) broken("socket", std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  // An interrupted connect goes on by itself: its outcome comes as writability and SO_ERROR.
  if (errno != EINTR) broken("connect", std::strerror(errno));
  if (!wait_for(fd, POLLOUT, Clock::now() + kQuiet)) broken("connect: no answer within 10 s");
  int error = 0;
  socklen_t len = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) broken("connect", std::strerror(error));
  return fd;
}

inline void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return; // the server may end the connection before reading everything
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// What the server sends until it closes, or until `end` arrived (read a byte at a time, so nothing after it is
// taken); a server quiet for 10 s is a hang.
inline std::string read_until(int fd, std::string_view end = {}) {
  std::string out;
  for (;;) {
    if (!wait_for(fd, POLLIN, Clock::now() + kQuiet)) broken("no answer and no close within 10 s", out);
    char buf[4096];
    const auto got = ::recv(fd, buf, end.empty() ? sizeof buf : 1, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return out;
    out.append(buf, static_cast<std::size_t>(got));
    if (!end.empty() && out.ends_with(end)) return out;
  }
}
inline std::string read_until_closed(int fd) { return read_until(fd); }

} // namespace vornix::fuzz
