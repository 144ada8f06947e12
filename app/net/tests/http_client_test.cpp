/*
 * Exercises http_request over loopback connections, plus the two encoders it is used with. Each
 * test but the last starts its own HttpStandIn, registers routes, sends a request and checks
 * either the reply or the kind of failure that failure_of reads from the error. Routes are fixed
 * responses or handlers; a handler runs while the client is still waiting, which lets a test delay
 * an answer or inspect the process in mid-transfer. The last test needs no server and compares
 * url_encode and form_encode with literal results.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "vornix/net/http_client.hpp"
#include "vornix/testing/child_descriptors.hpp"
#include "vornix/testing/http_stand_in.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix::net {
namespace {

using namespace std::chrono_literals;
using testing::HttpStandIn;

TEST(HttpClient, SendsTheRequestAndReadsTheLastResponseOfARedirectChain) {
  HttpStandIn server;
  server.route("GET", "/old", testing::HttpResponse{302, {{"Location", "/new"}}, ""});
  // The blanks around " kept " are deliberate: the check on x-mark below expects them trimmed from
  // the value.
  server.route("GET", "/new", testing::HttpResponse{200, {{"Content-Type", "text/plain"}, {"X-Mark", " kept "}}, "hello"});
  server.route("POST", "/form", [](const testing::HttpRequest& req) {
    return testing::HttpResponse{201, {}, req.headers.at("content-type") + "|" + req.body};
  });

  HttpRequest get{.url = server.url("/old?q=1"), .headers = {{"Accept", "text/plain"}}, .user_agent = "Vornix/test"};
  auto reply = http_request(get);
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(reply->ok());
  EXPECT_EQ(reply->body, "hello");
  // The relative Location is resolved against the server's address, and the query "q=1" of the
  // first URL is not carried over.
  EXPECT_EQ(reply->effective_url, server.url("/new"));
  EXPECT_EQ(reply->header("content-type"), "text/plain");
  EXPECT_EQ(reply->header("x-mark"), "kept");
  EXPECT_FALSE(reply->header("location")) << "headers of the redirect itself are dropped";
  // The chain makes two requests; the front one is the original GET to /old, whose target must
  // still hold its query.
  const auto first = server.requests().front();
  EXPECT_EQ(first.target, "/old?q=1");
  EXPECT_EQ(first.headers.at("user-agent"), "Vornix/test");
  EXPECT_EQ(first.headers.at("accept"), "text/plain");

  // The value "a&b=c" would split into a second pair if sent raw, so its separators must become
  // %26 and %3D, while the space in the other value becomes a plus sign.
  HttpRequest post{.method = "POST",
                   .url = server.url("/form"),
                   .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                   .body = form_encode({{"meta", "recordings releasegroups"}, {"client", "a&b=c"}})};
  reply = http_request(post);
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->body, "application/x-www-form-urlencoded|meta=recordings+releasegroups&client=a%26b%3Dc");
}

// The inodes of this process's TCP sockets connected to 127.0.0.1:`port` (the client's side).
std::vector<std::string> clients_of(std::uint16_t port) {
  std::vector<std::string> out;
  std::ifstream tcp("/proc/self/net/tcp");
  std::string line;
  // The first row holds column titles and would not parse as a socket.
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // Fields are split on blanks. The queue pair and the timer pair are each joined by a colon and
    // so count as one field, which makes the inode the tenth.
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    // Addresses read as hexadecimal "IP:PORT", so a remote port of 1F90 is 8080. Matching the
    // remote column picks the client's end; the server's accepted socket has this port in its
    // local column.
    if (std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16) == port) out.push_back(inode);
  }
  return out;
}

// A program started while a request is under way does not hold its connection.
TEST(HttpClient, AChildStartedDuringATransferHoldsNoneOfItsSockets) {
  HttpStandIn server;
  const std::uint16_t port = server.port();
  // The listing has to be taken inside the handler: the client is waiting for this very answer, so
  // its connection is certainly open. The verdict travels back as the response body and is
  // asserted in the test's own thread.
  server.route("GET", "/spawn", [port](const testing::HttpRequest&) {
    const auto clients = clients_of(port);
    const std::string listed = testing::child_descriptors();
    // Guards against an empty pass. Without a client socket, or with a listing that names no
    // /proc/ path, there would be nothing to compare, so the verdict then says so or shows the
    // listing instead of "clean".
    std::string verdict = clients.empty() ? "no client socket" : listed.find("/proc/") == std::string::npos ? listed : "clean";
    for (const auto& inode : clients)
      if (listed.find("socket:[" + inode + "]") != std::string::npos) verdict = "held: " + inode + "\n" + listed;
    return testing::HttpResponse{200, {}, verdict};
  });
  auto reply = http_request({.url = server.url("/spawn")});
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_EQ(reply->body, "clean");
}

TEST(HttpClient, AnErrorStatusIsAResponseNotAnError) {
  HttpStandIn server;
  server.route("GET", "/bad", testing::HttpResponse{400, {}, R"({"status":"error"})"});
  auto reply = http_request({.url = server.url("/bad")});
  // The result holds a value because an HTTP exchange took place; only ok() reflects the 400.
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  EXPECT_FALSE(reply->ok());
  EXPECT_EQ(reply->body, R"({"status":"error"})");
}

TEST(HttpClient, FailuresAreToldApart) {
  HttpStandIn server;
  server.route("GET", "/big", testing::HttpResponse{200, {}, std::string(4096, 'x')});
  // Pairs with the plain file URL in the table: the scheme must be checked on the redirect's
  // target too, not just on the URL the caller gave.
  server.route("GET", "/to-file", testing::HttpResponse{302, {{"Location", "file:///etc/passwd"}}, ""});
  server.route("GET", "/slow", [](const testing::HttpRequest&) {
    std::this_thread::sleep_for(1500ms);
    return testing::HttpResponse{200, {}, "late"};
  });

  // A port nobody listens on: bind one, then close it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, which asks the kernel for a free one; getsockname then writes the chosen
  // number back into addr. The socket never listens and is closed, so a connection to that port is
  // refused.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  const std::string closed = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";

  struct Case {
    const char* name;
    HttpRequest request;
    HttpFailure failure;
    // Null where only the kind of failure is checked and not the wording.
    const char* text;
  };
  // The figures leave a wide margin: a 4096-byte body against a cap of 1000, and an answer after
  // 1500 ms against a limit of 200 ms.
  const Case cases[] = {
      {"no scheme", {.url = "127.0.0.1/x"}, HttpFailure::bad_url, "URL no válida"},
      {"file scheme", {.url = "file:///etc/passwd"}, HttpFailure::bad_url, "URL no válida"},
      {"redirect to file", {.url = server.url("/to-file")}, HttpFailure::bad_url, "URL no válida"},
      {"body over the cap", {.url = server.url("/big"), .max_body = 1000}, HttpFailure::too_large, "respuesta demasiado grande"},
      {"limit passed", {.url = server.url("/slow"), .timeout = 200ms}, HttpFailure::timeout, "tiempo de espera agotado"},
      {"refused", {.url = closed}, HttpFailure::connect, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = http_request(c.request);
    ASSERT_FALSE(reply);
    EXPECT_EQ(failure_of(reply.error()), c.failure) << reply.error().to_string();
    if (c.text) {
      EXPECT_EQ(reply.error().to_string(), c.text);
    }
  }
  // An error that did not come from a request maps to none rather than to some default failure.
  EXPECT_EQ(failure_of(Error("ajeno")), HttpFailure::none);
}

TEST(HttpClient, StopTokenEndsAWaitingRequest) {
  HttpStandIn server;
  server.route("GET", "/slow", [](const testing::HttpRequest&) {
    std::this_thread::sleep_for(1500ms);
    return testing::HttpResponse{200, {}, "late"};
  });
  std::stop_source stop;
  // The 100 ms delay lets the request get under way, well before the answer at 1500 ms. The thread
  // uses `stop` by reference and is declared after it, so it is joined before `stop` is destroyed.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto reply = http_request({.url = server.url("/slow"), .stop = stop.get_token()});
  ASSERT_FALSE(reply);
  EXPECT_EQ(failure_of(reply.error()), HttpFailure::cancelled);
  EXPECT_EQ(reply.error().to_string(), "petición cancelada");
}

TEST(HttpClient, StreamsTheBodyToASinkThatMayRefuse) {
  HttpStandIn server;
  const std::string payload(200'000, 'a');
  server.route("GET", "/media", testing::HttpResponse{200, {}, payload});

  std::string sunk;
  // Appends because the body may arrive in several pieces. With a sink set, the reply's own body
  // must stay empty.
  auto reply = http_request({.url = server.url("/media"), .on_body = [&](std::string_view piece) {
                               sunk.append(piece);
                               return true;
                             }});
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->body.empty());
  EXPECT_EQ(sunk, payload);

  // Refusing a piece ends the request as a transfer failure, distinct from the cancelled kind that
  // a stop token gives.
  reply = http_request({.url = server.url("/media"), .on_body = [](std::string_view) { return false; }});
  ASSERT_FALSE(reply);
  EXPECT_EQ(failure_of(reply.error()), HttpFailure::transfer);
}

TEST(HttpClient, TheCaBundleSettingServesRequestsThatNameNone) {
  HttpStandIn server(/*https=*/true);
  server.route("GET", "/img", testing::HttpResponse{200, {{"Content-Type", "image/jpeg"}}, "picture"});
  {
    testing::ScopedEnv env;
    env.unset("VORNIX_CA_BUNDLE");
    EXPECT_FALSE(http_request({.url = server.url("/img")})) << "the system store does not know the test authority";
    // Set after a request has already failed without it, so the setting must take effect on later
    // requests in the same process.
    env.set("VORNIX_CA_BUNDLE", server.ca_file());
    auto reply = http_request({.url = server.url("/img")});
    ASSERT_TRUE(reply) << reply.error().to_string();
    EXPECT_EQ(reply->body, "picture");
  }
  // A request that names its own bundle keeps it.
  testing::ScopedEnv env;
  // This path could not verify the server, so success shows that the request's own bundle took
  // precedence.
  env.set("VORNIX_CA_BUNDLE", "/nonexistent/ca.pem");
  auto reply = http_request({.url = server.url("/img"), .ca_file = server.ca_file()});
  ASSERT_TRUE(reply) << reply.error().to_string();
}

TEST(HttpClient, EncodesLikeAFormAndAUrl) {
  struct Case {
    std::string_view in, url, form_value;
  };
  // A literal plus must be escaped in both forms, since a form reader would take it for a space.
  // Escaping works on UTF-8 bytes: "ñ" is two bytes and gives %C3%B1.
  const Case cases[] = {
      {"abc-._~", "abc-._~", "abc-._~"},
      {"a b", "a%20b", "a+b"},
      {"a+b", "a%2Bb", "a%2Bb"},
      {"ñ/?", "%C3%B1%2F%3F", "%C3%B1%2F%3F"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(url_encode(c.in), c.url);
    EXPECT_EQ(form_encode({{"k", std::string(c.in)}}), "k=" + std::string(c.form_value));
  }
  // No pairs give an empty string, without a stray separator.
  EXPECT_EQ(form_encode({}), "");
}

} // namespace
} // namespace vornix::net
