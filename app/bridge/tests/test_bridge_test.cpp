/*
 * Exercises the test bridge and the window's media route over real loopback sockets. A blocking
 * HTTP helper and a blocking WebSocket client play the page, and the tests compare statuses,
 * headers and exact message texts. One group of tests starts a bridge with fake commands and
 * files, so that only the transport is judged; the others run on a real application state, where
 * file rules, dialogs and the vault decide. Bridges and routes pick their own ports and tokens at
 * start, so the tests build addresses and cookies from the running object. Fixtures stop their
 * server before the state under it is taken down.
 */
#include "vornix/bridge/test_bridge.hpp"

#include "vornix/bridge/media_route.hpp"

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "vornix/base/thread.hpp"
#include "vornix/db/database.hpp"
#include "vornix/shell/events.hpp"
#include "vornix/shell/references.hpp"
#include "vornix/testing/protected_files.hpp"
#include "vornix/vault/runtime.hpp"

namespace vornix {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;
using testing::write_file;

// Only a guard against a hung test: nothing here measures speed.
constexpr auto kPatience = std::chrono::seconds(20);

// The status and body are copied out for the comparisons; `raw` stays for the headers, which
// header_of reads.
struct HttpAnswer {
  unsigned status = 0;
  std::string body;
  http::response<http::string_body> raw;
};

// One request to send. Empty texts mean that the header is not sent, except for `host`, which then
// names the server under test, so a table row spells out just what it changes.
struct HttpAsk {
  std::string target = "/";
  std::string host;  // empty: 127.0.0.1:PORT
  std::string origin;
  std::string cookie;
  http::verb method = http::verb::get;
  std::string range;
  std::string body;
};

// Opens a new connection for one request and blocks until the whole answer is in. The Beast calls
// used here throw on a network error, so a broken connection ends the test instead of looking like
// a status.
HttpAnswer http_request(std::uint16_t port, const HttpAsk& ask) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  // Beast writes the HTTP version as major times ten plus minor: 11 is HTTP/1.1.
  http::request<http::string_body> req{ask.method, ask.target, 11};
  req.set(http::field::host, ask.host.empty() ? fmt::format("127.0.0.1:{}", port) : ask.host);
  if (!ask.origin.empty()) req.set(http::field::origin, ask.origin);
  if (!ask.cookie.empty()) req.set(http::field::cookie, ask.cookie);
  if (!ask.range.empty()) req.set(http::field::range, ask.range);
  req.body() = ask.body;
  // Sets Content-Length from the body, so it must come after the body is assigned; without it the
  // server could not tell where a POST's body ends.
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buffer;
  HttpAnswer out;
  http::read(stream, buffer, out.raw);
  out.status = out.raw.result_int();
  out.body = out.raw.body();
  return out;
}

// A missing header reads as an empty text, so comparing with "" is how the tests check that a
// header was not sent. Field names match in any letter case.
std::string header_of(const http::response<http::string_body>& res, std::string_view name) {
  auto it = res.find(beast::string_view(name.data(), name.size()));
  return it == res.end() ? std::string{} : std::string(it->value());
}

// A page's WebSocket, driven with blocking calls from the test's own thread. open() comes first;
// after that, read() waits without a time limit until a message arrives or the connection ends.
class WsClient {
public:
  explicit WsClient(std::uint16_t port) : ws_(ioc_), port_(port) {}

  // The handshake's HTTP status: 101 when the bridge took the connection.
  unsigned open(const std::string& target, std::string origin = {}, std::string host = {}) {
    asio::connect(beast::get_lowest_layer(ws_), std::vector{tcp::endpoint(asio::ip::address_v4::loopback(), port_)});
    // An empty origin stands for the bridge's own, since an upgrade without one is refused; "-"
    // leaves the header out, to test that refusal.
    if (origin.empty()) origin = fmt::format("http://127.0.0.1:{}", port_);
    if (origin != "-") {
      // The decorator edits the upgrade request while the handshake builds it, so it has to be set
      // before handshake() is called.
      ws_.set_option(websocket::stream_base::decorator(
          [origin](websocket::request_type& req) { req.set(http::field::origin, origin); }));
    }
    websocket::response_type res;
    beast::error_code ec;
    // A refused upgrade comes back as an error, but the response is filled in all the same. The
    // error is therefore left unread and the status tells the outcome, such as 403 or 404.
    ws_.handshake(res, host.empty() ? fmt::format("127.0.0.1:{}", port_) : host, target, ec);
    return res.result_int();
  }

  // A send to a connection the bridge has closed is lost, as it would be for the page.
  void send(const std::string& text) {
    beast::error_code ec;
    ws_.write(asio::buffer(text), ec);
  }

  // The next message; empty when the bridge closed the connection.
  std::string read() {
    // A fresh buffer for each message, so that no bytes of the one before end up in the text.
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec) return {};
    return beast::buffers_to_string(buffer.data());
  }

private:
  // Declared before `ws_`, which is built on it and must be destroyed first.
  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
  std::uint16_t port_;
};

// What the fake command saw of one call, with the name of the thread it ran on.
struct Recorded {
  std::string name;
  std::string args;
  std::string thread;
  std::string window;
  bool own_page = false;
};

