/*
 * Runs the pairing download against a scripted HTTP peer on the loopback interface and checks the
 * offers, tokens and signatures around it. The peer is this same executable spawned again: a
 * namespace-scope initialiser finds the plan in the environment, serves one connection and exits.
 * Parent and child share one pipe, which carries the port line first and the received request
 * after the answer, so a test finishes its fetch before it asks for the request. The other tests
 * need no peer and work on JSON text, temporary identity directories and signed byte strings.
 */
#include "vornix/identity/pairing.hpp"

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "vornix/identity/keys.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

using namespace std::chrono_literals;

// A hostile peer on 127.0.0.1 in a process of its own: this test program started again with the plan in
// its environment, which serves one connection before any test runs and exits. It writes its port, and
// after the answer the request it read, to its standard output.
constexpr const char* kPeerHeadEnv = "VORNIX_HOSTILE_PEER_HEAD";
constexpr const char* kPeerBodyEnv = "VORNIX_HOSTILE_PEER_BODY";
constexpr const char* kPeerModeEnv = "VORNIX_HOSTILE_PEER_MODE";

// send may take part of the buffer, so the view shrinks by what was accepted until it is empty.
// MSG_NOSIGNAL makes a closed connection return -1 in place of raising SIGPIPE, and the endless
// mode relies on the resulting false to leave its loop.
bool send_all_to_peer(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes to the descriptor directly because the peer ends through _exit, which flushes no stdio
// buffers.
void write_all_to_stdout(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Leaves through _exit on every path, so no exit handlers or static destructors run in a process
// whose initialisation is still under way. Status 3 means the listening socket could not be set
// up, 4 that accept failed.
[[noreturn]] void serve_as_hostile_peer(std::string_view head, std::string_view body, std::string_view mode) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind picks a free one and getsockname writes it back into sa. Parallel
  // test runs therefore do not compete for a fixed port.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    ::_exit(3);
  // Announced after listen: a client that connects as soon as it knows the port is queued even if
  // accept has not been reached.
  write_all_to_stdout(std::to_string(ntohs(sa.sin_port)) + "\n");
  const int c = ::accept(fd, nullptr, nullptr);
  if (c < 0) ::_exit(4);
  std::string request;
  char buf[4096];
  // Searches the whole text gathered so far, so a blank line split between two reads is still
  // found. If the client leaves early, the loop ends and what did arrive is still reported.
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
  }
  send_all_to_peer(c, head);
  // Blocking in recv holds the connection open without sending; the client's close makes it return
  // 0 and ends the wait.
  if (mode == "stall") {
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
  } else if (mode == "endless") {
    // Sends blocks of 4096 'x' until the client closes and a send fails; the body argument plays
    // no part in this mode.
    const std::string chunk(4096, 'x');
    while (send_all_to_peer(c, chunk)) {
    }
  } else {
    send_all_to_peer(c, body);
  }
  ::close(c);
  // Comes after the answer, and the exit that follows closes the pipe's last write end, which is
  // the end of file request() waits for.
  write_all_to_stdout(request);
  ::_exit(0);
}

// The head variable alone decides the role. Without it the lambda returns false and the test run
// goes on as usual; with it the lambda does not return. A missing body or mode becomes empty,
// which means a plain answer with nothing after the head.
[[maybe_unused]] const bool kStartedAsHostilePeer = [] {
  const char* head = std::getenv(kPeerHeadEnv);
  if (head == nullptr) return false;
  const char* body = std::getenv(kPeerBodyEnv);
  const char* mode = std::getenv(kPeerModeEnv);
  serve_as_hostile_peer(head, body ? body : "", mode ? mode : "");
}();

