#include "vornix/cli/remote.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"
#include "vornix/base/text.hpp"
#include "vornix/platform/folders.hpp"
#include "vornix/platform/instance_lock.hpp"

namespace vornix::cli {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kHostHeader = "127.0.0.1:19789";
constexpr std::string_view kTimedOut = "Vornix no responde (tiempo agotado)";
constexpr std::string_view kNoToken = "Vornix no responde (sin token)";

std::string os_error(int code) { return Error::from_errno(code).to_string(); }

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

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

// Waits for `events` until the deadline: true when ready, false on time-out; errno on failure.
Result<bool> wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{.fd = fd, .events = events, .revents = 0};
    const int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return fail(os_error(errno));
  }
}

Result<std::string> read_token() {
  auto path = cli_token_path();
  if (!path) return fail(std::string(kNoToken));
  std::ifstream in(*path, std::ios::binary);
  if (!in) return fail(std::string(kNoToken));
  std::string token((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  token = std::string(trim_ascii_space(token));
  // A token is one header value: nothing that could end the line or start another.
  if (token.empty() || token.find_first_of("\r\n") != std::string::npos) return fail(std::string(kNoToken));
  return token;
}

// One exchange with the command server: the whole reply, or a failure text.
Result<std::string> talk(const Context& context, const std::string& request) {
  const auto& remote = context.remote;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(remote.port);
  if (::inet_pton(AF_INET, remote.host.c_str(), &addr.sin_addr) != 1)
    return fail(fmt::format("Vornix no responde ({})", os_error(EINVAL)));

  Socket sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.fd() < 0) return fail(fmt::format("Vornix no responde ({})", os_error(errno)));
  const auto connect_deadline = Clock::now() + remote.connect_timeout;
  if (::connect(sock.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return fail(fmt::format("Vornix no responde ({})", os_error(errno)));
    auto ready = wait_for(sock.fd(), POLLOUT, connect_deadline);
    if (!ready) return fail(fmt::format("Vornix no responde ({})", ready.error().to_string()));
    if (!*ready) return fail(std::string(kTimedOut));
    int so_error = 0;
    socklen_t len = sizeof so_error;
    ::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &so_error, &len);
    if (so_error != 0) return fail(fmt::format("Vornix no responde ({})", os_error(so_error)));
  }

  const auto deadline = Clock::now() + remote.exchange_timeout;
  std::string_view rest = request;
  while (!rest.empty()) {
    const std::size_t chunk = std::min<std::size_t>(rest.size(), INT_MAX);
    const ssize_t sent = ::send(sock.fd(), rest.data(), chunk, MSG_NOSIGNAL);
    if (sent > 0) {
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
    if (!*ready) return fail(std::string(kTimedOut));
  }
  return reply;
}

// A 2xx HTTP answer passes as it came; anything else is the failure the user sees.
Result<std::string> judge_reply(std::string reply) {
  if (reply.empty()) return fail("Vornix no responde (respuesta vacía)");
  if (!is_valid_utf8(reply)) return fail("Vornix no responde (respuesta no válida)");
  // "HTTP/1.x NNN"
  if (reply.size() < 12 || !reply.starts_with("HTTP/1.") || reply[8] != ' ')
    return fail("Vornix no responde (respuesta no HTTP)");
  const std::string_view code(reply.data() + 9, 3);
  for (char c : code)
    if (c < '0' || c > '9') return fail("Vornix no responde (respuesta no HTTP)");
  if (code[0] != '2') return fail(std::move(reply));
  return reply;
}

Result<std::string> run_request(const Context& context, const std::function<std::string(std::string_view)>& make) {
  const auto token = TRY(read_token());
  auto reply = talk(context, make(token));
  if (!reply) return reply;
  return judge_reply(std::move(*reply));
}

} // namespace

std::optional<fs::path> cli_token_path() {
  auto state = platform::local_state_dir();
  if (!state) return std::nullopt;
  return *state / kCliTokenFileName;
}

std::string command_body(std::string_view action, std::optional<std::string_view> url) {
  json::Writer w;
  w.begin_object();
  w.key("action");
  w.string(action);
  if (url) {
    w.key("url");
    w.string(*url);
  }
  w.end_object();
  return w.take();
}

std::string command_request(std::string_view body, std::string_view token) {
  return fmt::format("POST /api/command HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\n"
                     "Content-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                     kHostHeader, token, body.size(), body);
}

std::string status_request(std::string_view token) {
  return fmt::format("GET /api/status HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\nConnection: close\r\n\r\n", kHostHeader,
                     token);
}

Result<std::string> send_cli_command(const Context& context, std::string_view action, std::optional<std::string_view> url) {
  const std::string body = command_body(action, url);
  return run_request(context, [&](std::string_view token) { return command_request(body, token); });
}

Result<std::string> query_cli_status(const Context& context) {
  return run_request(context, [](std::string_view token) { return status_request(token); });
}

} // namespace vornix::cli