// A bridge whose commands and files are small fakes, so that the transport is tested on its own.
class BridgeTest : public ::testing::Test {
protected:
  // Starts a bridge without an application state, which the fakes do not need. The fakes capture
  // `this`: commands run on the bridge's command thread and files are asked for on its io thread,
  // not on the test's.
  void SetUp() override {
    hub_ = std::make_shared<EventHub>();
    auto bridge = TestBridge::start({
        .state = nullptr,
        .events = hub_,
        .run_command = [this](CommandCall call, CommandReply reply) { return fake_command(std::move(call), reply); },
        .files = [this](std::string_view path) -> std::optional<BridgeFile> {
          // A test can ask for /hold once: a second set_value on the same promise throws.
          if (path == "/hold") {
            // Keeps the bridge's io thread here until the test lets it go.
            hold_entered_.set_value();
            // While this waits, nothing else on the io thread moves: no handshake, no read and no
            // write, so events posted meanwhile pile up in its queue.
            hold_released_.wait();
            // No file means 404, the status the test that uses /hold expects once it lets go.
            return std::nullopt;
          }
          // The path arrives without its query, so a page load of /?token=... is asked for as "/".
          if (path == "/" || path == "/index.html")
            return BridgeFile{.body = "<!doctype html><title>Vornix</title>",
                              .content_type = "text/html; charset=utf-8",
                              .content_security_policy = "default-src 'self'"};
          // A file without a policy of its own: the answer must then carry no
          // Content-Security-Policy header.
          if (path == "/assets/main.js")
            return BridgeFile{.body = "export {}", .content_type = "text/javascript", .content_security_policy = {}};
          return std::nullopt;
        },
    });
    ASSERT_TRUE(bridge.has_value()) << bridge.error().to_string();
    bridge_ = std::move(*bridge);
  }

  // Stands in for the dispatcher. True means the call was taken and `reply` gives the answer;
  // false makes the bridge itself answer that the command was not found.
  bool fake_command(CommandCall call, const CommandReply& reply) {
    {
      // The command thread writes `calls_` and the test thread reads it. The call is recorded
      // before it is answered, so a test that has read an answer will find its call here.
      std::lock_guard lock(mutex_);
      calls_.push_back({call.name, call.args_json, std::string(current_thread_name()), call.window_label, call.own_page});
    }
    if (call.name == "echo") {
      // Absent arguments reach the command as an empty text, which is not JSON, so null is sent
      // back in its place.
      reply(true, call.args_json.empty() ? "null" : call.args_json);
    } else if (call.name == "fails") {
      reply(false, "\"no se pudo\"");
    } else if (call.name == "later") {
      // Answered from another thread, as an async command is.
      std::thread([reply] { reply(true, "\"tarde\""); }).detach();
    } else {
      // No reply is made on this path: the false result alone leads to the "not found" answer.
      return false;
    }
    return true;
  }

  // The token goes in the query because the client holds no cookie from a page load.
  std::string ws_target() const { return "/ws?token=" + bridge_->token(); }

  std::shared_ptr<EventHub> hub_;
  std::unique_ptr<TestBridge> bridge_;
  std::mutex mutex_;
  std::vector<Recorded> calls_;
  std::promise<void> hold_entered_;
  std::promise<void> release_hold_;
  // Made from `release_hold_`, so it must be declared after it. The io thread waits on this side
  // while the test thread sets the promise.
  std::shared_future<void> hold_released_ = release_hold_.get_future().share();
};

// The banner is compared in full, since a program that starts the bridge can take the page's
// address, token included, from that text.
TEST_F(BridgeTest, TokenIsRandomPerStartAndBannerNamesTheUrl) {
  EXPECT_EQ(bridge_->token().size(), 64u);
  EXPECT_EQ(bridge_->token().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(bridge_->port(), 0);
  EXPECT_EQ(bridge_->banner(),
            fmt::format("vornix-test-bridge http://127.0.0.1:{}/?token={}", bridge_->port(), bridge_->token()));

  // The second bridge starts while the first still listens, so the two must differ in port as well
  // as in token.
  auto other = TestBridge::start({.run_command = [](CommandCall, CommandReply) { return false; },
                                  .files = [](std::string_view) { return std::optional<BridgeFile>{}; }});
  ASSERT_TRUE(other.has_value());
  EXPECT_NE((*other)->token(), bridge_->token());
  EXPECT_NE((*other)->port(), bridge_->port());
}

// Runs a table of requests through the bridge's admission and the checks that come after it.
TEST_F(BridgeTest, HttpRequestsNeedTokenHostAndOrigin) {
  const std::uint16_t port = bridge_->port();
  const std::string token = bridge_->token();
  // The cookie's name is spelled out here instead of asked for, so a change to the name or to its
  // port suffix shows up as a failure.
  const std::string cookie = fmt::format("vornix_bridge_{}={}", port, token);
  struct Case {
    std::string_view name;
    HttpAsk ask;
    unsigned status;
  };
  // Admission comes before the method and the file lookup, so the rows that expect 404 and 405
  // must bring a right token; otherwise they would end at 403. A token in the query decides even
  // when the cookie is right: ?token=abc beside a valid cookie is refused.
  const Case cases[] = {
      {"no token", {.target = "/"}, 403},
      {"wrong token", {.target = "/?token=" + std::string(64, '0')}, 403},
      {"token cut short", {.target = "/?token=" + token.substr(0, 63)}, 403},
      {"empty token", {.target = "/?token="}, 403},
      {"token", {.target = "/?token=" + token}, 200},
      {"token, localhost host", {.target = "/?token=" + token, .host = fmt::format("localhost:{}", port)}, 200},
      {"foreign host", {.target = "/?token=" + token, .host = fmt::format("evil.example:{}", port)}, 403},
      {"host without port", {.target = "/?token=" + token, .host = "127.0.0.1"}, 403},
      {"host of another port", {.target = "/?token=" + token, .host = fmt::format("127.0.0.1:{}", port + 1)}, 403},
      {"own origin", {.target = "/?token=" + token, .origin = fmt::format("http://127.0.0.1:{}", port)}, 200},
      {"foreign origin", {.target = "/?token=" + token, .origin = "http://evil.example"}, 403},
      {"https origin", {.target = "/?token=" + token, .origin = fmt::format("https://127.0.0.1:{}", port)}, 403},
      {"null origin", {.target = "/?token=" + token, .origin = "null"}, 403},
      {"cookie only", {.target = "/assets/main.js", .cookie = cookie}, 200},
      {"cookie among others", {.target = "/assets/main.js", .cookie = "a=1; " + cookie + "; b=2"}, 200},
      {"cookie of another port", {.target = "/", .cookie = fmt::format("vornix_bridge_{}={}", port + 1, token)}, 403},
      {"wrong query token beside a right cookie", {.target = "/?token=abc", .cookie = cookie}, 403},
      {"stored file missing", {.target = "/missing.js?token=" + token}, 404},
      {"post", {.target = "/?token=" + token, .method = http::verb::post}, 405},
  };
  // Each row gets a connection of its own, so one refusal cannot affect the next row; the trace
  // names the row that failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(http_request(port, c.ask).status, c.status);
  }
}

