// Every server of the program (the command server, the party's HTTP and WebSocket ports, the update
// gateway, the LAN identity server), each on a free port of 127.0.0.1 with short times, met by the same
// hostile clients: a head that stops half-way, a head too large, a body too large, bytes that are not
// HTTP, a connection that says nothing, and peers that half-close. Each case has one answer, byte for byte,
// whichever server gives it.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <iostream>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vornix/command_server/command_server.hpp"
#include "vornix/gateway/gateway.hpp"
#include "vornix/identity/lan_server.hpp"
#include "vornix/party/party.hpp"
#include "vornix/party/routes.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/testing/loopback_port.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

using namespace std::chrono_literals;

// Short enough for a quick table, long enough for a loaded machine to read a whole request in.
constexpr auto kTime = 600ms;
constexpr http_server::RequestLimits shortened(http_server::RequestLimits limits) {
  limits.idle_time = kTime;
  limits.request_time = kTime;
  return limits;
}

// What a hostile client saw: every byte until the server closed, or "<still open>" after it when the
// server kept the connection past the client's patience.
std::string hostile_exchange(std::uint16_t port, std::string_view bytes, bool half_close) {
  const int fd = testing::connect_loopback(port);
  if (fd < 0) return "<no connection>";
  const timeval patience{.tv_sec = 8, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  // What the server refuses early may not all fit; the client reads on all the same.
  for (std::string_view left = bytes; !left.empty();) {
    const ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  if (half_close) ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) out += "<still open>";
    if (n < 0 && errno == ECONNRESET) out += "<reset>";
    break;
  }
  ::close(fd);
  return out;
}

std::string fault(std::string_view status_line, std::string_view text) {
  return fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nCache-Control: "
                     "no-store\r\nConnection: close\r\n\r\n{}",
                     status_line, text.size(), text);
}

// A short name for what came back, for the printed table.
std::string label(const std::string& reply) {
  if (reply.empty()) return "closed, no answer";
  if (!reply.starts_with("HTTP/1.1 ")) return reply.substr(0, 20);
  std::string out = reply.substr(9, 3);
  if (reply.find("Cache-Control: no-store") == std::string::npos) out += " (cacheable)";
  if (reply.ends_with("<still open>")) out += " then open";
  return out;
}

struct Door {
  std::string name;
  std::uint16_t port = 0;
};

// The servers, all at once, each as the program starts it, with the times shortened.
class Doors {
public:
  Doors() {
    ::setenv("VORNIX_PARTY_LOOPBACK", "1", 1);
    // The command server.
    auto command = start_command_server(app_, {.port = 0,
                                               .token_path = home_.home() / "state" / "cli-token",
                                               .limits = shortened(kCommandServerLimits)});
    EXPECT_TRUE(command) << command.error().to_string();
    if (command) {
      command_ = std::move(*command);
      doors_.push_back({"command server", command_->port()});
    }
    // The party's two ports.
    auto party = start_party_server(0, 0, nullptr, app_, shortened(kPartyLimits));
    EXPECT_TRUE(party) << party.error().to_string();
    if (party) {
      party_ = std::move(*party);
      doors_.push_back({"party http", party_->http_port});
      doors_.push_back({"party ws", party_->ws_port});
    }
    // The update gateway, in-process on a thread of its own.
    std::promise<std::uint16_t> listening;
    auto gateway_port = listening.get_future();
    gateway_ = std::jthread([this, listening = std::move(listening)](std::stop_token stop) mutable {
      gateway::GatewaySettings settings{.data_dir = home_.home() / "cdn", .bind = "127.0.0.1", .port = 0};
      const auto served = gateway::serve_gateway(std::move(settings),
                                                 {.on_listening = [&](std::uint16_t port) { listening.set_value(port); },
                                                  .limits = shortened(gateway::kGatewayLimits),
                                                  .stop = stop});
      if (!served) listening.set_value(0);
    });
    if (gateway_port.wait_for(10s) == std::future_status::ready) {
      if (const auto port = gateway_port.get()) doors_.push_back({"gateway", port});
    }
    // The LAN identity server.
    IdentityServerBackend backend;
    backend.build_bundle = [](const std::optional<std::string>&) -> Result<std::vector<std::uint8_t>> {
      throw std::runtime_error("a fault inside the handler");
    };
    backend.stamp_export = [] {};
    backend.import_push = [](std::span<const std::uint8_t>) -> Result<AccountImportResult> { return fail("x"); };
    const auto identity = identity_.ensure_listening({"127.0.0.1", 0}, backend, {.request_time = kTime});
    EXPECT_TRUE(identity) << identity.error().to_string();
    if (identity) doors_.push_back({"identity", identity->port});
  }
  ~Doors() {
    gateway_.request_stop();
    if (gateway_.joinable()) gateway_.join();
    identity_.close_listener();
    party_.reset();
  }

