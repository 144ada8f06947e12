// The playback words against a recording server on 127.0.0.1: exact request bytes, the token, and
// how each kind of reply reaches the user.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "vornix/cli/cli.hpp"
#include "vornix/cli/remote.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix::cli {
namespace {

using vornix::testing::TempHome;
using vornix::testing::write_file;

// Accepts one connection, records the request (head and Content-Length body), answers `reply`
// (nothing at all when `silent`), then closes.
class RecordingServer {
public:
  explicit RecordingServer(std::string reply, bool silent = false) : reply_(std::move(reply)), silent_(silent) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 4);
    thread_ = std::thread([this] { serve(); });
  }
  ~RecordingServer() {
    done_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] const std::string& request() {
    if (thread_.joinable() && !done_) {
      while (!served_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return request_;
  }
  [[nodiscard]] bool connected() const { return accepted_; }

private:
  void serve() {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    accepted_ = true;
    char buf[4096];
    while (true) {
      const auto head_end = request_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::size_t length = 0;
        if (auto at = request_.find("Content-Length: "); at != std::string::npos) length = std::stoul(request_.substr(at + 16));
        if (request_.size() >= head_end + 4 + length) break;
      }
      const auto n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request_.append(buf, static_cast<std::size_t>(n));
    }
    served_ = true;
    if (silent_) {
      while (!done_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else {
      (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    }
    ::close(c);
  }

  std::string reply_;
  bool silent_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::string request_;
  std::atomic<bool> served_{false}, accepted_{false}, done_{false};
};

constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n\r\n"
                                 "{\"ok\":true,\"message\":\"Vornix activo\"}";

class CliRemote : public ::testing::Test {
protected:
  CliRemote() { write_file(home_.home() / ".local/state/com.lumdo.vornix/cli-token", "s3cr3t-token\n"); }
  Outcome run_words(std::vector<std::string> words, std::uint16_t port) {
    words.insert(words.begin(), "vornix-cli");
    Context context;
    context.remote.port = port;
    context.remote.exchange_timeout = std::chrono::milliseconds(300);
    return run(words, context);
  }
  TempHome home_;
};

std::string command(std::string_view body) {
  return "POST /api/command HTTP/1.1\r\nHost: 127.0.0.1:19789\r\nAuthorization: Bearer s3cr3t-token\r\n"
         "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

TEST_F(CliRemote, EachWordSendsItsRequestByteForByte) {
  struct Case {
    std::vector<std::string> words;
    std::string request;
  };
  const Case cases[] = {
      {{"status"},
       "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:19789\r\nAuthorization: Bearer s3cr3t-token\r\n"
       "Connection: close\r\n\r\n"},
      {{"play"}, command(R"({"action":"toggle_play"})")},
      {{"toggle"}, command(R"({"action":"toggle_play"})")},
      {{"pause"}, command(R"({"action":"pause"})")},
      {{"next"}, command(R"({"action":"next"})")},
      {{"prev"}, command(R"({"action":"previous"})")},
      {{"previous"}, command(R"({"action":"previous"})")},
      // The URL unchanged, escaped as JSON, its UTF-8 bytes counted; a further argument ignored.
      {{"ingest", "https://x.test/a\"b?q=ñ", "extra"}, command(R"({"action":"ingest","url":"https://x.test/a\"b?q=ñ"})")},
      {{"ingest", ""}, command(R"({"action":"ingest","url":""})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.front());
    RecordingServer server{std::string(kOk)};
    const auto outcome = run_words(c.words, server.port());
    EXPECT_EQ(server.request(), c.request);
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.out, std::string(kOk) + "\n");
    EXPECT_EQ(outcome.err, "");
  }
  EXPECT_EQ(command_body("pause", std::nullopt).size(), 18u);
}

TEST_F(CliRemote, OnlyA2xxHttpReplyIsASuccess) {
  struct Case {
    std::string name;
    std::string reply;
    bool silent;
    std::string err;
  };
  const std::string refused = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nFalta url";
  const Case cases[] = {
      {"400", refused, false, refused + "\n"},
      {"empty", "", false, "Vornix no responde (respuesta vacía)\n"},
      {"not http", "hello there, this is not http", false, "Vornix no responde (respuesta no HTTP)\n"},
      {"not utf-8", "HTTP/1.1 200 OK\r\n\r\n\xff\xfe", false, "Vornix no responde (respuesta no válida)\n"},
      {"never answers", "", true, "Vornix no responde (tiempo agotado)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingServer server{c.reply, c.silent};
    const auto outcome = run_words({"pause"}, server.port());
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, c.err);
  }
}

TEST_F(CliRemote, NoApplicationNoTokenAndWrongCommandLines) {
  // A port nobody listens on: the refusal's own text.
  std::uint16_t closed_port = 0;
  {
    RecordingServer server{std::string(kOk)};
    closed_port = server.port();
    (void)run_words({"status"}, server.port());
  }
  auto outcome = run_words({"status"}, closed_port);
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.err, "Vornix no responde (Connection refused (os error 111))\n");

  // A missing URL or an unknown word: a wrong command line, nothing sent.
  RecordingServer server{std::string(kOk)};
  outcome = run_words({"ingest"}, server.port());
  EXPECT_EQ(outcome.exit_code, 2);
  EXPECT_EQ(outcome.err, "Uso: vornix-cli ingest <URL>\n");
  for (const std::string word : {"Status", "STATUS", "--check"}) {
    outcome = run_words({word, "repair-db"}, server.port());
    EXPECT_EQ(outcome.exit_code, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "Comando desconocido: " + word + "\nEjecuta: vornix-cli shell\n");
  }
  EXPECT_FALSE(server.connected());

  // Help in every spelling: the usage and an empty line on standard output.
  for (std::vector<std::string> words : {std::vector<std::string>{}, {"help"}, {"shell"}, {"-h"}, {"--help"}}) {
    outcome = run_words(words, server.port());
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.out, std::string(kUsage) + "\n");
  }
  EXPECT_EQ(kUsage.size(), 298u);

  // Without the application's token nothing is sent.
  std::filesystem::remove(home_.home() / ".local/state/com.lumdo.vornix/cli-token");
  outcome = run_words({"next"}, server.port());
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.err, "Vornix no responde (sin token)\n");
  EXPECT_FALSE(server.connected());
}

} // namespace
} // namespace vornix::cli