// Follows a page's first two requests: the load with the token in its address, then a script
// fetched with just the cookie that load handed out.
TEST_F(BridgeTest, PageLoadSetsTheCookieAndCarriesItsPolicy) {
  const auto page = http_request(bridge_->port(), {.target = "/?token=" + bridge_->token()});
  ASSERT_EQ(page.status, 200u);
  EXPECT_EQ(page.body, "<!doctype html><title>Vornix</title>");
  EXPECT_EQ(header_of(page.raw, "Content-Security-Policy"), "default-src 'self'");
  EXPECT_EQ(header_of(page.raw, "Referrer-Policy"), "no-referrer");
  // HttpOnly keeps the token from the page's scripts, and SameSite=Strict keeps the browser from
  // sending it with requests that other sites start.
  const std::string set_cookie = header_of(page.raw, "Set-Cookie");
  EXPECT_EQ(set_cookie, fmt::format("vornix_bridge_{}={}; Path=/; HttpOnly; SameSite=Strict", bridge_->port(),
                                    bridge_->token()));

  // A browser sends back the name and value alone, so the attributes from the first semicolon on
  // are cut off.
  const auto script = http_request(bridge_->port(), {.target = "/assets/main.js",
                                                     .cookie = set_cookie.substr(0, set_cookie.find(';'))});
  ASSERT_EQ(script.status, 200u);
  EXPECT_EQ(script.body, "export {}");
  EXPECT_EQ(header_of(script.raw, "Content-Security-Policy"), "");
  // The cookie is set just when the token came in the query; here it came in the cookie, so it is
  // not sent again.
  EXPECT_EQ(header_of(script.raw, "Set-Cookie"), "");
}

