#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vornix/http_server/answers.hpp"
#include "vornix/http_server/caps.hpp"
#include "vornix/http_server/loopback_http.hpp"
#include "vornix/testing/eventually.hpp"
#include "vornix/testing/loopback_port.hpp"

namespace vornix::http_server {
namespace {

TEST(ConnectionCaps, WhoMakesRoom) {
  using WhenFull = ConnectionCaps::WhenFull;
  struct Case {
    std::string_view name;
    std::vector<OpenConnection> open;
    std::string_view peer;
    ConnectionCaps caps;
    AdmissionPlan want;
  };
  const std::vector<OpenConnection> full_mixed = {{"a", false}, {"b", true}, {"c", true}};
  const std::vector<OpenConnection> full_busy = {{"a", false}, {"b", false}, {"c", false}};
  const Case cases[] = {
      {"room", full_mixed, "d", {.max_open = 4}, {.admit = true}},
      {"full: refused", full_mixed, "d", {.max_open = 3, .when_full = WhenFull::refuse}, {}},
      {"full: the oldest waiting goes", full_mixed, "d", {.max_open = 3}, {.admit = true, .drop = 1}},
      {"full and none waits: refused", full_busy, "d", {.max_open = 3}, {}},
      {"full and none waits: taken anyway",
       full_busy,
       "d",
       {.max_open = 3, .when_full = WhenFull::make_room_or_admit},
       {.admit = true}},
      {"one peer's share", {{"a", true}, {"a", false}, {"b", true}}, "a", {.max_per_peer = 2}, {}},
      {"another peer", {{"a", true}, {"a", false}, {"b", true}}, "b", {.max_per_peer = 2}, {.admit = true}},
      {"too many waiting", full_mixed, "d", {.max_waiting = 2}, {.admit = true, .drop = 1}},
      {"waiting below the cap", full_mixed, "d", {.max_waiting = 3}, {.admit = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = plan_admission(c.open, c.peer, c.caps);
    EXPECT_EQ(plan.admit, c.want.admit);
    EXPECT_EQ(plan.drop, c.want.drop);
  }
}

TEST(Answers, OneTextPerRefusal) {
  struct Case {
    ReadFault fault;
    std::optional<unsigned> status;
    std::string_view text;
  };
  const Case cases[] = {{ReadFault::head_too_large, 431, "Cabecera demasiado grande"},
                        {ReadFault::body_too_large, 413, "Cuerpo demasiado grande"},
                        {ReadFault::malformed, 400, "Petición inválida"},
                        {ReadFault::timed_out, 408, "Tiempo agotado"},
                        {ReadFault::gone, std::nullopt, ""},
                        {ReadFault::none, std::nullopt, ""}};
  for (const auto& c : cases) {
    const auto refusal = refusal_for(c.fault);
    ASSERT_EQ(refusal.has_value(), c.status.has_value());
    if (!refusal) continue;
    EXPECT_EQ(refusal->status, *c.status);
    EXPECT_EQ(refusal->text, c.text);
  }
  const std::vector<std::pair<std::string, std::string>> extra = {{"Vary", "Origin"}};
  EXPECT_EQ(response_head(431, kPlainText, 3, extra, false),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
            "3\r\nVary: Origin\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reason_phrase(599), "Internal Server Error");
}

std::string round_trip(std::uint16_t port, std::string_view request) {
  const int fd = testing::connect_loopback(port);
  if (fd < 0) return "no connection";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

std::string status_and_body(const std::string& reply) {
  const auto line_end = reply.find("\r\n");
  const auto body = reply.find("\r\n\r\n");
  if (line_end == std::string::npos || body == std::string::npos) return reply;
  return reply.substr(9, line_end - 9).substr(0, 3) + " " + reply.substr(body + 4);
}

// A door that answers its faults: each refusal has its one status and text, and a request past the time gets
// the time's.
TEST(LoopbackHttp, FaultsAreAnsweredWhenTheDoorSaysSo) {
  auto door = LoopbackHttp::listen(0, "la puerta de pruebas",
                                   {.request = {.head_bytes = 1024, .body_bytes = 100},
                                    .read_time = std::chrono::milliseconds(300),
                                    .keep_alive = false,
                                    .answer_faults = true});
  ASSERT_TRUE(door) << door.error().to_string();
  ASSERT_TRUE((*door)->serve("vornix-test-io", [](const std::shared_ptr<HttpSession>& s, HttpRequest req) {
    s->respond(plain_response(http::status::ok, req.version(), "hola"));
  }));
  const auto port = (*door)->port();
  struct Case {
    std::string_view name;
    std::string request;
    std::string want;
  };
  const Case cases[] = {
      {"whole", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "200 hola"},
      {"head past its cap", "GET / HTTP/1.1\r\nX-Pad: " + std::string(2000, 'p') + "\r\n\r\n", "431 Cabecera demasiado grande"},
      {"body past its cap", "POST / HTTP/1.1\r\nContent-Length: 500\r\n\r\n", "413 Cuerpo demasiado grande"},
      {"not HTTP", "HELLO\r\n\r\n", "400 Petición inválida"},
      {"half a head", "GET / HTTP/1.1\r\nHost: x\r\n", "408 Tiempo agotado"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_and_body(round_trip(port, c.request)), c.want);
  }
}

// Past the cap the oldest connection that has not been admitted makes room; an admitted one never does.
TEST(LoopbackHttp, TheOldestWaitingConnectionMakesRoom) {
  auto door = LoopbackHttp::listen(0, "la puerta de pruebas", {.caps = {.max_open = 3}});
  ASSERT_TRUE(door);
  ASSERT_TRUE((*door)->serve("vornix-test-io", [](const std::shared_ptr<HttpSession>& s, HttpRequest req) {
    s->admitted();
    auto res = plain_response(http::status::ok, req.version(), "hola");
    res.keep_alive(req.keep_alive());
    s->respond(std::move(res));
  }));
  const auto port = (*door)->port();
  const int admitted = testing::connect_loopback(port);
  const std::string_view whole = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(admitted, whole.data(), whole.size(), MSG_NOSIGNAL);
  char buf[512];
  ASSERT_GT(::recv(admitted, buf, sizeof buf, 0), 0); // answered and kept alive
  std::vector<int> waiting;
  for (int i = 0; i < 2; ++i) waiting.push_back(testing::connect_loopback(port));
  const auto ended = [](int fd) {
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
  };
  EXPECT_EQ(status_and_body(round_trip(port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), "200 hola");
  EXPECT_TRUE(testing::eventually([&] { return ended(waiting.front()); }));
  EXPECT_FALSE(ended(waiting.back()));
  EXPECT_FALSE(ended(admitted));
  for (int fd : waiting) ::close(fd);
  ::close(admitted);
}

} // namespace
} // namespace vornix::http_server