  [[nodiscard]] const std::vector<Door>& all() const { return doors_; }
  [[nodiscard]] std::uint16_t port_of(std::string_view name) const {
    for (const auto& d : doors_)
      if (d.name == name) return d.port;
    return 0;
  }
  IdentitySyncState& identity() { return identity_; }

private:
  testing::TempHome home_;
  std::shared_ptr<Application> app_ = std::make_shared<Application>();
  std::unique_ptr<CommandServer> command_;
  std::shared_ptr<PartyServer> party_;
  std::jthread gateway_;
  IdentitySyncState identity_;
  std::vector<Door> doors_;
};

TEST(Doors, EveryServerAnswersTheSameHostileClientAlike) {
  Doors doors;
  ASSERT_EQ(doors.all().size(), 5u) << "a server did not start";

  struct Case {
    std::string_view name;
    std::string bytes;
    bool half_close = false;
    std::string want; // "answered": any whole answer, then the end
  };
  const Case cases[] = {
      {"half a head, then silence", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", false,
       fault("408 Request Timeout", "Tiempo agotado")},
      {"a head of 20 KiB", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Fill: " + std::string(20 * 1024, 'a') + "\r\n\r\n", false,
       fault("431 Request Header Fields Too Large", "Cabecera demasiado grande")},
      {"a body of 128 MiB",
       "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 134217728\r\n\r\n" +
           std::string(16 * 1024, 'x'),
       false, fault("413 Payload Too Large", "Cuerpo demasiado grande")},
      {"bytes that are not HTTP", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), false,
       fault("400 Bad Request", "Petición inválida")},
      {"nothing at all", "", false, ""},
      {"half a head, then a half-close", "GET / HTT", true, ""},
      {"a whole request, then a half-close", "GET /door-table HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true, "answered"},
  };

  // Every case against every server at once: the times run side by side.
  std::map<std::pair<std::string, std::string_view>, std::future<std::string>> replies;
  for (const auto& door : doors.all())
    for (const auto& c : cases)
      replies[{door.name, c.name}] = std::async(std::launch::async, hostile_exchange, door.port, c.bytes, c.half_close);

  std::string table = fmt::format("{:<36}", "");
  for (const auto& door : doors.all()) table += fmt::format(" | {:<18}", door.name);
  for (const auto& c : cases) {
    table += fmt::format("\n{:<36}", c.name);
    for (const auto& door : doors.all()) {
      SCOPED_TRACE(fmt::format("{} / {}", door.name, c.name));
      std::string reply = replies[{door.name, c.name}].get();
      table += fmt::format(" | {:<18}", label(reply));
      if (c.want == "answered") {
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 ") && reply.find("\r\n\r\n") != std::string::npos &&
                    !reply.ends_with("<still open>") && !reply.ends_with("<reset>"))
            << reply;
      } else {
        EXPECT_EQ(reply, c.want);
      }
    }
  }
  std::cout << table << "\n";
}

// A handler that throws: the server answers with the platform's own 500 page and goes on serving.
TEST(Doors, AFaultInsideAHandlerGetsThePlatformsPage) {
  party::set_mobile_routes([](Application*, const party::PartyRequest&) -> party::PartyResponse {
    throw std::runtime_error("a fault inside the route");
  });
  Doors doors;
  ASSERT_TRUE(record_pairing_token(doors.identity(), "0f8e2b1c-3d4a-4b5c-9d6e-7f8091a2b3c4"));
  struct Case {
    std::string_view door;
    std::string request;
  };
  const Case cases[] = {
      {"party http", "GET /api/mobile/bootstrap HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"},
      {"identity",
       "GET /identity/bundle HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Vornix-Token: 0f8e2b1c-3d4a-4b5c-9d6e-7f8091a2b3c4\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.door);
    const std::string reply = hostile_exchange(doors.port_of(c.door), c.request, false);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << reply;
    EXPECT_NE(reply.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("Cache-Control: no-store\r\n"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("Access-Control-"), std::string::npos) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\n<h1>Internal Server Error</h1><p>An internal error has occurred on the server.</p>"))
        << reply;
    // And the server goes on.
    EXPECT_TRUE(
        hostile_exchange(doors.port_of(c.door), "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true).starts_with("HTTP/1.1 404 "));
  }
  party::set_mobile_routes({});
}

} // namespace
} // namespace vornix
