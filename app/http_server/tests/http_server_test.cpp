/*
 * Tests the doors at two levels. The table-driven cases check the admission plan, the refusal
 * texts and the process's budget of places without a network, and a fake connection stands in for
 * a session in the connection table. The LoopbackHttp tests open a real door on a port the system
 * picks and talk to it through raw sockets, so they see the exact bytes and how the connection
 * ends. Several tests lower the process's descriptor limit and put it back on leaving, since that
 * limit and the count of places taken are shared by the whole process.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "vornix/http_server/answers.hpp"
#include "vornix/http_server/caps.hpp"
#include "vornix/http_server/loopback_http.hpp"
#include "vornix/testing/child_descriptors.hpp"
#include "vornix/testing/eventually.hpp"
#include "vornix/testing/loopback_port.hpp"

namespace vornix::http_server {
namespace {

TEST(ConnectionCaps, WhoMakesRoom) {
  using WhenFull = ConnectionCaps::WhenFull;
  struct Case {
    std::string_view name;
    // Oldest first; the flag tells whether the connection is still waiting and so may be dropped.
    std::vector<OpenConnection> open;
    std::string_view peer;
    ConnectionCaps caps;
    // Fields a case leaves out keep their defaults, so `{}` expects a refusal that drops nobody.
    AdmissionPlan want;
  };
  // With max_open = 3 this list is full for "d". Index 0 is the oldest but does not wait, so index
  // 1, "b", is the one to go.
  const std::vector<OpenConnection> full_mixed = {{"a", false}, {"b", true}, {"c", true}};
  const std::vector<OpenConnection> full_busy = {{"a", false}, {"b", false}, {"c", false}};
  // A peer over its share may only push out its own: with {b waiting, a busy, a waiting} and a
  // share of 2, a new "a" drops index 2, not the older waiting "b" at 0. max_waiting acts even
  // when the total has room: "b" and "c" already fill a cap of 2, so "b" goes. Default caps are
  // not endless either: 200 busy connections keep a newcomer out.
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
      {"one peer's share", {{"a", true}, {"a", false}, {"b", true}}, "a", {.max_per_peer = 2, .when_full = WhenFull::refuse}, {}},
      {"one peer's share: its oldest waiting goes",
       {{"b", true}, {"a", false}, {"a", true}},
       "a",
       {.max_per_peer = 2},
       {.admit = true, .drop = 2}},
      {"one peer's share, none of it waits", {{"a", false}, {"a", false}, {"b", true}}, "a", {.max_per_peer = 2}, {}},
      {"another peer", {{"a", true}, {"a", false}, {"b", true}}, "b", {.max_per_peer = 2}, {.admit = true}},
      {"no cap left unbounded", std::vector<OpenConnection>(200, {"a", false}), "b", {}, {}},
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
    // Empty where no answer is due: the client is gone, or there was no fault.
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
    // Fatal on a mismatch, because the lines below dereference `c.status` whenever there is a
    // refusal.
    ASSERT_EQ(refusal.has_value(), c.status.has_value());
    if (!refusal) continue;
    EXPECT_EQ(refusal->status, *c.status);
    EXPECT_EQ(refusal->text, c.text);
  }
  // Extra headers are expected between Content-Length and Connection, in the exact text below.
  const std::vector<std::pair<std::string, std::string>> extra = {{"Vary", "Origin"}};
  EXPECT_EQ(response_head(431, kPlainText, 3, extra, false),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
            "3\r\nVary: Origin\r\nConnection: close\r\n\r\n");
  // A status without a phrase of its own gets the one of 500.
  EXPECT_EQ(reason_phrase(599), "Internal Server Error");
}

// Sends one request and collects the reply until the door closes the connection. The request must
// therefore be one the door ends after answering, by its rules, by a refusal or by Connection:
// close; on a connection kept alive the loop would sit until the receive timeout.
std::string round_trip(std::uint16_t port, std::string_view request) {
  const int fd = testing::connect_loopback(port);
  if (fd < 0) return "no connection";
  const timeval patience{.tv_sec = 10, .tv_usec = 0}; // a door that never accepts fails the test, not the run
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// Cuts a reply down to what the cases compare: "HTTP/1.1 200 OK", headers and "hola" become "200
// hola". The 9 skips "HTTP/1.1 " and the 4 skips the blank line's "\r\n\r\n". Text without a
// complete head comes back as it is, so a failed comparison shows it, "no connection" included.
std::string status_and_body(const std::string& reply) {
  const auto line_end = reply.find("\r\n");
  const auto body = reply.find("\r\n\r\n");
  if (line_end == std::string::npos || body == std::string::npos) return reply;
  return reply.substr(9, line_end - 9).substr(0, 3) + " " + reply.substr(body + 4);
}

// Every door answers its faults: each refusal has its one status and text, and a request past the time gets
// the time's.
TEST(LoopbackHttp, FaultsAreAnswered) {
  // The 300 ms limits let the unfinished head time out quickly, and keep_alive = false makes the
  // door close after the good answer too, which round_trip() relies on.
  auto door = LoopbackHttp::listen(0, "la puerta de pruebas",
                                   {.request = {.head_bytes = 1024,
                                                .body_bytes = 100,
                                                .idle_time = std::chrono::milliseconds(300),
                                                .request_time = std::chrono::milliseconds(300)},
                                    .keep_alive = false});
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
  // The 2,000 padding bytes exceed the head cap of 1,024. The body case sends no body at all: its
  // announced 500 bytes against a cap of 100 must be enough for the refusal.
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

// A client that sends its whole large body before it reads (as most do) still gets the refusal: the door
// reads and drops what comes after it, so closing does not reset the connection under the client's feet.
TEST(LoopbackHttp, ARefusalReachesAClientStillSending) {
  auto door = LoopbackHttp::listen(0, "la puerta de pruebas", {.request = {.body_bytes = 1024}, .keep_alive = false});
  ASSERT_TRUE(door) << door.error().to_string();
  ASSERT_TRUE((*door)->serve("vornix-test-io", [](const std::shared_ptr<HttpSession>& s, HttpRequest req) {
    s->respond(plain_response(http::status::ok, req.version(), "hola"));
  }));
  const int fd = testing::connect_loopback((*door)->port());
  ASSERT_GE(fd, 0);
  // Set for both directions, so neither a stuck send nor a missing reply can hang the run.
  const timeval patience{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  // 8 << 20 is 8,388,608 bytes, far beyond the door's cap of 1,024, so the refusal is due long
  // before the client has finished sending.
  const std::string body(8 << 20, 'x');
  const std::string request = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::size_t sent = 0;
  // send() may take only part of the data, so the loop goes on from what was accepted and stops at
  // the first error.
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  // Falls short if the door stops reading and closes while the body is still on its way.
  EXPECT_EQ(sent, request.size()) << std::strerror(errno);
  std::string reply;
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
  // Zero is an orderly end; -1 would mean a reset or the timeout, even if the reply had arrived
  // before it.
  EXPECT_EQ(n, 0) << "the connection ended with " << std::strerror(errno);
  ::close(fd);
  EXPECT_EQ(reply, *fault_answer(ReadFault::body_too_large));
}

// Past the cap the oldest connection that has not been admitted makes room; an admitted one never does.
TEST(LoopbackHttp, TheOldestWaitingConnectionMakesRoom) {
  // The admitted connection and the two silent ones fill the cap of 3, so the fourth, made by
  // round_trip(), needs one of them to go.
  auto door = LoopbackHttp::listen(0, "la puerta de pruebas", {.caps = {.max_open = 3}});
  ASSERT_TRUE(door);
  ASSERT_TRUE((*door)->serve("vornix-test-io", [](const std::shared_ptr<HttpSession>& s, HttpRequest req) {
    // Takes this session out of the candidates for dropping; the silent connections send no
    // request and so never get here.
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
  // Waiting for the reply also fixes the order: this connection is admitted before the silent ones
  // are opened.
  ASSERT_GT(::recv(admitted, buf, sizeof buf, 0), 0); // answered and kept alive
  std::vector<int> waiting;
  for (int i = 0; i < 2; ++i) waiting.push_back(testing::connect_loopback(port));
  // Looks without blocking: recv() gives 0 once the door has closed its side, and -1 on a
  // connection that is open with nothing to read.
  const auto ended = [](int fd) {
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
  };
  EXPECT_EQ(status_and_body(round_trip(port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), "200 hola");
  // Polled, because the close may reach this client a little after the newcomer has its answer.
  EXPECT_TRUE(testing::eventually([&] { return ended(waiting.front()); }));
  EXPECT_FALSE(ended(waiting.back()));
  EXPECT_FALSE(ended(admitted));
  for (int fd : waiting) ::close(fd);
  ::close(admitted);
}

// The inodes of the sockets on 127.0.0.1:`port` (the listener and what it accepted), as the kernel lists them.
std::set<std::string> sockets_on_port(std::uint16_t port) {
  std::set<std::string> out;
  std::ifstream tcp("/proc/self/net/tcp");
  std::string line;
  std::getline(tcp, line); // the heading
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // The fields are split at white space, and the inode is the tenth; the earlier ones are read
    // only to get past them.
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const auto colon = local.find(':');
    // The local address reads like "0100007F:1F90", with the port in hexadecimal: 1F90 is 8080.
    // Only the local side is compared, so a client's socket, which has the door's port as its
    // remote one, is not collected.
    if (colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port) out.insert(inode);
  }
  return out;
}

// A program started while a door listens and holds a connection inherits neither socket.
TEST(LoopbackHttp, AChildHoldsNoneOfTheDoorsSockets) {
  auto door = LoopbackHttp::listen(0, "la puerta de pruebas");
  ASSERT_TRUE(door) << door.error().to_string();
  ASSERT_TRUE((*door)->serve("vornix-test-io", [](const std::shared_ptr<HttpSession>& s, HttpRequest req) {
    auto res = plain_response(http::status::ok, req.version(), "hola");
    // Keeps the accepted socket open on the door's side while the child lists its descriptors; had
    // it closed, only the listener would be put to the test.
    res.keep_alive(true);
    s->respond(std::move(res));
  }));
  const auto port = (*door)->port();
  const int kept = testing::connect_loopback(port);
  ASSERT_GE(kept, 0);
  const std::string_view whole = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(kept, whole.data(), whole.size(), MSG_NOSIGNAL);
  char buf[512];
  ASSERT_GT(::recv(kept, buf, sizeof buf, 0), 0); // accepted, answered and kept open on the door's side
  const auto ours = sockets_on_port(port);
  ASSERT_GE(ours.size(), 2u) << "the listener and the kept connection's accepted side";
  const std::string listed = testing::child_descriptors();
  ASSERT_NE(listed.find("/proc/"), std::string::npos) << listed; // ls saw its own directory
  // /proc shows a socket descriptor as a link named "socket:[inode]", so an inherited one would
  // appear in the listing under that text.
  for (const auto& inode : ours) EXPECT_EQ(listed.find("socket:[" + inode + "]"), std::string::npos) << inode << "\n" << listed;
  ::close(kept);
}

// 1,100 idle connections under a soft limit of 512 descriptors: the door holds its cap and lets the rest go,
// a request is still answered and a file still opens.
TEST(LoopbackHttp, AFloodOfIdleConnectionsLeavesDescriptorsFree) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_GE(before.rlim_max, 2048u) << "the flooding child needs room of its own";
  rlimit lowered = before;
  // Only the soft limit goes down. The hard one stays, so the child can raise its own again and
  // the parent can restore the old value.
  lowered.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  // The destructor also runs when an ASSERT leaves the test early, so later tests do not inherit
  // the lowered limit.
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{before};

  auto door = LoopbackHttp::listen(0, "la puerta de pruebas");
  ASSERT_TRUE(door) << door.error().to_string();
  ASSERT_TRUE((*door)->serve("vornix-test-io", [](const std::shared_ptr<HttpSession>& s, HttpRequest req) {
    auto res = plain_response(http::status::ok, req.version(), "hola");
    res.keep_alive(req.keep_alive());
    s->respond(std::move(res));
  }));
  const auto port = (*door)->port();

  // The flood comes from a child with the whole hard limit: its sockets are not this process's.
  int ready[2], hold[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  // The child blocks reading `hold` and the parent never writes to it: closing the parent's end is
  // what lets the child go.
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  const pid_t flooder = ::fork();
  ASSERT_GE(flooder, 0);
  if (flooder == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    ::setrlimit(RLIMIT_NOFILE, &before);
    // The descriptors are left open on purpose, since the flood must last while the parent checks
    // the door. They go when the child exits.
    int made = 0;
    for (int i = 0; i < 1100; ++i)
      if (testing::connect_loopback(port) >= 0) ++made;
    const char c = made == 1100 ? 'y' : 'n';
    (void)::write(ready[1], &c, 1);
    char wait;
    (void)::read(hold[0], &wait, 1); // until the parent is done
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  char flooded = 0;
  // Blocks until the child has tried all its connections. The parent has closed its own writing
  // end, so a child that died early gives 0 here and not an endless wait.
  ASSERT_EQ(::read(ready[0], &flooded, 1), 1);
  EXPECT_EQ(flooded, 'y');
  // The door has taken what it will of the backlog once a later connection is answered.
  EXPECT_EQ(status_and_body(round_trip(port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), "200 hola");
  // Opening a file needs a free descriptor, which a door that had used up the 512 could not leave.
  const int file = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(file, 0) << std::strerror(errno);
  if (file >= 0) ::close(file);
  // Counts everything this process has open, the descriptor the directory iteration itself uses
  // included.
  std::size_t open_here = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++open_here;
  // With a soft limit of 512 the budget is 256, so the count covers the door's connections
  // together with whatever else is open.
  EXPECT_LT(open_here, process_connection_budget());
  EXPECT_LE(process_places_taken(), ConnectionCaps{}.max_open);
  ::close(hold[1]);
  ::close(ready[0]);
  ::waitpid(flooder, nullptr, 0);
}

// The process's places: half the descriptor limit stays free, 256 at least.
TEST(ConnectionCaps, TheProcessKeepsAReserve) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{before};
  // Limit and expected budget: 1,024 and 4,096 give half, and at 512 half and the reserve of 256
  // meet. At 256 that reserve would leave nothing, yet 32 places are still expected.
  const std::pair<rlim_t, std::size_t> cases[] = {{1024, 512}, {4096, 2048}, {512, 256}, {256, 32}};
  for (const auto& [files, budget] : cases) {
    ASSERT_LE(files, before.rlim_max);
    rlimit lowered = before;
    lowered.rlim_cur = files;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    // Asked again after each change, so the budget has to follow the current limit and not a value
    // kept from the first call.
    EXPECT_EQ(process_connection_budget(), budget) << files;
  }
}

// The least a ConnectionTable needs from a connection: a drop() to call, which here only leaves a
// mark to check.
struct FakeConnection {
  bool dropped = false;
  void drop() { dropped = true; }
};

// When the process's places are all taken, a server's oldest waiting connection hands its own to a newcomer;
// a server that never makes room, or has none waiting, turns the newcomer away.
TEST(ConnectionCaps, AProcessShortOfPlacesMakesRoomWithinTheServer) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{before};
  rlimit lowered = before;
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  // The count belongs to the process, not to a table, so the sums below hold only if earlier tests
  // have given back their places.
  ASSERT_EQ(process_places_taken(), 0u);
  const std::size_t budget = process_connection_budget();
  ASSERT_EQ(budget, 32u);

  // Caps of 100 lie well above the budget of 32, so it is the process's limit that is reached and
  // not the table's own.
  const ConnectionCaps roomy{.max_open = 100, .max_per_peer = 100, .max_waiting = 100};
  ConnectionTable<FakeConnection> makes_room(roomy);
  ConnectionTable<FakeConnection> refuses(
      {.max_open = 100, .max_per_peer = 100, .max_waiting = 100, .when_full = ConnectionCaps::WhenFull::refuse});
  std::vector<std::shared_ptr<FakeConnection>> conns;
  // A ticket holds its place for as long as it lives, so they are kept here to use up the budget.
  std::vector<ConnectionTable<FakeConnection>::Ticket> tickets;
  for (std::size_t i = 0; i < budget; ++i) {
    conns.push_back(std::make_shared<FakeConnection>());
    auto t = makes_room.admit(conns.back(), "a");
    ASSERT_TRUE(t) << i;
    tickets.push_back(std::move(*t));
  }
  EXPECT_EQ(process_places_taken(), budget);

  auto refused = std::make_shared<FakeConnection>();
  // This table has nothing open itself; the places taken through the other table are enough to
  // turn the newcomer away.
  EXPECT_FALSE(refuses.admit(refused, "b"));

  auto newcomer = std::make_shared<FakeConnection>();
  auto admitted = makes_room.admit(newcomer, "b");
  ASSERT_TRUE(admitted);
  // The first connection in is the oldest waiting, so it is the one dropped; the last one in
  // stays.
  EXPECT_TRUE(conns.front()->dropped);
  EXPECT_FALSE(conns.back()->dropped);
  EXPECT_EQ(process_places_taken(), budget); // the place changed hands
  tickets.front().leave();                   // the dropped one goes: its place was handed over already
  EXPECT_EQ(process_places_taken(), budget);

  // Leaves no candidate for dropping, the newcomer's own place included.
  for (auto& t : tickets) t.set_waiting(false);
  admitted->set_waiting(false);
  EXPECT_FALSE(makes_room.admit(std::make_shared<FakeConnection>(), "c")) << "none waits: nobody makes room";

  // The first ticket has no place left, so the other 31 and the newcomer's one make up the 32
  // given back.
  tickets.clear();
  admitted.reset();
  EXPECT_EQ(process_places_taken(), 0u);
}

} // namespace
} // namespace vornix::http_server
