// The command server on a free port of 127.0.0.1: the token gate, the routes, the events the page
// gets, the bounds, and the real command-line tool talking to it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include <gtest/gtest.h>

#include "vornix/cli/cli.hpp"
#include "vornix/command_server/command_server.hpp"
#include "vornix/emit/recording_sink.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/events.hpp"
#include "vornix/shell/start_notices.hpp"
#include "vornix/testing/eventually.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {
namespace fs = std::filesystem;
using vornix::testing::read_file;
using vornix::testing::TempHome;

// Sends raw bytes, returns everything the server sent until it closed.
std::string exchange_raw(std::uint16_t port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return reply;
}

class CommandServerTest : public ::testing::Test {
protected:
  CommandServerTest() {
    app_->events().add_sink(recorder_);
    auto started = start_command_server(app_, {.port = 0, .token_path = token_path_, .has_main_window = [] { return true; }});
    EXPECT_TRUE(started) << started.error().to_string();
    server_ = std::move(*started);
  }

  std::string request(std::string method, std::string target, std::string body = {}, std::string extra = {},
                      std::optional<std::string> token = std::nullopt, std::optional<std::string> host = std::nullopt) {
    std::string head = method + " " + target + " HTTP/1.1\r\nHost: " + host.value_or(own_host()) + "\r\n";
    head += "Authorization: Bearer " + token.value_or(server_->token()) + "\r\n";
    if (method == "POST") head += "Content-Type: application/json\r\n";
    head += extra + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    return exchange_raw(server_->port(), head + body);
  }
  std::string own_host() const { return "127.0.0.1:" + std::to_string(server_->port()); }
  static std::string status_and_body(const std::string& reply) {
    const auto line_end = reply.find("\r\n");
    const auto body = reply.find("\r\n\r\n");
    if (line_end == std::string::npos || body == std::string::npos) return reply;
    return reply.substr(9, 3) + " " + reply.substr(body + 4);
  }

  TempHome home_;
  fs::path token_path_ = home_.home() / ".local/state/com.lumdo.vornix/cli-token";
  fs::path port_path_ = home_.home() / ".local/state/com.lumdo.vornix/cli-port";
  std::shared_ptr<Application> app_ = std::make_shared<Application>();
  std::shared_ptr<RecordingEventSink> recorder_ = std::make_shared<RecordingEventSink>();
  std::unique_ptr<CommandServer> server_;
};

