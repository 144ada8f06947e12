// The playback words against a recording server on 127.0.0.1: exact request bytes, the token, and
// how each kind of reply reaches the user.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "vornix/cli/cli.hpp"
#include "vornix/cli/remote.hpp"
#include "vornix/platform/folders.hpp"
#include "vornix/testing/temp_dir.hpp"
#include "vornix/update/version.hpp"

namespace vornix::cli {
namespace {

using vornix::testing::TempDir;
using vornix::testing::TempHome;
using vornix::testing::write_file;

// Accepts one connection, records the request (head and Content-Length body), answers `reply`
// (nothing at all when `silent`), then closes.
class RecordingServer {
public:
  // Binds port 0 so the system picks a free one, then reads it back with getsockname. The socket
  // is already listening when the thread starts, so a client may connect as soon as the
  // constructor returns.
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
    // Order matters: the flag ends the wait of a silent server, shutdown wakes an accept that
    // nobody answered, and the descriptor is closed only after the thread that uses it has been
    // joined.
    done_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // Blocks until the whole request has been read, which is also what makes request_ readable from
  // this thread: the server thread stops appending before it sets served_. With no client it would
  // wait forever, so tests that expect silence ask connected() instead.
  [[nodiscard]] const std::string& request() {
    if (thread_.joinable() && !done_) {
      while (!served_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return request_;
  }
  // True from the moment a connection is accepted, even if no byte follows. False therefore proves
  // more than an empty request would.
  [[nodiscard]] bool connected() const { return accepted_; }

private:
  void serve() {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // The destructor's shutdown ends up here when no client ever came.
    if (c < 0) return;
    accepted_ = true;
    char buf[4096];
    while (true) {
      // Bytes can arrive cut at any point, so the head is looked for again in everything received
      // so far after each read.
      const auto head_end = request_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::size_t length = 0;
        // 16 is the length of "Content-Length: ", and stoul stops at the carriage return. A
        // request without that header, such as the status GET, counts as complete at its blank
        // line.
        if (auto at = request_.find("Content-Length: "); at != std::string::npos) length = std::stoul(request_.substr(at + 16));
        // The 4 is the blank-line marker itself. For a head of 150 bytes and a body of 18 the loop
        // ends once 172 bytes are in.
        if (request_.size() >= head_end + 4 + length) break;
      }
      const auto n = ::recv(c, buf, sizeof buf, 0);
      // A client that closes early or fails ends the recording with what it sent.
      if (n <= 0) break;
      request_.append(buf, static_cast<std::size_t>(n));
    }
    // Set before replying, so request() returns even when the server is about to stay silent.
    served_ = true;
    // A silent server keeps the connection open, so the client has to run into its own time limit.
    // An empty reply is different: nothing is sent and the close that follows shows the client an
    // end of stream.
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

// Carries no Content-Length: the body ends where the server closes the connection. Its "message"
// is the text the tool is expected to print.
constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n\r\n"
                                 "{\"ok\":true,\"message\":\"Vornix activo\"}";

class CliRemote : public ::testing::Test {
protected:
  // The file ends in a newline that must not reach the Authorization header, as the expected
  // requests below show.
  CliRemote() { write_file(state_ / "cli-token", "s3cr3t-token\n"); }
  // The words against the program that recorded `port` beside its token.
  Outcome run_words(std::vector<std::string> words, std::uint16_t port) {
    // Rewritten on every call, so a test that needs a bad or absent port file must call run
    // directly.
    write_file(state_ / "cli-port", std::to_string(port) + "\n");
    words.insert(words.begin(), "vornix-cli");
    Context context;
    // Keeps the case of a server that never answers short.
    context.remote.exchange_timeout = std::chrono::milliseconds(300);
    return run(words, context);
  }
  TempHome home_;
  std::filesystem::path state_ = home_.home() / ".local/state/com.lumdo.vornix";
};

// The full POST expected for a JSON body. Content-Length is the size of the string in bytes, so a
// letter such as "ñ" counts as two.
std::string command(std::string_view body, std::uint16_t port) {
  return "POST /api/command HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAuthorization: Bearer s3cr3t-token\r\n"
         "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

TEST_F(CliRemote, EachWordSendsItsRequestByteForByte) {
  struct Case {
    std::vector<std::string> words;
    std::string body; // empty: the status request
  };
  // In the ingest case the word holds a bare quote, while the expected raw literal holds a
  // backslash and a quote: the escape is part of the bytes sent. An empty URL is still passed on;
  // only an absent one is a usage error.
  const Case cases[] = {
      {{"status"}, ""},
      // "play" plays (a playing player stays playing); "toggle" is the one that toggles.
      {{"play"}, R"({"action":"play"})"},
      {{"toggle"}, R"({"action":"toggle_play"})"},
      {{"pause"}, R"({"action":"pause"})"},
      {{"next"}, R"({"action":"next"})"},
      {{"prev"}, R"({"action":"previous"})"},
      {{"previous"}, R"({"action":"previous"})"},
      // The URL unchanged, escaped as JSON, its UTF-8 bytes counted.
      {{"ingest", "https://x.test/a\"b?q=ñ"}, R"({"action":"ingest","url":"https://x.test/a\"b?q=ñ"})"},
      {{"ingest", ""}, R"({"action":"ingest","url":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.front());
    // A server answers a single connection, so each case needs its own.
    RecordingServer server{std::string(kOk)};
    const auto outcome = run_words(c.words, server.port());
    // The Host names the port the program recorded.
    EXPECT_EQ(server.request(), c.body.empty() ? "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                                     "\r\nAuthorization: Bearer s3cr3t-token\r\nConnection: close\r\n\r\n"
                                               : command(c.body, server.port()));
    EXPECT_EQ(outcome.exit_code, 0);
    // The server's sentence, not its HTTP reply.
    EXPECT_EQ(outcome.out, "Vornix activo\n");
    EXPECT_EQ(outcome.err, "");
  }
  // {"action":"pause"} has 18 characters, which pins the body to compact JSON with no spaces and
  // no "url" when none is given.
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
  // A refusal shows its body, or its status number when the body is empty. A 200 counts only if
  // its JSON message can be read. The others never reach that point, and each gets its own cause:
  // nothing received, no HTTP, or no answer in time.
  const Case cases[] = {
      {"400", refused, false, "Falta url\n"},
      {"400 without a body", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", false, "Vornix respondió 400\n"},
      {"200 without its sentence", "HTTP/1.1 200 OK\r\n\r\n<html>hola</html>", false,
       "Vornix no responde (respuesta no válida)\n"},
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
    // The reason goes to standard error alone; standard output stays empty for scripts that read
    // it.
    EXPECT_EQ(outcome.err, c.err);
  }
}

TEST_F(CliRemote, NoApplicationNoTokenAndWrongCommandLines) {
  // A port nobody listens on: the refusal's own text.
  std::uint16_t closed_port = 0;
  {
    RecordingServer server{std::string(kOk)};
    // The port was open a moment ago and is closed when the block ends, so the next connection to
    // it is refused at once. The call inside the block uses up the server's one connection.
    closed_port = server.port();
    (void)run_words({"status"}, server.port());
  }
  auto outcome = run_words({"status"}, closed_port);
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.err, "Vornix no responde (Connection refused (os error 111))\n");

  // A missing URL or an unknown word: a wrong command line, nothing sent.
  RecordingServer server{std::string(kOk)};
  // From here to the end of the test this server must see no connection, whatever the words are.
  outcome = run_words({"ingest"}, server.port());
  EXPECT_EQ(outcome.exit_code, 2);
  EXPECT_EQ(outcome.err, "Uso: vornix-cli ingest <URL>\n");
  for (const std::string word : {"Status", "STATUS", "--check"}) {
    // Words are matched with their case. The second argument shows that an unknown word is
    // reported before any excess argument.
    outcome = run_words({word, "repair-db"}, server.port());
    EXPECT_EQ(outcome.exit_code, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "Comando desconocido: " + word + "\nEjecuta: vornix-cli shell\n" + std::string(kUsage));
  }
  // A word with an argument it does not take: refused with the usage, nothing sent, nothing opened.
  for (std::vector<std::string> words : {std::vector<std::string>{"status", "now"},
                                         {"play", "x"},
                                         {"next", "--force"},
                                         {"ingest", "https://x.test/a", "extra"},
                                         {"repair-db", "--check", "all"},
                                         {"library-health", "x"},
                                         {"help", "me"}}) {
    // The last word of each line is the one too many: "ingest" takes one URL and "repair-db" its
    // flag, so "extra" and "all" are named, not the arguments before them.
    SCOPED_TRACE(words.front() + " " + words.back());
    outcome = run_words(words, server.port());
    EXPECT_EQ(outcome.exit_code, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "Argumento de más: " + words.back() + "\n" + std::string(kUsage));
  }
  // The default data folder is still absent, so "repair-db" and "library-health" were turned away
  // before opening a library.
  EXPECT_FALSE(std::filesystem::exists(home_.home() / ".local/share/com.lumdo.vornix"));
  EXPECT_FALSE(server.connected());

  outcome = run_words({"--version"}, server.port());
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.out, "vornix-cli " + std::string(update::CURRENT_VERSION) + "\n");
  EXPECT_EQ(outcome.err, "");

  // Help in every spelling: the usage and an empty line on standard output.
  for (std::vector<std::string> words : {std::vector<std::string>{}, {"help"}, {"shell"}, {"-h"}, {"--help"}}) {
    // The empty list leaves the program's name alone on the command line, which also asks for
    // help.
    outcome = run_words(words, server.port());
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.out, std::string(kUsage) + "\n");
  }
  // Ties the usage text to its exact length; a change of wording has to change this number as
  // well.
  EXPECT_EQ(kUsage.size(), 298u);

  // Without the application's token, or without a port it recorded, nothing is sent: the fixed port may
  // be another program's.
  std::filesystem::remove(state_ / "cli-token");
  // The call has just written the server's real port, so the absent token is the only thing that
  // stops the request.
  outcome = run_words({"next"}, server.port());
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.err, "Vornix no responde (sin token)\n");
  write_file(state_ / "cli-token", "s3cr3t-token\n");
  // Empty, zero, above 65535, a number with a trailing letter, and negative. "19789x" shows that
  // the whole text must be a number, not only its beginning.
  for (const std::string port_text : {"", "0", "70000", "19789x", "-1"}) {
    SCOPED_TRACE(port_text);
    write_file(state_ / "cli-port", port_text);
    // Calls run directly because run_words would overwrite the bad port file with a good one.
    outcome = run(std::vector<std::string>{"vornix-cli", "next"}, Context{});
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_EQ(outcome.err, "Vornix no responde (sin puerto del servidor de comandos)\n");
  }
  std::filesystem::remove(state_ / "cli-port");
  outcome = run(std::vector<std::string>{"vornix-cli", "status"}, Context{});
  EXPECT_EQ(outcome.err, "Vornix no responde (sin puerto del servidor de comandos)\n");
  EXPECT_FALSE(server.connected());
}

// A port whose socket belongs to another user (a program of ours that ended, its port taken since) gets
// a connection but never the token.
TEST_F(CliRemote, TheTokenGoesOnlyToThisUsersSocket) {
  // An ordinary user fails here rather than skipping, since the case cannot be built without
  // changing user.
  ASSERT_EQ(::geteuid(), 0u) << "needs root to hold a socket as another user (CI runs as root)";
  // Two pipes from the child: the first carries the port once it is listening, the second the
  // number of bytes its client sent.
  int ready[2], told[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(told), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child gives up its group before its user, because after setuid it may no longer change
  // groups. Every way out of this branch is _exit, so the copied fixture is not destroyed and the
  // test framework does not go on twice.
  if (child == 0) {
    // Another user's listener: it reports how many bytes its first client sent.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    // Created after the change of user, so the system records the socket as belonging to 65534.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) ::_exit(4);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::uint16_t port = ntohs(addr.sin_port);
    (void)!::write(ready[1], &port, sizeof port);
    const int c = ::accept(fd, nullptr, nullptr);
    char buf[4096];
    std::uint32_t total = 0;
    // Counts until the client closes, so the total covers the whole connection.
    for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) total += static_cast<std::uint32_t>(n);
    (void)!::write(told[1], &total, sizeof total);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(told[1]);
  // With the parent's copies of the write ends closed, a child that dies early makes the reads
  // below return 0 instead of blocking.
  std::uint16_t port = 0;
  // Also the signal that the child is listening, so the tool cannot connect too soon.
  ASSERT_EQ(::read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  const auto outcome = run_words({"status"}, port);
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.err,
            "Vornix no responde (el puerto " + std::to_string(port) + " no es de tu Vornix: el token no se envía)\n");
  // Starts at a value that is not the expected one, so the zero below must have come from the
  // child.
  std::uint32_t received = 99;
  ASSERT_EQ(::read(told[0], &received, sizeof received), static_cast<ssize_t>(sizeof received));
  EXPECT_EQ(received, 0u);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Exit codes 3 and 4 tell a failed change of user from a failed bind or listen.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(ready[0]);
  ::close(told[0]);
}

// Without a home the program keeps its state in the per-user "<temp>/com.lumdo.vornix-<uid>" and has no data
// folder at all. The tool finds the token where the program wrote it, and never takes a shared
// "<temp>/com.lumdo.vornix" (anyone's to make) for the library.
TEST(CliWithoutAHome, FindsTheProgramsFoldersAndNeverASharedOne) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root to run as a user the password database does not know (CI runs as root)";
  constexpr uid_t kUnknownUser = 3'999'999'017;
  // The id must have no entry in the password database, or a home folder could be found there
  // after HOME is unset.
  ASSERT_EQ(::getpwuid(kUnknownUser), nullptr);
  TempDir temp;
  // The child gives up root and then has to create its state folder in here.
  ASSERT_EQ(::chown(temp.path().c_str(), kUnknownUser, kUnknownUser), 0);
  // What another user may have made where the old fallback looked.
  write_file(temp / "com.lumdo.vornix" / "vornix.db", "not ours");
  // Failed expectations in a forked child would not count in the parent, so the child sends them
  // as text; an empty text means everything held.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    std::string wrong;
    const auto expect = [&](bool ok, const std::string& what) {
      if (!ok) wrong += what + "\n";
    };
    if (::setgid(kUnknownUser) != 0 || ::setuid(kUnknownUser) != 0) ::_exit(3);
    // Changed after the fork, so the parent's environment stays as it was for the other tests.
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "VORNIX_DATA_DIR"}) ::unsetenv(name);
    ::setenv("TMPDIR", temp.path().c_str(), 1);
    // The folder is made by the program's own function, so the tool is checked against the place
    // the program really uses and not against a path repeated here.
    const auto state = platform::ensure_local_state_dir();
    expect(state && *state == temp / ("com.lumdo.vornix-" + std::to_string(kUnknownUser)),
           "the program's state folder: " + (state ? state->string() : state.error().to_string()));
    if (state) {
      // Started inside the child, so its socket belongs to the same user as the tool; a server in
      // the parent would belong to root and be denied the token.
      RecordingServer server{std::string(kOk)};
      write_file(*state / "cli-token", "s3cr3t-token\n");
      write_file(*state / "cli-port", std::to_string(server.port()) + "\n");
      const auto status = run(std::vector<std::string>{"vornix-cli", "status"}, Context{});
      expect(status.exit_code == 0, "status: " + status.err);
      // Waited for only when the tool reached the server.
      if (status.exit_code == 0)
        expect(server.request().find("Authorization: Bearer s3cr3t-token\r\n") != std::string::npos,
               "the token: " + server.request());
    }
    const auto health = run(std::vector<std::string>{"vornix-cli", "library-health"}, Context{});
    // The exact text shows that the search ended for want of a home, not that the decoy file was
    // tried and found damaged.
    expect(health.exit_code == 1 && health.err == "No se pudo abrir la BD: no se pudo resolver la carpeta personal\n",
           "library-health: " + health.err + health.out);
    (void)!::write(report[1], wrong.data(), wrong.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string wrong;
  char buf[512];
  // Read to the end before waiting for the child, so a long report cannot fill the pipe and leave
  // both sides stuck. The end comes only because the parent closed its own write end.
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) wrong.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(wrong, "");
  // The decoy must still have its bytes: neither opened as a library nor replaced.
  EXPECT_EQ(testing::read_file(temp / "com.lumdo.vornix" / "vornix.db"), "not ours");
}

TEST(CliSocketOwner, ReadsTheRowOfThatConnection) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:4D2D 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0100007F:4D2D 0100007F:A001 01 00000000:00000000 00:00000000 00000000  1000        0 2 1 0000000000000000 20 4 30 10 -1\n"
      "   2: 0100007F:A001 0100007F:4D2D 01 00000000:00000000 00:00000000 00000000     0        0 3 1 0000000000000000 20 4 30 10 -1\n"
      "   3: 0200007F:4D2D 0100007F:A002 01 00000000:00000000 00:00000000 00000000    65534        0 4 1 0000000000000000 20 4 30 10 -1\n"
      "   4: garbage\n";
  struct Case {
    std::string_view name;
    TcpEnd local, remote;
    // Owner 0 is a real answer, root, and must stay distinct from no row found.
    std::optional<std::uint32_t> owner;
  };
  // Both ends have to match. The last case shares its local end with the listener and the first
  // connection, both of user 1000, yet gets no owner because no row has remote port A009.
  const Case cases[] = {
      {"the server's end of our connection", {0x7f000001, 19757}, {0x7f000001, 0xA001}, 1000},
      {"our own end", {0x7f000001, 0xA001}, {0x7f000001, 19757}, 0},
      {"another loopback address", {0x7f000002, 19757}, {0x7f000001, 0xA002}, 65534},
      {"no such connection", {0x7f000001, 19757}, {0x7f000001, 0xA009}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tcp_socket_owner(table, c.local, c.remote), c.owner);
  }
}

} // namespace
} // namespace vornix::cli
