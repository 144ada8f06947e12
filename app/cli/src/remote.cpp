/*
 * Carries one request to the command server on the loopback address and turns the reply into a
 * sentence or a failure text. `run_request` sets the order: read the token, read the port, build
 * the request, exchange it, judge the reply. In `talk` the connection is made first, then the
 * owner of the other end is checked, and only then are bytes sent. The socket does not block, and
 * waiting is done in `wait_for` against a deadline, one for connecting and another for the
 * exchange.
 */
#include "vornix/cli/remote.hpp"
#include "vornix/base/read_file.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <fstream>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"
#include "vornix/base/text.hpp"
#include "vornix/platform/folders.hpp"
#include "vornix/platform/instance_lock.hpp"

namespace vornix::cli {
// What the command server answers an accepted request: {"ok":true,"message":…}.
struct ServerAnswer {
  bool ok = false;
  std::string message;
};
} // namespace vornix::cli

template <>
struct vornix::json::Record<vornix::cli::ServerAnswer> {
  // `message` is marked required because it is the sentence shown to the user; `judge_reply`
  // reports an answer that cannot be read into the record as invalid.
  static constexpr std::string_view name = "ServerAnswer";
  static constexpr auto fields = std::tuple{json::member("ok", &vornix::cli::ServerAnswer::ok),
                                            json::required("message", &vornix::cli::ServerAnswer::message)};
};

namespace vornix::cli {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTimedOut = "Vornix no responde (tiempo agotado)";
constexpr std::string_view kNoToken = "Vornix no responde (sin token)";
constexpr std::string_view kNoPort = "Vornix no responde (sin puerto del servidor de comandos)";

// Takes the code as an argument so that `errno` is read at the call, before later library calls
// can change it.
std::string os_error(int code) { return Error::from_errno(code).to_string(); }

// Owns the descriptor and closes it on every way out of `talk`. Copying is disabled because two
// owners would close the same number twice. A negative descriptor is allowed and left alone.
class Socket {
public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int fd() const { return fd_; }

private:
  int fd_;
};

// Whole milliseconds, rounded down and kept from 0 to INT_MAX. A negative number must not get
// through, because `poll` takes it as waiting without limit.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

// Waits for `events` until the deadline: true when ready, false on time-out; errno on failure.
Result<bool> wait_for(int fd, short events, Clock::time_point deadline) {
  // After a signal the wait starts again with the time that is left, so repeated signals do not
  // move the deadline.
  for (;;) {
    pollfd p{.fd = fd, .events = events, .revents = 0};
    const int n = ::poll(&p, 1, remaining_ms(deadline));
    // `poll` also returns a positive count for an error or a hang-up, so "ready" means that the
    // next socket call will tell, not that it will succeed.
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return fail(os_error(errno));
  }
}

// A missing folder and an unreadable file both give nothing; the callers word the failure.
// Trimming drops the line feed a text file may end with.
std::optional<std::string> read_small_file(const std::optional<fs::path>& path) {
  if (!path) return std::nullopt;
  auto text = read_whole_file(*path);
  if (!text) return std::nullopt;
  return std::string(trim_ascii_space(*text));
}

Result<std::string> read_token() {
  // The ends are already trimmed, so a line break found here lies inside the token and would split
  // the Authorization header.
  auto token = read_small_file(cli_token_path());
  // A token is one header value: nothing that could end the line or start another.
  if (!token || token->empty() || token->find_first_of("\r\n") != std::string::npos) return fail(std::string(kNoToken));
  return std::move(*token);
}

Result<std::uint16_t> read_port() {
  const auto text = read_small_file(cli_port_path());
  // Five characters at most, so the sum below stays under 100000 and cannot overflow.
  if (!text || text->empty() || text->size() > 5) return fail(std::string(kNoPort));
  std::uint32_t port = 0;
  for (char c : *text) {
    // Digits only: a sign, an inner space or a hexadecimal prefix is refused.
    if (c < '0' || c > '9') return fail(std::string(kNoPort));
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  // The length test still lets through "70000", refused here, and "0", which is not a port one can
  // connect to.
  if (port == 0 || port > 65535) return fail(std::string(kNoPort));
  return static_cast<std::uint16_t>(port);
}

// The socket at the other end of the connection belongs to this user: the token goes nowhere else.
Status peer_is_ours(int fd, std::uint16_t port) {
  // The system picked this end's port during the connection, so it has to be asked for. Together
  // with the server's port it singles out this connection among others to the same server.
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len) != 0) return fail(os_error(errno));
  // An unreadable table becomes an empty one, in which no owner is found, so the token is
  // withheld.
  const std::string table = read_whole_file("/proc/net/tcp").value_or(std::string());
  // The row looked for is the server's, so the ends are swapped: its local end is the loopback
  // port and its remote end is this socket. Matching this socket's own row would just give back
  // our own uid.
  const auto owner = tcp_socket_owner(table, {.address = INADDR_LOOPBACK, .port = port},
                                      {.address = ntohl(mine.sin_addr.s_addr), .port = ntohs(mine.sin_port)});
  if (!owner || *owner != ::geteuid())
    return fail(fmt::format("Vornix no responde (el puerto {} no es de tu Vornix: el token no se envía)", port));
  return {};
}