TEST_F(CommandServerTest, OnlyTheUsersOwnProgramsGetIn) {
  struct stat st {};
  ASSERT_EQ(::stat(token_path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(token_path_), server_->token() + "\n");
  EXPECT_EQ(server_->token().size(), 64u);
  ASSERT_EQ(::stat(port_path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(port_path_), std::to_string(server_->port()) + "\n");

  struct Case {
    std::string name, reply;
  };
  const Case cases[] = {
      {"no token", status_and_body(request("GET", "/api/status", "", "", ""))},
      {"wrong token", status_and_body(request("GET", "/api/status", "", "", std::string(64, 'a')))},
      {"token prefix", status_and_body(request("GET", "/api/status", "", "", server_->token().substr(0, 63)))},
      {"other host",
       status_and_body(request("GET", "/api/status", "", "", std::nullopt, "localhost:" + std::to_string(server_->port())))},
      {"the fixed port's host", status_and_body(request("GET", "/api/status", "", "", std::nullopt, "127.0.0.1:19789"))},
      {"an origin", status_and_body(request("GET", "/api/status", "", "Origin: http://" + own_host() + "\r\n"))},
      {"form body", status_and_body(exchange_raw(server_->port(), "POST /api/command HTTP/1.1\r\nHost: " + own_host() +
                                                                      "\r\nAuthorization: Bearer " + server_->token() +
                                                                      "\r\nContent-Type: text/plain\r\nContent-Length: 17\r\n\r\n"
                                                                      R"({"action":"play"})"))},
  };
  const std::string expected[] = {"401 No autorizado",
                                  "401 No autorizado",
                                  "401 No autorizado",
                                  "403 Prohibido",
                                  "403 Prohibido",
                                  "403 Prohibido",
                                  "415 Se espera application/json"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(cases[i].reply, expected[i]);
  }
  EXPECT_TRUE(recorder_->take_lines().empty());

  server_.reset();
  EXPECT_FALSE(fs::exists(token_path_));
  EXPECT_FALSE(fs::exists(port_path_));
}

TEST_F(CommandServerTest, RoutesAnswersAndEvents) {
  struct Case {
    std::string method, target, body, reply;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"GET", "/api/status", "", R"(200 {"ok":true,"message":"Vornix en ejecución"})", {}},
      {"GET", "/api/status?x=1", "", R"(200 {"ok":true,"message":"Vornix en ejecución"})", {}},
      {"GET", "/api/status/", "", "404 404", {}},
      {"GET", "/API/status", "", "404 404", {}},
      {"POST", "/api/status", "{}", "404 404", {}},
      {"GET", "/api/command", "", "404 404", {}},
      {"POST",
       "/api/command",
       R"({"action":"play"})",
       R"(200 {"ok":true,"message":"play"})",
       {R"(cli-command {"action":"play"})"}},
      {"POST",
       "/api/command",
       R"({"action":"toggle_play"})",
       R"(200 {"ok":true,"message":"toggle_play"})",
       {R"(cli-command {"action":"toggle_play"})"}},
      {"POST", "/api/command", R"({"action":"Play"})", "400 Acción desconocida", {}},
      {"POST",
       "/api/command",
       R"({"action":"ingest","url":"  https://v.test/a  "})",
       R"(200 {"ok":true,"message":"Ingesta encolada: https://v.test/a"})",
       {R"(cli-command {"action":"ingest","url":"https://v.test/a"})"}},
      {"POST", "/api/command", R"({"action":"ingest"})", "400 Falta url", {}},
      {"POST", "/api/command", R"({"action":"ingest","url":null})", "400 Falta url", {}},
      {"POST", "/api/command", R"({"action":"ingest","url":" \u00a0 "})", "400 Falta url", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    EXPECT_EQ(status_and_body(request(c.method, c.target, c.body)), c.reply);
    EXPECT_EQ(recorder_->take_lines(), c.events);
  }
  for (const std::string body : {"", "{}", "[1]", R"({"action":1})", R"({"action":"play","url":2})"}) {
    SCOPED_TRACE(body);
    EXPECT_TRUE(status_and_body(request("POST", "/api/command", body)).starts_with("400 JSON inválido: "));
  }
  // The curation route reads its body before anything else.
  for (const std::string body : {"", "{}", R"({"prompt":"x","limit":-1})", R"({"prompt":"x","limit":2.5})",
                                 R"({"prompt":"x","prompt":"y"})", R"({"prompt":"x"} tail)"}) {
    SCOPED_TRACE(body);
    EXPECT_TRUE(status_and_body(request("POST", "/api/curate", body)).starts_with("400 JSON inválido: "));
  }
  EXPECT_EQ(status_and_body(request("POST", "/api/curate", R"({"prompt":"lluvia"})")), "500 Error interno"); // no state
}

// A port another program holds (another user's Vornix, a test) is no reason to go without a server: the
// second takes a free port and records it beside its own token; the tool reaches each by its files.
TEST_F(CommandServerTest, BoundsAndASecondServerBesideATakenPort) {
  EXPECT_EQ(status_and_body(request("POST", "/api/command", std::string(70 * 1024, ' '))), "413 Cuerpo demasiado grande");
  EXPECT_EQ(status_and_body(request("GET", "/api/status", "", "X-Pad: " + std::string(9000, 'p') + "\r\n")),
            "431 Cabecera demasiado grande");
  const fs::path other = home_.home() / "other" / "cli-token";
  auto second = start_command_server(app_, {.port = server_->port(), .token_path = other});
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_NE((*second)->port(), server_->port());
  EXPECT_EQ(read_file(other.parent_path() / "cli-port"), std::to_string((*second)->port()) + "\n");
  EXPECT_EQ(read_file(other), (*second)->token() + "\n");
  const auto reply = exchange_raw((*second)->port(),
                                  "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string((*second)->port()) +
                                      "\r\nAuthorization: Bearer " + (*second)->token() + "\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
  second->reset();
  EXPECT_FALSE(fs::exists(other));
  EXPECT_FALSE(fs::exists(other.parent_path() / "cli-port"));
  // The first still has its own.
  EXPECT_EQ(read_file(port_path_), std::to_string(server_->port()) + "\n");
}

// 32 half-sent requests do not lock the user's own tool out: the oldest connection that has not shown
// its token makes room for the next, and the tool's request is answered.
TEST_F(CommandServerTest, HalfSentRequestsMakeRoomForTheTool) {
  std::vector<int> hostile;
  for (int i = 0; i < 32; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server_->port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string_view part = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
    hostile.push_back(fd);
  }
  const std::vector<std::string> status = {"vornix-cli", "status"};
  const auto out = cli::run(status, cli::Context{});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out, "Vornix en ejecución\n");
  // The oldest was let go; the others still wait for their heads.
  const auto ended = [](int fd) {
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
  };
  EXPECT_TRUE(testing::eventually([&] { return ended(hostile.front()); }));
  int open = 0;
  for (std::size_t i = 1; i < hostile.size(); ++i) open += !ended(hostile[i]);
  EXPECT_EQ(open, 31);
  for (int fd : hostile) ::close(fd);
}

TEST_F(CommandServerTest, TheCommandLineToolTalksToIt) {
  cli::Context context;
  const std::vector<std::string> status = {"vornix-cli", "status"};
  auto out = cli::run(status, context);
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out, "Vornix en ejecución\n");
  const std::vector<std::string> prev = {"vornix-cli", "prev"};
  out = cli::run(prev, context);
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(recorder_->take_lines(), std::vector<std::string>{R"(cli-command {"action":"previous"})"});
  const std::vector<std::string> blank = {"vornix-cli", "ingest", ""};
  out = cli::run(blank, context);
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.err, "Falta url\n");
}

// A server that cannot start is told in the window: where its token goes stands a folder that is not empty, so the
// token cannot be written. The port file is not left behind, and the page is told why vornix-cli cannot reach
// this run, once however often it is told.
TEST(CommandServerStart, AServerThatCannotStartIsToldInTheWindow) {
  clear_start_notices();
  TempHome home;
  const fs::path token = home.home() / "state" / "cli-token";
  fs::create_directories(token / "ocupado");
  auto app = std::make_shared<Application>();
  auto started = start_command_server(app, {.port = 0, .token_path = token});
  ASSERT_FALSE(started);
  EXPECT_FALSE(fs::exists(token.parent_path() / "cli-port"));
  tell_command_server_unavailable(started.error());
  tell_command_server_unavailable(started.error());
  const auto held = start_notices();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].level, "warn");
  EXPECT_EQ(held[0].source, "command_server");
  EXPECT_TRUE(held[0].message.starts_with(std::string(kCommandServerUnavailableText) + " (")) << held[0].message;
  EXPECT_EQ(held[0].message.find("servidor de comandos: "), std::string::npos) << "its cause without the prefix again";
  clear_start_notices();
}

} // namespace
} // namespace vornix