// An upgrade goes through the same admission as a page load, with one rule more: it must send an
// Origin.
TEST_F(BridgeTest, WebSocketNeedsTokenOwnOriginAndPath) {
  const std::uint16_t port = bridge_->port();
  struct Case {
    std::string_view name;
    std::string target;
    std::string origin; // "" own origin, "-" none
    std::string host;
    unsigned status;
  };
  const std::string token = bridge_->token();
  // The path is looked at after admission, so a wrong path with a right token gives 404, while a
  // missing or wrong token gives 403 on the right path too.
  const Case cases[] = {
      {"all good", "/ws?token=" + token, "", "", 101},
      {"localhost", "/ws?token=" + token, fmt::format("http://localhost:{}", port), fmt::format("localhost:{}", port),
       101},
      {"no token", "/ws", "", "", 403},
      {"wrong token", "/ws?token=" + std::string(64, 'a'), "", "", 403},
      {"no origin", "/ws?token=" + token, "-", "", 403},
      {"foreign origin", "/ws?token=" + token, "http://evil.example", "", 403},
      {"foreign host", "/ws?token=" + token, "", "evil.example", 403},
      {"other path", "/socket?token=" + token, "", "", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsClient client(port);
    EXPECT_EQ(client.open(c.target, c.origin, c.host), c.status);
  }
}

// Checks that answers carry the id of their request, and that commands run one after another on
// the bridge's command thread.
TEST_F(BridgeTest, CommandsRoundTripInOrderOnOneThread) {
  WsClient client(bridge_->port());
  ASSERT_EQ(client.open(ws_target()), 101u);

  // Four messages go out before an answer is read. They are answered in the order sent, because
  // one thread runs the commands and posts the replies to the io thread in turn.
  client.send(R"({"id":1,"cmd":"echo","args":{"profileId":"p1","n":2}})");
  client.send(R"({"id":2,"cmd":"fails","args":{}})");
  // An id may be a text: it comes back as "tres", quotes included, because the id's JSON is
  // written back as it was sent.
  client.send(R"({"id":"tres","cmd":"nope"})");
  client.send(R"({"id":4,"cmd":"echo"})");
  EXPECT_EQ(client.read(), R"({"id":1,"ok":true,"result":{"profileId":"p1","n":2}})");
  EXPECT_EQ(client.read(), R"({"id":2,"ok":false,"error":"no se pudo"})");
  EXPECT_EQ(client.read(), R"({"id":"tres","ok":false,"error":"Command nope not found"})");
  EXPECT_EQ(client.read(), R"({"id":4,"ok":true,"result":null})");

  // Sent by itself once the others are answered: its reply comes from a thread of its own, so its
  // place among other answers would not be certain.
  client.send(R"({"id":5,"cmd":"later","args":{}})");
  EXPECT_EQ(client.read(), R"({"id":5,"ok":true,"result":"tarde"})");

  std::lock_guard lock(mutex_);
  // Five calls, the unknown command included: the fake is asked first and then declines.
  ASSERT_EQ(calls_.size(), 5u);
  const char* order[] = {"echo", "fails", "nope", "echo", "later"};
  for (std::size_t i = 0; i < calls_.size(); ++i) {
    EXPECT_EQ(calls_[i].name, order[i]);
    EXPECT_EQ(calls_[i].thread, "vornix-bridge-cmd");
    // The bridge's page stands in for the main window's own page before the permission lists.
    EXPECT_EQ(calls_[i].window, "main");
    EXPECT_TRUE(calls_[i].own_page);
  }
  // The fourth message had no "args", and the command must see that as an empty text, not as
  // "null" or "{}".
  EXPECT_EQ(calls_[3].args, "");
}

// A message the bridge cannot take is answered under its id whenever one can be read, so the page's promise never
// hangs; without one nobody can be answered, and the connection ends (the page sees that and recovers).
TEST_F(BridgeTest, BadMessagesAreAnsweredUnderTheirIdOrEndTheConnection) {
  struct Case {
    std::string_view name;
    std::string message;
    std::string id; // "" : the connection ends
  };
  // 1e400 is above the largest double, about 1.8e308, so such a message cannot be read whole
  // although its id can. The second row hides brackets inside a text before the id: a search that
  // counted them as structure would miss the id. In the cut-off row the text ends inside the
  // command's name, after the id 8 was complete.
  const Case cases[] = {
      {"number beyond range in the arguments", R"({"id":7,"cmd":"echo","args":{"v":1e400}})", "7"},
      {"number beyond range before the id", R"({"args":{"v":[1e400,"}"]},"id":"siete","cmd":"echo"})", "\"siete\""},
      {"cut off after the id", R"({"id":8,"cmd":"ec)", "8"},
      {"id beyond range", R"({"id":1e400,"cmd":"echo"})", "1e400"},
      {"object id", R"({"id":{"n":1},"cmd":"echo"})", R"({"n":1})"},
      {"boolean id", R"({"id":true,"cmd":"echo"})", "true"},
      {"no command", R"({"id":9,"args":{}})", "9"},
      {"command not a text", R"({"id":10,"cmd":5})", "10"},
      {"not json", "not json", ""},
      {"array", "[1,2]", ""},
      {"no id", R"({"cmd":"echo"})", ""},
      {"id that reads as nothing", R"({"id":tru,"cmd":"echo"})", ""},
      {"emit that is not a text", R"({"emit":5})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsClient client(bridge_->port());
    ASSERT_EQ(client.open(ws_target()), 101u);
    // Both messages are sent before the first read. Where the connection ends, the second goes
    // unanswered and the read returns an empty text.
    client.send(c.message);
    client.send(R"({"id":11,"cmd":"echo","args":[1]})");
    const std::string answer = client.read();
    if (c.id.empty()) {
      EXPECT_EQ(answer, "");
      continue;
    }
    // Just the start is compared, since the rest of the error differs with what was wrong in the
    // message. The id is compared exactly as sent, so the object id comes back as {"n":1}.
    EXPECT_TRUE(answer.starts_with(R"({"id":)" + c.id + R"(,"ok":false,"error":"mensaje del puente no válido)")) << answer;
    // The connection still serves.
    EXPECT_EQ(client.read(), R"({"id":11,"ok":true,"result":[1]})");
  }
  std::lock_guard lock(mutex_);
  // A name other than "echo" would mean that a refused message had reached the commands, such as
  // the half-read "ec" of the cut-off row.
  for (const auto& call : calls_) EXPECT_EQ(call.name, "echo");
}

// Covers both directions: hub to page through the bridge's sink, and page to the hub's listeners
// through the command thread.
TEST_F(BridgeTest, EventsReachThePageAndPageEmitsReachTheListeners) {
  WsClient client(bridge_->port());
  ASSERT_EQ(client.open(ws_target()), 101u);

  // The bridge adds the session to its list before it answers the handshake, so an event delivered
  // after the 101 cannot miss this client.
  ASSERT_TRUE(hub_->deliver("profile-switch-phase", R"({"phase":"start"})").has_value());
  EXPECT_EQ(client.read(), R"({"event":"profile-switch-phase","payload":{"phase":"start"}})");

  std::promise<std::string> heard;
  auto id = hub_->listeners().listen("page-ready", [&heard](std::string_view payload) {
    heard.set_value(std::string(payload));
  });
  // A name that is not valid is dropped without an answer and without closing; the emit after it
  // arrives over the same connection, which shows both.
  client.send(R"({"emit":"bad name!","payload":1})");
  client.send(R"({"emit":"page-ready","payload":{"view":"settings"}})");
  auto future = heard.get_future();
  // The listener runs on the bridge's command thread, so the test waits for it, with a limit,
  // instead of looking at once.
  ASSERT_EQ(future.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(future.get(), R"({"view":"settings"})");
  // The listener refers to the local promise, so it must leave the hub before the promise goes out
  // of scope.
  hub_->listeners().unlisten(id);
}

// A page that stops reading is cut off once its outbox is full, also while a message is being written to it; the
// bridge lives on for the next page.
TEST_F(BridgeTest, AFloodPastTheOutboxBoundEndsTheConnectionWhileAWriteIsUnderWay) {
  // Opened before the hold begins, because the held io thread could not answer a handshake.
  WsClient client(bridge_->port());
  ASSERT_EQ(client.open(ws_target()), 101u);
  // The flood is queued while the io thread is held: the first event's write then ends only after the outbox
  // overflowed and the connection was closed.
  auto held = std::async(std::launch::async,
                         [this] { return http_request(bridge_->port(), {.target = "/hold?token=" + bridge_->token()}).status; });
  // The flood may start only once the io thread is known to be held; before that, events could be
  // written as they came and the outbox might not fill.
  ASSERT_EQ(hold_entered_.get_future().wait_for(kPatience), std::future_status::ready);
  constexpr std::size_t kFlood = 9000; // past the bound of 8,192 queued messages
  const std::string payload = fmt::format(R"({{"kind":"added","path":"/music/{}.flac","trackId":null}})", std::string(40, 'x'));
  // Delivering just posts to the io thread and returns, so the loop finishes although nothing is
  // being sent yet.
  for (std::size_t i = 0; i < kFlood; ++i) ASSERT_TRUE(hub_->deliver("vornix-sentinel-sync", payload).has_value());
  // The queued events now run in order. The first starts a write and stays in the outbox until
  // that ends; the 8,193rd finds 8,192 messages there and closes the connection. Closing keeps the
  // message being written, because the write still reads its bytes, and drops the rest.
  release_hold_.set_value();
  EXPECT_EQ(held.get(), 404u);

  std::size_t delivered = 0;
  while (!client.read().empty()) ++delivered;
  // How many messages got out before the cut is left open; what counts is that the whole flood did
  // not.
  EXPECT_LT(delivered, kFlood);

  WsClient next(bridge_->port());
  ASSERT_EQ(next.open(ws_target()), 101u);
  ASSERT_TRUE(hub_->deliver("after-flood", "1").has_value());
  EXPECT_EQ(next.read(), R"({"event":"after-flood","payload":1})");
}

// A stopped bridge must let go of its connections and of the hub, which lives on without it.
TEST_F(BridgeTest, StopClosesConnectionsAndLeavesTheHub) {
  WsClient client(bridge_->port());
  ASSERT_EQ(client.open(ws_target()), 101u);
  // The bridge registers one sink however many pages are connected; the sink hands events on to
  // all the sessions.
  EXPECT_EQ(hub_->sink_count(), 1u);
  bridge_->stop();
  // The second call must do nothing: the stop runs once, and the destructor calls it again later.
  bridge_->stop();
  EXPECT_EQ(hub_->sink_count(), 0u);
  // Returns instead of waiting because the stop closed this client's socket on the bridge's side.
  EXPECT_EQ(client.read(), "");
  // Events after the stop go nowhere and fail nothing.
  EXPECT_TRUE(hub_->deliver("late", "1").has_value());
}

// The bridge's own default: the application's dispatcher.
TEST(BridgeDispatcher, UnknownCommandGetsTheDispatchersText) {
  auto bridge = TestBridge::start({.files = [](std::string_view) { return std::optional<BridgeFile>{}; }});
  ASSERT_TRUE(bridge.has_value()) << bridge.error().to_string();
  WsClient client((*bridge)->port());
  ASSERT_EQ(client.open("/ws?token=" + (*bridge)->token()), 101u);
  client.send(R"({"id":1,"cmd":"no_such_cmd","args":{}})");
  EXPECT_EQ(client.read(), R"({"id":1,"ok":false,"error":"Command no_such_cmd not found"})");
}

// The file route on a real application state: the page's file rule decides, as on the window's asset scheme.
class BridgeFiles : public testing::CommandFixture {
protected:
  void SetUp() override {
    // Comes first, since the bridge is started on the state that this prepares.
    CommandFixture::SetUp();
    auto bridge = TestBridge::start({.state = state,
                                     .files = [](std::string_view) { return std::optional<BridgeFile>{}; },
                                     .script_dialogs = script_dialogs});
    ASSERT_TRUE(bridge.has_value()) << bridge.error().to_string();
    bridge_ = std::move(*bridge);
  }
  void TearDown() override {
    // Resetting stops the bridge and its threads, so no request can still be using the state while
    // the base takes it down.
    bridge_.reset();
    CommandFixture::TearDown();
  }

  // The encoded path begins with its own slash, so the route's prefix is joined without one. An
  // empty range asks for the whole file.
  HttpAnswer get(const fs::path& file, std::string range = {}) {
    return http_request(bridge_->port(), {.target = "/vornix-asset" + testing::asset_url_path(file),
                                          .cookie = fmt::format("vornix_bridge_{}={}", bridge_->port(), bridge_->token()),
                                          .range = std::move(range)});
  }

  // Adds the library row that makes an audio file readable by the page; a file under the music
  // folder is not served just for being there. The database lock ends with this function, before a
  // request needs it.
  void add_track(const fs::path& audio) {
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    ASSERT_TRUE((**db).writer.execute(
        "INSERT INTO tracks (id, title, artist, album, file_path, created_at) VALUES ('a','t','a','b',?1,'now')",
        audio.string()));
  }

  // Hands the bridge one scripted dialog answer: 204 when it was queued, 400 when it could not be
  // read, and 405 when dialogs are not scripted.
  HttpAnswer post_answer(const std::string& body) {
    return http_request(bridge_->port(),
                        {.target = "/e2e/dialog?token=" + bridge_->token(), .method = http::verb::post, .body = body});
  }

  std::unique_ptr<TestBridge> bridge_;
  // Given explicitly, so that the end-to-end settings of the environment do not decide. A derived
  // fixture changes it before SetUp starts the bridge.
  std::optional<bool> script_dialogs = false;
};

class BridgeDialogs : public BridgeFiles {
protected:
  void SetUp() override {
    // Must be set before the base's SetUp, which passes the value to the bridge it starts.
    script_dialogs = true;
    BridgeFiles::SetUp();
  }
};

// The test's script answers the page's dialogs through the real dispatcher; what it picks, even outside the
// library's folders, is registered with the path guard and so may be read through the file route afterwards.
TEST_F(BridgeDialogs, TheScriptAnswersThePagesDialogsAndPicksBecomeReadable) {
  const fs::path outside = home.home() / "Descargas";
  write_file(outside / "portada.png", "png");
  fs::create_directories(outside / "discos");
  // The file exists but has not been picked yet, so it is refused; the same request near the end
  // of the test succeeds.
  EXPECT_EQ(get(outside / "portada.png").status, 403u);

  // Answers are queued before the page asks: one file, one folder and a cancelled save.
  EXPECT_EQ(post_answer(fmt::format(R"({{"kind":"open","paths":[{}]}})", json::quote((outside / "portada.png").string()))).status,
            204u);
  EXPECT_EQ(post_answer(fmt::format(R"({{"kind":"folder","paths":[{}]}})", json::quote((outside / "discos").string()))).status,
            204u);
  EXPECT_EQ(post_answer(R"({"kind":"save","accept":false})").status, 204u);
  // A relative path is refused while the answer is being read, so it is not queued; the last open
  // dialog below depends on that.
  const auto refused = post_answer(R"({"kind":"open","paths":["relativa.png"]})");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body, "la ruta de la respuesta debe ser absoluta: relativa.png");

  WsClient client(bridge_->port());
  ASSERT_EQ(client.open("/ws?token=" + bridge_->token()), 101u);
  client.send(R"({"id":1,"cmd":"plugin:dialog|open","args":{"options":{"filters":[{"name":"Imágenes","extensions":["png"]}]}}})");
  EXPECT_EQ(client.read(), fmt::format(R"({{"id":1,"ok":true,"result":{}}})", json::quote((outside / "portada.png").string())));
  // With "multiple" the result is a list even for one folder; the file picked above came back as a
  // plain text.
  client.send(R"({"id":2,"cmd":"plugin:dialog|open","args":{"options":{"directory":true,"multiple":true}}})");
  EXPECT_EQ(client.read(), fmt::format(R"({{"id":2,"ok":true,"result":[{}]}})", json::quote((outside / "discos").string())));
  client.send(R"({"id":3,"cmd":"plugin:dialog|save","args":{"options":{"defaultPath":"lista.m3u"}}})");
  // The script declined the save, and a cancelled dialog is a success with null, not an error.
  EXPECT_EQ(client.read(), R"({"id":3,"ok":true,"result":null})");
  // The one open answer is used up, so the dialog fails with a message instead of waiting for
  // somebody to answer it.
  client.send(R"({"id":4,"cmd":"plugin:dialog|open","args":{}})");
  EXPECT_EQ(client.read(), R"({"id":4,"ok":false,"error":"ninguna respuesta preparada para el diálogo «open»"})");
  client.send(R"({"id":5,"cmd":"plugin:dialog|message","args":{"message":"Importación terminada"}})");
  // A message dialog is answered with true although nothing was queued for it.
  EXPECT_EQ(client.read(), R"({"id":5,"ok":true,"result":true})");

  const auto picked = get(outside / "portada.png");
  EXPECT_EQ(picked.status, 200u);
  EXPECT_EQ(picked.body, "png");
  auto guard = state->path_guard.lock();
  ASSERT_TRUE(guard);
  // The folder was picked as a folder and is held as one. The canonical path is used because a
  // temporary directory may itself lie behind a symbolic link.
  EXPECT_TRUE((**guard).holds_pick(fs::canonical(outside / "discos"), PickKind::Folder));
}

// Without a script the bridge does not treat this path as special: the POST goes on to the method
// check, which takes GET and HEAD alone.
TEST_F(BridgeFiles, WithoutScriptedDialogsThereIsNoAnswerRoute) { EXPECT_EQ(post_answer(R"({"kind":"message"})").status, 405u); }

TEST_F(BridgeFiles, NoStateOrSecretFileLeavesThroughTheFileRoute) {
  // The files are written first, because a path that does not exist gets 403 as well and the
  // refusals would then show nothing.
  testing::write_protected_data_files(data_dir);
  for (std::string_view name : testing::kProtectedDataFiles) {
    SCOPED_TRACE(name);
    EXPECT_EQ(get(data_dir / name).status, 403u);
  }
}

// Lying in the data directory is not enough: the avatar is served, while a text file in another
// folder there is refused.
TEST_F(BridgeFiles, ThePagesOwnFilesAreServedWithRanges) {
  write_file(data_dir / "profile" / "avatar.png", "0123456789");
  write_file(data_dir / "notas" / "a.txt", "uno");
  const auto whole = get(data_dir / "profile" / "avatar.png");
  ASSERT_EQ(whole.status, 200u);
  EXPECT_EQ(whole.body, "0123456789");
  EXPECT_EQ(header_of(whole.raw, "Content-Type"), "image/png");
  // Both ends of a range count: bytes 2 to 4 of "0123456789" are the three bytes "234", and the 10
  // in Content-Range is the length of the whole file.
  const auto part = get(data_dir / "profile" / "avatar.png", "bytes=2-4");
  ASSERT_EQ(part.status, 206u);
  EXPECT_EQ(part.body, "234");
  EXPECT_EQ(header_of(part.raw, "Content-Range"), "bytes 2-4/10");
  EXPECT_EQ(get(data_dir / "notas" / "a.txt").status, 403u);
  // A file that does not exist is answered 403, not 404, so the status does not tell a page which
  // paths exist.
  EXPECT_EQ(get(music_dir / "nada.flac").status, 403u);
}

// A library track's audio as a media element in CORS mode asks for it (the page's own origin, the token cookie,
// a range): the part comes back; another origin or no token gets nothing.
TEST_F(BridgeFiles, LibraryAudioIsServedInRangesToThePagesOwnOrigin) {
  const fs::path audio = music_dir / "a.flac";
  // Fourteen bytes: four of marker and ten digits, so the range 4-7 gives "0123".
  write_file(audio, "fLaC0123456789");
  add_track(audio);
  const std::string target = "/vornix-asset" + testing::asset_url_path(audio);
  const std::string cookie = fmt::format("vornix_bridge_{}={}", bridge_->port(), bridge_->token());
  const std::string own = fmt::format("http://127.0.0.1:{}", bridge_->port());
  struct Case {
    std::string_view name;
    std::string origin, cookie;
    unsigned status;
    std::string_view body;
  };
  const Case cases[] = {
      {"own origin", own, cookie, 206, "0123"},
      {"foreign origin", "http://evil.example", cookie, 403, ""},
      {"no token", own, "", 403, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = http_request(bridge_->port(),
                                     {.target = target, .origin = c.origin, .cookie = c.cookie, .range = "bytes=4-7"});
    EXPECT_EQ(answer.status, c.status);
    // Refusals from the bridge have a body of their own, so the empty `body` of those rows is not
    // compared.
    if (c.status != 206) continue;
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(header_of(answer.raw, "Content-Range"), "bytes 4-7/14");
    EXPECT_EQ(header_of(answer.raw, "Content-Type"), "audio/flac");
  }
}

// The route asks the vault like every door: a sealed track leaves opened, in ranges of its clear bytes, while the
// vault is unlocked; locked, nothing the vault hides leaves at all.
TEST_F(BridgeFiles, SealedTracksLeaveOpenedAndHiddenOnesNotAtAll) {
  ManualClock clock;
  state->vault = open_live_vault(data_dir, clock);
  // This setting is shared by the whole process, so the end of the test empties it; the next test
  // would otherwise be filtered by a vault that is gone.
  set_vault_filter_source(live_vault_filter);
  const fs::path audio = music_dir / "Priv" / "a.flac";
  write_file(audio, "fLaC0123456789");
  add_track(audio);
  // Runs a command and reports its answer when it fails, since each later step needs the ones
  // before it.
  const auto command = [&](std::string name, std::string args) {
    const auto r = run(std::move(name), std::move(args));
    EXPECT_TRUE(r.ok) << r.json;
  };
  command("set_secure_folders_cmd", fmt::format(R"({{"folders":[{{"path":{}}}]}})", json::quote((music_dir / "Priv").string())));
  command("setup_vault_pin_cmd", R"({"pin":"1234"})");
  command("set_vault_encryption_cmd", R"({"enabled":true,"pin":"1234"})");
  command("encrypt_vault_library_cmd", "{}");
  // Proves that the file on disk is really sealed; if it were still clear, the reads below would
  // pass without anything being opened.
  ASSERT_TRUE(testing::read_file(audio).starts_with("VRNX"));

  const auto part = get(audio, "bytes=4-7");
  ASSERT_EQ(part.status, 206u);
  EXPECT_EQ(part.body, "0123");
  // Offsets and total count the clear bytes: 4-7 of 14, whatever the size of the sealed file on
  // disk.
  EXPECT_EQ(header_of(part.raw, "Content-Range"), "bytes 4-7/14");
  EXPECT_EQ(get(audio).body, "fLaC0123456789");
  command("lock_vault_cmd", "{}");
  EXPECT_EQ(get(audio).status, 403u);
  set_vault_filter_source({});
  // The vault was opened with the local clock, so it is let go before the clock goes out of scope.
  state->vault.reset();
}

// ---- the window's media route ---------------------------------------------------------------------

// The route WebKit's media player reads the page's tracks from: the same file rule as the asset scheme, the token in
// the path, the page's own origin, ranges; the whole file is streamed from the disk.
class MediaRouteFiles : public testing::CommandFixture {
protected:
  static constexpr std::string_view kPage = "vornix-app://app";

  void SetUp() override {
    CommandFixture::SetUp();
    // The route is given a function that returns the state, not the state itself; the copy held by
    // the lambda keeps it alive as long as the route keeps the function.
    auto route = MediaRoute::start({.state = [s = state] { return s; }, .page_origin = std::string(kPage)});
    ASSERT_TRUE(route.has_value()) << route.error().to_string();
    route_ = std::move(*route);
  }
  void TearDown() override {
    // The route goes first, for then it no longer asks for the state that the base is about to
    // take down.
    route_.reset();
    CommandFixture::TearDown();
  }

  void add_track(const fs::path& audio, std::string_view id = "a") {
    auto db = lock_db(state->db);
    ASSERT_TRUE(db);
    ASSERT_TRUE((**db).writer.execute(
        "INSERT INTO tracks (id, title, artist, album, file_path, created_at) VALUES (?1,'t','a','b',?2,'now')", std::string(id),
        audio.string()));
  }

  // Joins token and encoded path as "/TOKEN/ENCODED"; the encoded path brings the second slash
  // itself.
  std::string target(const fs::path& file, std::string_view token) const {
    return fmt::format("/{}{}", token, testing::asset_url_path(file));
  }

  std::unique_ptr<MediaRoute> route_;
};

TEST_F(MediaRouteFiles, LibraryAudioGoesOnlyToTheTokenTheHostAndThePage) {
  // The space in the name makes the request depend on percent-encoding and decoding.
  const fs::path audio = music_dir / "a b.flac";
  write_file(audio, "fLaC0123456789");
  add_track(audio);
  // A real file in the music folder without a row in the library, so its refusal comes from the
  // file rule and not from the file being absent.
  write_file(music_dir / "suelto.flac", "fLaC");
  testing::write_protected_data_files(data_dir);
  const std::string token = route_->token();
  const std::string port_host = fmt::format("127.0.0.1:{}", route_->port());
  struct Case {
    std::string_view name;
    HttpAsk ask;
    unsigned status;
    std::string_view body;
  };
  // An Origin may be left out, but one that is sent must be the page's, so the loopback origin
  // that the bridge accepts is refused here. The token counts only in the path: the same token as
  // a query leaves the path without one. Even a POST with a right token gets 403, where the bridge
  // would say 405.
  const Case cases[] = {
      {"the page's range", {.target = target(audio, token), .origin = std::string(kPage), .range = "bytes=4-7"}, 206, "0123"},
      {"no origin, the whole file", {.target = target(audio, token)}, 200, "fLaC0123456789"},
      {"a query is ignored", {.target = target(audio, token) + "?v=1", .range = "bytes=0-3"}, 206, "fLaC"},
      {"localhost", {.target = target(audio, token), .host = fmt::format("localhost:{}", route_->port())}, 200, "fLaC0123456789"},
      {"another origin", {.target = target(audio, token), .origin = "http://evil.example"}, 403, ""},
      {"the bridge's origin", {.target = target(audio, token), .origin = "http://" + port_host}, 403, ""},
      {"a foreign host", {.target = target(audio, token), .host = fmt::format("evil.example:{}", route_->port())}, 403, ""},
      {"another port", {.target = target(audio, token), .host = fmt::format("127.0.0.1:{}", route_->port() + 1)}, 403, ""},
      {"no token", {.target = testing::asset_url_path(audio)}, 403, ""},
      {"a wrong token", {.target = target(audio, std::string(64, '0'))}, 403, ""},
      {"the token cut short", {.target = target(audio, token.substr(0, 63))}, 403, ""},
      {"the token as a query", {.target = testing::asset_url_path(audio) + "?token=" + token}, 403, ""},
      {"a file no row names", {.target = target(music_dir / "suelto.flac", token)}, 403, ""},
      {"a state file", {.target = target(data_dir / testing::kProtectedDataFiles[0], token)}, 403, ""},
      {"a system file", {.target = target("/etc/passwd", token)}, 403, ""},
      {"a POST", {.target = target(audio, token), .method = http::verb::post}, 403, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = http_request(route_->port(), c.ask);
    EXPECT_EQ(answer.status, c.status);
    // Refusals have an empty body here, so the comparison covers all the rows.
    EXPECT_EQ(answer.body, c.body);
    // Refusals too: the page reads the status of what it asked for.
    EXPECT_EQ(header_of(answer.raw, "Access-Control-Allow-Origin"), kPage);
  }
}

TEST_F(MediaRouteFiles, RangesAPreflightAndAWholeFileAsAMediaPlayerAsksForThem) {
  const fs::path audio = music_dir / "largo.ogg";
  std::string bytes;
  // The letters repeat every 26 bytes, so a piece lost or put in the wrong place while the file is
  // streamed would nearly always change the text.
  for (int i = 0; i < 300'000; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
  write_file(audio, bytes);
  add_track(audio);
  const std::string t = target(audio, route_->token());
  // A range without an end runs to the last byte: from 299990 of 300000 that is ten bytes,
  // "cdefghijkl", since 299990 leaves 2 when divided by 26.
  const auto part = http_request(route_->port(), {.target = t, .origin = std::string(kPage), .range = "bytes=299990-"});
  ASSERT_EQ(part.status, 206u);
  EXPECT_EQ(part.body, bytes.substr(299'990));
  EXPECT_EQ(header_of(part.raw, "Content-Range"), "bytes 299990-299999/300000");
  EXPECT_EQ(header_of(part.raw, "Content-Type"), "audio/ogg");
  EXPECT_EQ(header_of(part.raw, "Accept-Ranges"), "bytes");
  // The range starts past the last byte, so there is nothing to send; 416 tells the player so,
  // where a 200 would send it the whole file.
  EXPECT_EQ(http_request(route_->port(), {.target = t, .range = "bytes=400000-"}).status, 416u);
  const auto whole = http_request(route_->port(), {.target = t});
  ASSERT_EQ(whole.status, 200u);
  EXPECT_EQ(whole.body, bytes);
  EXPECT_EQ(header_of(whole.raw, "Content-Length"), "300000");
  // A browser may ask with OPTIONS before it sends a Range header to another origin. The answer
  // has no body and names Range as allowed; an origin other than the page's is refused at this
  // step already.
  const auto preflight = http_request(route_->port(), {.target = t, .origin = std::string(kPage), .method = http::verb::options});
  EXPECT_EQ(preflight.status, 204u);
  EXPECT_EQ(header_of(preflight.raw, "Access-Control-Allow-Headers"), "Range");
  EXPECT_EQ(http_request(route_->port(), {.target = t, .origin = "http://evil.example", .method = http::verb::options}).status,
            403u);
}

// The vault's rule holds on this door too: a sealed track leaves opened while the vault is unlocked, and not at all
// once it is locked.
TEST_F(MediaRouteFiles, SealedTracksLeaveOpenedAndNotOnceTheVaultIsLocked) {
  ManualClock clock;
  state->vault = open_live_vault(data_dir, clock);
  set_vault_filter_source(live_vault_filter);
  const fs::path audio = music_dir / "Priv" / "a.flac";
  write_file(audio, "fLaC0123456789");
  add_track(audio);
  const auto command = [&](std::string name, std::string args) {
    const auto r = run(std::move(name), std::move(args));
    EXPECT_TRUE(r.ok) << r.json;
  };
  command("set_secure_folders_cmd", fmt::format(R"({{"folders":[{{"path":{}}}]}})", json::quote((music_dir / "Priv").string())));
  command("setup_vault_pin_cmd", R"({"pin":"1234"})");
  command("set_vault_encryption_cmd", R"({"enabled":true,"pin":"1234"})");
  command("encrypt_vault_library_cmd", "{}");
  ASSERT_TRUE(testing::read_file(audio).starts_with("VRNX"));
  const std::string t = target(audio, route_->token());
  // The whole file and a range are both read, so that opening from the start and from the middle
  // are covered.
  EXPECT_EQ(http_request(route_->port(), {.target = t}).body, "fLaC0123456789");
  EXPECT_EQ(http_request(route_->port(), {.target = t, .range = "bytes=4-7"}).body, "0123");
  command("lock_vault_cmd", "{}");
  EXPECT_EQ(http_request(route_->port(), {.target = t}).status, 403u);
  // Clears the process-wide filter, then the vault, while the clock they were used with still
  // exists.
  set_vault_filter_source({});
  state->vault.reset();
}

// Two routes run at once, so their tokens can be compared and neither can have taken the other's
// port.
TEST(MediaRouteAddress, TheBaseCarriesTheOriginAndAFreshToken) {
  auto a = MediaRoute::start({.state = {}, .page_origin = "vornix-app://app"});
  auto b = MediaRoute::start({.state = {}, .page_origin = "vornix-app://app"});
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)->origin(), fmt::format("http://127.0.0.1:{}", (*a)->port()));
  // The base ends with a slash, so the page has just to append the encoded path of a file.
  EXPECT_EQ((*a)->base(), (*a)->origin() + "/" + (*a)->token() + "/");
  EXPECT_EQ((*a)->token().size(), 64u);
  EXPECT_NE((*a)->token(), (*b)->token());
  // Without the application's state nothing is served.
  EXPECT_EQ(http_request((*a)->port(), {.target = "/" + (*a)->token() + "/%2Fetc%2Fhostname"}).status, 403u);
}

} // namespace
} // namespace vornix