// One exchange with the command server: the whole reply, or a failure text.
Result<std::string> talk(const Context& context, std::uint16_t port, const std::string& request) {
  const auto& remote = context.remote;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  // Non-blocking, so that connecting, sending and receiving return at once and the waiting stays
  // under the deadlines.
  Socket sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.fd() < 0) return fail(fmt::format("Vornix no responde ({})", os_error(errno)));
  const auto connect_deadline = Clock::now() + remote.connect_timeout;
  // An immediate success skips the wait; EINPROGRESS is the normal start of a non-blocking
  // connection, and any other code is final.
  if (::connect(sock.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return fail(fmt::format("Vornix no responde ({})", os_error(errno)));
    auto ready = wait_for(sock.fd(), POLLOUT, connect_deadline);
    if (!ready) return fail(fmt::format("Vornix no responde ({})", ready.error().to_string()));
    if (!*ready) return fail(std::string(kTimedOut));
    // Writable means that the attempt has ended, not that it worked: a refused connection also
    // wakes `poll`, and SO_ERROR holds the reason.
    int so_error = 0;
    socklen_t len = sizeof so_error;
    ::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &so_error, &len);
    if (so_error != 0) return fail(fmt::format("Vornix no responde ({})", os_error(so_error)));
  }
  // Needs the finished connection for its two ends, and must stay ahead of the first `send`, since
  // the request contains the token.
  TRY(peer_is_ours(sock.fd(), port));

  // One deadline covers sending and receiving together; it is not renewed for each piece.
  const auto deadline = Clock::now() + remote.exchange_timeout;
  std::string_view rest = request;
  while (!rest.empty()) {
    const std::size_t chunk = std::min<std::size_t>(rest.size(), INT_MAX);
    // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE and
    // by default end the program instead of returning an error.
    const ssize_t sent = ::send(sock.fd(), rest.data(), chunk, MSG_NOSIGNAL);
    if (sent > 0) {
      // `send` may take just part of the text; the rest goes out in the next round.
      rest.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent == 0) return fail("failed to write whole buffer");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(os_error(errno));
    auto ready = wait_for(sock.fd(), POLLOUT, deadline);
    if (!ready) return fail(ready.error().to_string());
    if (!*ready) return fail(std::string(kTimedOut));
  }

  std::string reply;
  char buffer[16384];
  for (;;) {
    // Reads until the server closes, which both requests ask for with "Connection: close". The
    // reply's own length header is not consulted.
    const ssize_t got = ::recv(sock.fd(), buffer, sizeof buffer, 0);
    if (got > 0) {
      reply.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) break; // what arrived still counts
    auto ready = wait_for(sock.fd(), POLLIN, deadline);
    if (!ready) break;
    // Unlike a broken connection, a time-out drops what has arrived, because the server may still
    // be writing.
    if (!*ready) return fail(std::string(kTimedOut));
  }
  return reply;
}

// The sentence of a 2xx answer (its JSON `message`); any other answer is a failure whose text is what the
// server wrote in its body.
Result<std::string> judge_reply(std::string reply) {
  // The checks run from the outside in: any bytes, valid text, an HTTP status line, the status
  // code, then the JSON.
  if (reply.empty()) return fail("Vornix no responde (respuesta vacía)");
  if (!is_valid_utf8(reply)) return fail("Vornix no responde (respuesta no válida)");
  // "HTTP/1.x NNN"
  if (reply.size() < 12 || !reply.starts_with("HTTP/1.") || reply[8] != ' ')
    return fail("Vornix no responde (respuesta no HTTP)");
  // In "HTTP/1.1 200" the version takes positions 0 to 7, the space is at 8 and the code at 9 to
  // 11, which is why 12 bytes are required above.
  const std::string_view code(reply.data() + 9, 3);
  for (char c : code)
    if (c < '0' || c > '9') return fail("Vornix no responde (respuesta no HTTP)");
  // Without the blank line that ends the headers the body counts as empty; a 2xx answer then fails
  // as invalid JSON.
  const auto head_end = reply.find("\r\n\r\n");
  const std::string body = head_end == std::string::npos ? std::string{} : reply.substr(head_end + 4);
  // A 400 with the body "Falta url" fails with that text; a 401 with no body gives "Vornix
  // respondió 401".
  if (code[0] != '2') return fail(body.empty() ? fmt::format("Vornix respondió {}", code) : body);
  auto answer = json::from_text<ServerAnswer>(body);
  if (!answer) return fail("Vornix no responde (respuesta no válida)");
  return std::move(answer->message);
}

