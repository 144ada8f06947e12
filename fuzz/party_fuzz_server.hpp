#pragma once

// One party server for the whole run of a fuzz target, on free ports of 127.0.0.1, and the client's side of
// a connection to it.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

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

// Made on first use and never destroyed: the server's threads outlive the driver's last input.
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

inline int connect_to(std::uint16_t port) {
  const int fd = testing::connect_loopback(port);
  if (fd < 0) broken("connect");
  return fd;
}

inline void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return; // the server may end the connection before reading everything
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// What the server sends until it closes, or until `end` arrived (read a byte at a time, so nothing after it is
// taken); a server quiet for 10 s is a hang.
inline std::string read_until(int fd, std::string_view end = {}) {
  std::string out;
  for (;;) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 10'000) != 1) broken("no answer and no close within 10 s", out);
    char buf[4096];
    const auto got = ::recv(fd, buf, end.empty() ? sizeof buf : 1, 0);
    if (got <= 0) return out;
    out.append(buf, static_cast<std::size_t>(got));
    if (!end.empty() && out.ends_with(end)) return out;
  }
}
inline std::string read_until_closed(int fd) { return read_until(fd); }

} // namespace vornix::fuzz