// Owns the child process and the read end of its output pipe. The constructor waits for the port
// line, so port() can be used at once; it stays 0 if the pipe or the spawn fails. The destructor
// kills and reaps the child, so a test that stops early leaves neither a running peer nor a
// zombie.
class CannedPeer {
public:
  struct Plan {
    std::string head; // the status line and headers, "\r\n\r\n" included
    std::string body;
    bool endless = false; // keeps sending the body
    bool stall = false;   // sends the head, then nothing until the client leaves
  };
  explicit CannedPeer(const Plan& plan) {
    int out[2];
    // O_CLOEXEC closes both pipe ends in the child at exec. The copy that adddup2 places on
    // standard output does not inherit the flag and is the one the child writes to.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back(std::string(kPeerHeadEnv) + "=" + plan.head);
    env.push_back(std::string(kPeerBodyEnv) + "=" + plan.body);
    // stall wins when both flags are set.
    env.push_back(std::string(kPeerModeEnv) + "=" + (plan.stall ? "stall" : plan.endless ? "endless" : "plain"));
    // The pointers are taken once env is complete, because a growing vector moves its strings and
    // would leave earlier pointers dangling.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    // Passes the program name alone, so test filters and other arguments of this run do not reach
    // the child.
    char* argv[] = {self.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const int spawned = ::posix_spawn(&pid_, "/proc/self/exe", &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The parent's own write end is closed by now. If it stayed open, reads from the pipe would
    // block after the child's exit instead of reaching end of file.
    out_ = out[0];
    if (spawned != 0) {
      // posix_spawn leaves the pid unspecified on failure, and the destructor signals any positive
      // value.
      pid_ = -1;
      return;
    }
    // Reads one byte at a time so that nothing past the newline is consumed; the request text
    // follows on the same pipe. A child that dies before writing leaves the line empty, which atoi
    // turns into port 0.
    std::string line;
    char ch = 0;
    while (::read(out_, &ch, 1) == 1 && ch != '\n') line.push_back(ch);
    port_ = static_cast<std::uint16_t>(std::atoi(line.c_str()));
  }
  ~CannedPeer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // What the peer read; waits for it to finish its answer.
  [[nodiscard]] std::string request() const {
    std::string out;
    char buf[4096];
    // Drains the pipe, so a second call returns an empty string.
    for (ssize_t n; (n = ::read(out_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::uint16_t port_ = 0;
};

// The token is written out because the header test looks for this exact text; other tests replace
// the host and token afterwards.
IdentityPairingOffer offer_for(std::uint16_t port) {
  IdentityPairingOffer o;
  o.identity_id = "vornix_abc123";
  o.name = "Sala";
  o.host = "127.0.0.1";
  o.port = port;
  o.token = "0f8e2b1c-3d4a-4b5c-9d6e-7f8091a2b3c4";
  o.public_key = "cHVi";
  return o;
}

TEST(PairingFetch, SendsTheTokenOnlyInTheHeaderAndReadsTheBody) {
  CannedPeer peer({.head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n", .body = "bytes"});
  auto bytes = fetch_pairing_bundle(offer_for(peer.port()));
  ASSERT_TRUE(bytes.has_value()) << bytes.error().to_string();
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "bytes");
  const std::string req = peer.request();
  // Matching the request line through to its line break leaves no room for a query string that
  // could carry the token.
  EXPECT_TRUE(req.starts_with("GET /identity/bundle HTTP/1.1\r\n")) << req;
  EXPECT_NE(req.find("X-Vornix-Token: 0f8e2b1c-3d4a-4b5c-9d6e-7f8091a2b3c4\r\n"), std::string::npos);
}

// Each peer must produce an error whose message begins with the given text. The 460 row shows that
// the peer's own phrase, "Whatever", is not repeated. The length 4294967295 is 2^32 - 1, where
// adding even 1 in 32 bits would wrap to 0 and slip under a size limit. The slow peer promises ten
// bytes and sends none.
TEST(PairingFetch, HostilePeers) {
  struct Case {
    std::string_view name;
    CannedPeer::Plan plan;
    std::string_view error; // the message starts with it
  } cases[] = {
      {"redirect is not followed",
       {.head = "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/x\r\nContent-Length: 0\r\n\r\n"},
       "HTTP 302 Found"},
      {"refused token",
       {.head = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 13\r\n\r\n", .body = "no autorizado"},
       "HTTP 401 Unauthorized"},
      {"stopped peer",
       {.head = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 8\r\n\r\n", .body = "detenido"},
       "HTTP 503 Service Unavailable"},
      {"odd status", {.head = "HTTP/1.1 460 Whatever\r\nContent-Length: 0\r\n\r\n"}, "HTTP 460 <unknown status code>"},
      {"endless body", {.head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", .endless = true}, "respuesta demasiado grande"},
      {"length near 2^32",
       {.head = "HTTP/1.1 200 OK\r\nContent-Length: 4294967295\r\n\r\n", .endless = true},
       "respuesta demasiado grande"},
      {"slow body", {.head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", .stall = true}, "tiempo de espera agotado"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CannedPeer peer(c.plan);
    // Small limits keep the run short: 64 * 1024 is 65536 bytes, sixteen of the peer's blocks, and
    // the stalled answer is given up after 1.5 seconds.
    auto r = fetch_pairing_bundle(offer_for(peer.port()), {.timeout = 1500ms, .max_body = 64 * 1024});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
  }
}

// No peer is started, so the refusal has to come from the offer's own fields. The line break in
// the last token would otherwise end its header and begin a second one.
TEST(PairingFetch, OffersThatCannotBeUsedSendNothing) {
  struct Case {
    std::string_view name;
    std::string host;
    std::uint16_t port;
    std::string token;
  } cases[] = {
      {"host name", "localhost", 8768, "t"},
      {"empty host", "", 8768, "t"},
      {"host with a path", "127.0.0.1/x", 8768, "t"},
      {"port zero", "127.0.0.1", 0, "t"},
      {"token with a line break", "127.0.0.1", 8768, "t\r\nX-Evil: 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = offer_for(c.port);
    o.host = c.host;
    o.token = c.token;
    auto r = fetch_pairing_bundle(o);
    ASSERT_FALSE(r.has_value());
    // Only the last row checks for an echo of the token. The others use the token "t", a letter an
    // ordinary message may well contain, so they look for the byte 0x01 instead.
    EXPECT_EQ(r.error().message().find(c.token == "t" ? "\x01" : "X-Evil"), std::string::npos);
  }
}

TEST(PairingOffer, ReadsObjectsAndArraysOfNineOnly) {
  const std::string object =
      R"({"v":1,"type":"vornix_pair","identity_id":"i","name":"n","host":"127.0.0.1","port":8768,"token":"t","exp":5,"public_key":"k","extra":true})";
  auto o = json::from_text<IdentityPairingOffer>(object);
  ASSERT_TRUE(o.has_value()) << o.error().to_string();
  EXPECT_EQ(o->port, 8768);
  EXPECT_TRUE(json::from_text<IdentityPairingOffer>(R"([1,"vornix_pair","i","n","127.0.0.1",8768,"t",5,"k"])").has_value());
  // In order: eight elements where nine are needed, an object without "exp", a negative "v", a
  // port above 65535, and a port written as 1.0, which is refused although its value is whole.
  for (std::string_view bad :
       {R"([1,"vornix_pair","i","n","127.0.0.1",8768,"t",5])",
        R"({"v":1,"type":"x","identity_id":"i","name":"n","host":"h","port":8768,"token":"t","public_key":"k"})",
        R"({"v":-1,"type":"x","identity_id":"i","name":"n","host":"h","port":8768,"token":"t","exp":1,"public_key":"k"})",
        R"({"v":1,"type":"x","identity_id":"i","name":"n","host":"h","port":70000,"token":"t","exp":1,"public_key":"k"})",
        R"({"v":1,"type":"x","identity_id":"i","name":"n","host":"h","port":1.0,"token":"t","exp":1,"public_key":"k"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(json::from_text<IdentityPairingOffer>(bad).has_value());
  }
  // Written in declaration order.
  EXPECT_TRUE(json::to_text(*o).starts_with(R"({"v":1,"type":"vornix_pair","identity_id":"i")"));
}

TEST(PairingOffer, CreatesATokenForThreeHundredSeconds) {
  testing::TempDir dir;
  IdentitySyncState state;
  auto none = create_identity_pairing_offer(state, dir.path(), {"127.0.0.1", 8768});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "identidad no encontrada");
  auto doc = ensure_identity(dir.path(), "Sala");
  ASSERT_TRUE(doc.has_value());
  // Taken before the call, so the expiry can be bounded from below.
  const auto before = std::chrono::system_clock::now();
  auto o = create_identity_pairing_offer(state, dir.path(), {"192.168.1.20", 8768});
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->host, "192.168.1.20");
  EXPECT_EQ(o->public_key, doc->public_key);
  // The shape of a version 4 UUID: 36 characters, the version digit at index 14 and the variant,
  // one of 8, 9, a or b, at index 19. In 0f8e2b1c-3d4a-4b5c-9d6e-7f8091a2b3c4 these are the 4 of
  // "4b5c" and the 9 of "9d6e".
  EXPECT_EQ(o->token.size(), 36u);
  EXPECT_EQ(o->token[14], '4');
  EXPECT_NE(std::string_view("89ab").find(o->token[19]), std::string_view::npos);
  // Cut down to whole seconds. The difference is 300, or 301 when a second boundary passes between
  // this clock reading and the one behind the offer.
  const auto at = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  EXPECT_GE(o->exp - at, 300);
  EXPECT_LE(o->exp - at, 301);
  // The token must be known to the same state object that was passed when the offer was made.
  EXPECT_TRUE(take_pairing_token(state, std::string_view(o->token), TokenUse::Bundle));
}

TEST(PairingSignature, OnlyTheOfferedKeyOpensTheImport) {
  testing::TempDir a, b;
  auto ka = ensure_identity(a.path(), "A");
  auto kb = ensure_identity(b.path(), "B");
  ASSERT_TRUE(ka && kb);
  const Bytes content{'P', 'K', 3, 4, 'z', 'i', 'p'};
  auto sig_a = sign_with_identity_key(content, ka->private_key);
  ASSERT_TRUE(sig_a.has_value());
  auto signed_a = append_signature_footer(content, *sig_a, ka->public_key);
  ASSERT_TRUE(signed_a.has_value());
  // Pairs A's signature with B's public key. A check that merely compared the footer's key with
  // the offered one would let this through.
  auto claims_b = append_signature_footer(content, *sig_a, kb->public_key);
  ASSERT_TRUE(claims_b.has_value());
  // One bit changes and the length stays the same, so length checks cannot be what refuses it.
  Bytes flipped = *signed_a;
  flipped[2] ^= 0x01;

  // The accepted case comes first; without it, a check that refused everything would pass the rows
  // below.
  EXPECT_TRUE(check_offered_signature(*signed_a, ka->public_key).has_value());
  struct Case {
    std::string_view name;
    Bytes bytes;
    std::string offered;
  } refused[] = {
      {"signed by A, offered B", *signed_a, kb->public_key},
      {"footer names the offered key but A signed", *claims_b, kb->public_key},
      {"a flipped byte", flipped, ka->public_key},
      {"no footer", content, ka->public_key},
      {"nothing at all", {}, ka->public_key},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(check_offered_signature(c.bytes, c.offered).has_value());
  }
}

} // namespace
} // namespace vornix