// `make` gets the port as well as the token because the Host header names it. Both files are read
// before a socket is opened, and if both are missing the token is the one reported.
Result<std::string> run_request(const Context& context, const std::function<std::string(std::string_view, std::uint16_t)>& make) {
  const auto token = TRY(read_token());
  const auto port = TRY(read_port());
  return judge_reply(TRY(talk(context, port, make(token, port))));
}

} // namespace

std::optional<fs::path> cli_token_path() {
  auto state = platform::find_local_state_dir();
  if (!state) return std::nullopt;
  return *state / kCliTokenFileName;
}

std::optional<fs::path> cli_port_path() {
  auto state = platform::find_local_state_dir();
  if (!state) return std::nullopt;
  return *state / kCliPortFileName;
}

// Walks the table line by line and stops at the first row whose two ends both match. Rows that are
// too short or have other address forms are passed over.
std::optional<std::uint32_t> tcp_socket_owner(std::string_view table, TcpEnd local, TcpEnd remote) {
  // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid …"; an address is the
  // network-order word printed as a number, then ":" and the port in hex.
  const auto end_of = [](std::string_view field) -> std::optional<TcpEnd> {
    const auto colon = field.find(':');
    if (colon != 8 || field.size() != 13) return std::nullopt;
    std::uint32_t word = 0;
    std::uint16_t port = 0;
    // The end pointer has to reach the last digit; a character that is not hexadecimal would stop
    // the parse earlier.
    if (std::from_chars(field.data(), field.data() + 8, word, 16).ptr != field.data() + 8) return std::nullopt;
    if (std::from_chars(field.data() + 9, field.data() + 13, port, 16).ptr != field.data() + 13) return std::nullopt;
    // `ntohl` turns 0100007F into 7F000001, the host-order form of `TcpEnd`. The port is printed
    // in host order already and is not swapped.
    return TcpEnd{.address = ntohl(word), .port = port};
  };
  while (!table.empty()) {
    const auto eol = table.find('\n');
    std::string_view line = table.substr(0, eol);
    table = eol == std::string_view::npos ? std::string_view{} : table.substr(eol + 1);
    std::vector<std::string_view> fields;
    // The uid is the eighth column, so splitting stops there. Columns are padded with runs of
    // spaces, which are skipped before each field.
    while (!line.empty() && fields.size() < 8) {
      const auto start = line.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      const auto stop = line.find(' ');
      fields.push_back(line.substr(0, stop));
      line = stop == std::string_view::npos ? std::string_view{} : line.substr(stop);
    }
    if (fields.size() < 8) continue;
    const auto here = end_of(fields[1]);
    const auto there = end_of(fields[2]);
    if (!here || !there || here->address != local.address || here->port != local.port || there->address != remote.address ||
        there->port != remote.port)
      continue;
    std::uint32_t uid = 0;
    const auto& u = fields[7];
    // A uid that is not a plain number in the matching row gives nothing, and the caller then
    // treats the socket as foreign.
    if (std::from_chars(u.data(), u.data() + u.size(), uid).ptr != u.data() + u.size()) return std::nullopt;
    return uid;
  }
  return std::nullopt;
}

std::string command_body(std::string_view action, std::optional<std::string_view> url) {
  json::Writer w;
  w.begin_object();
  w.key("action");
  w.string(action);
  // The key depends on whether a URL was given, not on its content: an empty one is still written.
  if (url) {
    w.key("url");
    w.string(*url);
  }
  w.end_object();
  return w.take();
}

// Content-Length counts bytes, as `body.size()` does; an "ñ" in UTF-8 counts as 2. A count in
// characters would make the server read too little of the body.
std::string command_request(std::string_view body, std::string_view token, std::uint16_t port) {
  return fmt::format("POST /api/command HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
                     "Content-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                     port, token, body.size(), body);
}

// A GET without a body, so there is no length header. "Connection: close" matters here too, since
// `talk` reads until the connection ends.
std::string status_request(std::string_view token, std::uint16_t port) {
  return fmt::format("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\nConnection: close\r\n\r\n",
                     port, token);
}

// The body does not depend on token or port, so it is built first; the lambda may hold it by
// reference because `run_request` calls it before returning.
Result<std::string> send_cli_command(const Context& context, std::string_view action, std::optional<std::string_view> url) {
  const std::string body = command_body(action, url);
  return run_request(context, [&](std::string_view token, std::uint16_t port) { return command_request(body, token, port); });
}

Result<std::string> query_cli_status(const Context& context) {
  return run_request(context, [](std::string_view token, std::uint16_t port) { return status_request(token, port); });
}

} // namespace vornix::cli
