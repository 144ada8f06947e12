/*
 * Drives the identity server over real loopback sockets, with a backend that returns fixed bytes.
 * A request is built as text, sent by a client that can also misbehave, and the reply is split
 * into status, head and body. The tests record a pairing token in the state the server uses, then
 * check who is let in, how often a token works, and how limits on size, time and connections end a
 * request. Order matters inside a test, since a served request spends one use of its token and a
 * newer offer replaces the older one.
 */
#include "vornix/identity/lan_server.hpp"

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "vornix/base/unique_fd.hpp"

namespace vornix {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kToken = "0f8e2b1c-3d4a-4b5c-9d6e-7f8091a2b3c4";

// A raw client on 127.0.0.1: sends the bytes as given and reads until the server closes.
class RawClient {
public:
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect is only remembered, so a test has to check connected() before it trusts a
    // reply.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] bool connected() const { return connected_; }
  // One call may take only part of the bytes, so the loop drops what went out and continues.
  // MSG_NOSIGNAL turns a peer that has closed into a false return; without it, SIGPIPE could end
  // the test program.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // A close and an error both end the loop, so bytes that arrived before a reset are kept. There
  // is no timeout here: the test hangs if the server leaves the connection open.
  std::string read_all() {
    std::string out;
    char buf[8192];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

private:
  int fd_ = -1;
  bool connected_ = false;
};

struct Reply {
  unsigned status = 0;
  std::string head;
  std::string body;
};

// Status 0 stands for a reply without a complete head, and no test expects it. In `HTTP/1.1 200
// OK` the three digits start at offset 9, hence the minimum of 12 bytes.
Reply parse_reply(const std::string& raw) {
  Reply r;
  const auto end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || end == std::string::npos) return r;
  r.status = static_cast<unsigned>(std::stoi(raw.substr(9, 3)));
  r.head = raw.substr(0, end);
  r.body = raw.substr(end + 4);
  return r;
}

Reply send_raw(std::uint16_t port, std::string_view request) {
  RawClient c(port);
  EXPECT_TRUE(c.connected());
  // The result of send is ignored because the server may answer and close before it has read
  // everything; the reply is what counts.
  c.send(request);
  return parse_reply(c.read_all());
}

std::string request(std::string_view method, std::string_view target, std::optional<std::string_view> token = {},
                    std::string_view body = {}) {
  std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (token) r += "X-Vornix-Token: " + std::string(*token) + "\r\n";
  // A POST states its length even when it is 0, so the end of the request is clear to the server.
  if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + std::string(body);
}

// A server on 127.0.0.1 with a backend that serves fixed bytes and records pushes.
struct Fixture {
  // The callbacks write to members through `this`. Port 0 lets the system pick a free port, whose
  // number is read back from the endpoint.
  explicit Fixture(IdentityServerLimits limits = {}) {
    backend.build_bundle = [this](const std::optional<std::string>& settings) -> Result<std::vector<std::uint8_t>> {
      served_settings = settings;
      if (fail_build) return fail("perfil no encontrado");
      return std::vector<std::uint8_t>{'Z', 'I', 'P', 0, 1};
    };
    backend.stamp_export = [this] { ++stamps; };
    backend.import_push = [this](std::span<const std::uint8_t> body) -> Result<AccountImportResult> {
      pushed.assign(body.begin(), body.end());
      return AccountImportResult{.identity_id = "vornix_abc123", .signature_status = "valid"};
    };
    auto ep = state.ensure_listening({"127.0.0.1", 0}, backend, limits);
    EXPECT_TRUE(ep.has_value()) << ep.error().to_string();
    port = ep ? ep->port : 0;
  }
  IdentitySyncState state;
  IdentityServerBackend backend;
  std::uint16_t port = 0;
  std::atomic<int> stamps = 0;
  bool fail_build = false;
  std::optional<std::string> served_settings;
  std::string pushed;
};

TEST(IdentityLanServer, NothingListensBeforeTheFirstStart) {
  IdentitySyncState state;
  EXPECT_FALSE(state.endpoint().has_value());
}

TEST(IdentityLanServer, RoutesTokensAndAnswers) {
  Fixture f;
  ASSERT_NE(f.port, 0);
  // Ping needs no token and takes any method. A well-formed token is refused like a missing one as
  // long as no offer was recorded.
  struct Case {
    std::string_view name;
    std::string request;
    unsigned status;
    std::string_view body; // checked when not empty
  } before_offer[] = {
      {"ping answers any method", request("DELETE", "/identity/ping"), 200, "ok"},
      {"bundle without a token", request("GET", "/identity/bundle"), 401, "no autorizado"},
      {"bundle with a token before any offer", request("GET", "/identity/bundle", kToken), 401, "no autorizado"},
      {"unknown path", request("GET", "/nope"), 404, "404"},
      {"preflight is not served", request("OPTIONS", "/identity/bundle"), 404, "404"},
  };
  for (const auto& c : before_offer) {
    SCOPED_TRACE(c.name);
    auto r = send_raw(f.port, c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // Without these headers a browser does not let a page from another origin read the answer.
    EXPECT_EQ(r.head.find("Access-Control-"), std::string::npos);
  }

  ASSERT_TRUE(record_pairing_token(f.state, std::string(kToken)));
  // The rows depend on their order. Refused and misrouted requests must leave the bundle use
  // intact, so that the escaped path still succeeds and the plain path after it fails. `%62`
  // decodes to `b`, which makes it the same route.
  Case after_offer[] = {
      {"token only in the query", request("GET", std::string("/identity/bundle?token=") + std::string(kToken)), 401, ""},
      {"wrong token", request("GET", "/identity/bundle", "0f8e2b1c-3d4a-4b5c-9d6e-7f8091a2b3c5"), 401, ""},
      {"a longer token", request("GET", "/identity/bundle", std::string(kToken) + "0"), 401, ""},
      {"bundle with another method", request("POST", "/identity/bundle", kToken), 404, "404"},
      {"trailing slash", request("GET", "/identity/bundle/", kToken), 404, ""},
      {"push with another method", request("GET", "/identity/push", kToken), 404, ""},
      {"escaped letter reaches the bundle", request("GET", "/identity/%62undle", kToken), 200, ""},
      {"the bundle use is spent", request("GET", "/identity/bundle", kToken), 401, "no autorizado"},
  };
  for (const auto& c : after_offer) {
    SCOPED_TRACE(c.name);
    auto r = send_raw(f.port, c.request);
    EXPECT_EQ(r.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
  }
  // Nine rows name the bundle route or come near it, but one served it, so there is one stamp.
  EXPECT_EQ(f.stamps.load(), 1);
}

TEST(IdentityLanServer, ServesTheBundleWithItsSettingsAndStampsOnlyOnSuccess) {
  Fixture f;
  store_identity_sync_settings(f.state, "{}");
  ASSERT_TRUE(record_pairing_token(f.state, std::string(kToken)));
  auto r = send_raw(f.port, request("GET", "/identity/bundle", kToken));
  EXPECT_EQ(r.status, 200u);
  // The explicit length keeps the zero byte; built from the literal alone, the string would end
  // after `ZIP`.
  EXPECT_EQ(r.body, std::string("ZIP\0\1", 5));
  EXPECT_NE(r.head.find("application/octet-stream"), std::string::npos);
  // The settings stored in the state arrive as the argument of build_bundle.
  EXPECT_EQ(f.served_settings, "{}");
  EXPECT_EQ(f.stamps.load(), 1);

  f.fail_build = true;
  // The first token has no bundle use left. Without a new one the request would stop at 401 and
  // never reach the failing build.
  ASSERT_TRUE(record_pairing_token(f.state, "1f8e2b1c-3d4a-4b5c-9d6e-7f8091a2b3c4"));
  r = send_raw(f.port, request("GET", "/identity/bundle", "1f8e2b1c-3d4a-4b5c-9d6e-7f8091a2b3c4"));
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, "perfil no encontrado");
  EXPECT_EQ(f.stamps.load(), 1);
}

TEST(IdentityLanServer, PushImportsOncePerToken) {
  Fixture f;
  ASSERT_TRUE(record_pairing_token(f.state, std::string(kToken)));
  auto r = send_raw(f.port, request("POST", "/identity/push", kToken, "signed-bytes"));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(f.pushed, "signed-bytes");
  EXPECT_NE(r.body.find("\"signature_status\":\"valid\""), std::string::npos);
  // Emptied so that a second import would show.
  f.pushed.clear();
  r = send_raw(f.port, request("POST", "/identity/push", kToken, "again"));
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(f.pushed, "");
  // The bundle use is separate from the push use.
  EXPECT_EQ(send_raw(f.port, request("GET", "/identity/bundle", kToken)).status, 200u);
}

TEST(IdentityLanServer, StoppedAnswers503ToEverythingUntilCleared) {
  Fixture f;
  ASSERT_TRUE(record_pairing_token(f.state, std::string(kToken)));
  request_identity_sync_stop(f.state);
  // The stop comes before route, method and token: an open path, an unknown one and a valid bundle
  // request all get the same answer.
  for (auto req : {request("GET", "/identity/ping"), request("OPTIONS", "/x"), request("GET", "/identity/bundle", kToken)}) {
    auto r = send_raw(f.port, req);
    EXPECT_EQ(r.status, 503u);
    EXPECT_EQ(r.body, "detenido");
  }
  clear_identity_sync_stop(f.state);
  // The refused requests spent nothing.
  EXPECT_EQ(send_raw(f.port, request("GET", "/identity/bundle", kToken)).status, 200u);
}

TEST(IdentityLanServer, TokensLapseAndNewerOffersReplaceOlderOnes) {
  IdentitySyncState state;
  // Times are passed in, so expiry is tested without waiting. A token is good at 299 s and lapsed
  // at exactly 300 s. The late attempt runs first, which shows that a refusal does not spend the
  // use.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(record_pairing_token(state, "a", t0));
  EXPECT_FALSE(take_pairing_token(state, std::string_view("a"), TokenUse::Bundle, t0 + 300s));
  EXPECT_TRUE(take_pairing_token(state, std::string_view("a"), TokenUse::Bundle, t0 + 299s));
  // Token a still has its push use, but recording b ends it.
  ASSERT_TRUE(record_pairing_token(state, "b", t0));
  EXPECT_FALSE(take_pairing_token(state, std::string_view("a"), TokenUse::Push, t0));
  // A missing or empty token is refused without costing b its use, as the success two lines on
  // shows.
  EXPECT_FALSE(take_pairing_token(state, std::nullopt, TokenUse::Push, t0));
  EXPECT_FALSE(take_pairing_token(state, std::string_view(""), TokenUse::Push, t0));
  EXPECT_TRUE(take_pairing_token(state, std::string_view("b"), TokenUse::Push, t0));
  EXPECT_FALSE(take_pairing_token(state, std::string_view("b"), TokenUse::Push, t0));
}

// Over the wire: a token past its five minutes, or one a newer offer replaced, opens neither route.
TEST(IdentityLanServer, StaleTokensAreRefusedOverTheWire) {
  constexpr std::string_view kOlder = "6a1d0c2e-8f3b-4e7a-9c5d-2b4f6e8a0c1d";
  const auto now = std::chrono::steady_clock::now();
  struct Case {
    std::string_view name;
    std::vector<std::pair<std::string_view, std::chrono::steady_clock::time_point>> offers; // in order
    std::string_view used;
    unsigned status;
  };
  // Offers are dated back from now: 301 s is just past the limit, while 240 s leaves a minute for
  // a slow test run.
  const Case cases[] = {
      {"lapsed", {{kToken, now - 301s}}, kToken, 401},
      {"replaced by a newer offer", {{kOlder, now}, {kToken, now}}, kOlder, 401},
      {"the newer offer's own", {{kOlder, now}, {kToken, now}}, kToken, 200},
      {"inside its five minutes", {{kToken, now - 240s}}, kToken, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (const auto& [token, at] : c.offers) ASSERT_TRUE(record_pairing_token(f.state, std::string(token), at));
    // Both routes are tried with the same token because their uses are counted apart, so a good
    // token gets 200 twice.
    EXPECT_EQ(send_raw(f.port, request("POST", "/identity/push", c.used, "signed-bytes")).status, c.status);
    EXPECT_EQ(send_raw(f.port, request("GET", "/identity/bundle", c.used)).status, c.status);
    EXPECT_EQ(f.pushed, c.status == 200 ? "signed-bytes" : "");
    EXPECT_EQ(f.stamps.load(), c.status == 200 ? 1 : 0);
  }
}

TEST(IdentityLanServer, OversizedAndEndlessPushesAreCutOff) {
  Fixture f(IdentityServerLimits{.max_header_bytes = 2048, .max_body_bytes = 1024});
  ASSERT_TRUE(record_pairing_token(f.state, std::string(kToken)));
  // Announced too large: refused before any body byte is sent.
  std::string big = "POST /identity/push HTTP/1.1\r\nHost: x\r\nX-Vornix-Token: " + std::string(kToken) +
                    "\r\nContent-Length: 4294967296\r\n\r\n";
  // 4294967296 is 2^32. Cut to 32 bits it would become 0 and pass the 1024-byte cap.
  auto r = send_raw(f.port, big);
  EXPECT_EQ(r.status, 413u);
  // Chunked without end: cut at the cap.
  {
    RawClient c(f.port);
    ASSERT_TRUE(c.connected());
    c.send("POST /identity/push HTTP/1.1\r\nHost: x\r\nX-Vornix-Token: " + std::string(kToken) +
           "\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Chunk sizes are in hex, so 100 means 256 bytes and the fifth chunk passes the cap of 1024.
    // The loop ends when the server closes and send fails, or after 64 chunks.
    const std::string chunk = "100\r\n" + std::string(256, 'x') + "\r\n";
    for (int i = 0; i < 64 && c.send(chunk); ++i) {
    }
    EXPECT_EQ(parse_reply(c.read_all()).status, 413u);
  }
  // Headers past their cap.
  r = send_raw(f.port, "GET /identity/ping HTTP/1.1\r\nX-Pad: " + std::string(4096, 'p') + "\r\n\r\n");
  // The padding alone is 4096 bytes, twice the header cap.
  EXPECT_EQ(r.status, 431u);
  // Both pushes carried a good token, yet no part of a body over the cap may reach the import.
  EXPECT_TRUE(f.pushed.empty());
  // A push without a good token is refused unread, its body never imported.
  r = send_raw(f.port, request("POST", "/identity/push", "wrong", std::string(512, 'y')));
  EXPECT_EQ(r.status, 401u);
}

TEST(IdentityLanServer, SlowClientsAreDroppedAndIdleOnesCannotCrowdOutAPairing) {
  // With 8 connections allowed, the 200 idle clients below exceed the limit 25 times over.
  Fixture f(IdentityServerLimits{.request_time = 300ms, .max_connections = 8});
  ASSERT_TRUE(record_pairing_token(f.state, std::string(kToken)));
  {
    RawClient slow(f.port);
    ASSERT_TRUE(slow.connected());
    // The request line is never finished, so only the request time can end this connection.
    slow.send("GET /identity/pi");
    EXPECT_EQ(parse_reply(slow.read_all()).status, 408u); // answered and closed after the request time
  }
  // Held by pointer because RawClient closes its socket when destroyed: a growing vector of plain
  // clients would copy them and close descriptors still in use.
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<RawClient>(f.port));
    // No blank line follows, so the server keeps waiting for headers. The result is not checked,
    // as the server may already have dropped this client.
    idle.back()->send("GET /identity/bundle HTTP/1.1\r\n");
  }
  // The real request comes last, behind the whole idle crowd, and must still be served.
  auto r = send_raw(f.port, request("GET", "/identity/bundle", kToken));
  EXPECT_EQ(r.status, 200u);
}

TEST(IdentityLanServer, ABindFailureIsTheError) {
  Fixture f;
  IdentitySyncState other;
  // The port is already held by the fixture's server, so the bind fails, and a failed start must
  // leave no endpoint behind.
  auto taken = other.ensure_listening({"127.0.0.1", f.port}, f.backend);
  ASSERT_FALSE(taken.has_value());
  EXPECT_TRUE(taken.error().message().starts_with("no se pudo escuchar en 127.0.0.1:")) << taken.error().message();
  EXPECT_FALSE(other.endpoint().has_value());
  // Listening once means the same endpoint afterwards.
  auto again = f.state.ensure_listening({"127.0.0.1", 1}, f.backend);
  ASSERT_TRUE(again.has_value());
  // The port 1 in the second call is ignored, since the server already listens.
  EXPECT_EQ(again->port, f.port);
}

} // namespace
} // namespace vornix
