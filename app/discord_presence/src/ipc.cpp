// Discord's local rich-presence connection: a Unix socket carrying frames of a little-endian u32
// opcode, a u32 length and that many bytes of JSON.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "vornix/base/unique_fd.hpp"
#include "vornix/discord_presence/ipc.hpp"
#include "vornix/discord_presence/presence.hpp"

namespace vornix {
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kOpHandshake = 0;
constexpr std::uint32_t kOpFrame = 1;
constexpr std::uint32_t kOpClose = 2;
constexpr std::uint32_t kOpPing = 3;
constexpr std::uint32_t kOpPong = 4;
constexpr std::chrono::seconds kDeadline{2};

using Steady = std::chrono::steady_clock;

// Waits for the socket within what is left of the deadline.
Status wait_ready(int fd, short events, Steady::time_point deadline) {
  // A timeout or an interrupted poll goes round again with the time recomputed, so signals cannot
  // stretch the wait. The cast truncates: with 0.4 ms left the count is 0 and the wait fails.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
    if (left <= 0) return fail("Discord no respondió a tiempo");
    pollfd p{.fd = fd, .events = events, .revents = 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    // Hang-ups and socket errors also land here as ready; the send or recv that follows reports
    // the actual cause.
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return fail(Error::from_errno(errno, "poll"));
  }
}

// One deadline covers the whole buffer, however many partial sends it takes, so a peer that reads
// slowly cannot hold the caller for longer than kDeadline.
Status write_all(int fd, std::string_view bytes) {
  const auto deadline = Steady::now() + kDeadline;
  while (!bytes.empty()) {
    TRY(wait_ready(fd, POLLOUT, deadline));
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error; without it SIGPIPE would end the
    // process by default. MSG_DONTWAIT leaves all waiting to wait_ready, where the deadline is
    // enforced.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(Error::from_errno(errno, "discord-ipc"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Fills out completely or fails. The caller passes the deadline in, so the header and the body of
// a frame share one time limit.
Status read_exact(int fd, char* out, std::size_t size, Steady::time_point deadline) {
  while (size > 0) {
    TRY(wait_ready(fd, POLLIN, deadline));
    const ssize_t n = ::recv(fd, out, size, MSG_DONTWAIT);
    // size is above zero here, so a result of 0 can only mean that the peer ended the stream.
    if (n == 0) return fail("Discord cerró la conexión");
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(Error::from_errno(errno, "discord-ipc"));
    }
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

void put_u32(std::string& out, std::uint32_t v) {
  // Lowest byte first, whatever the host's byte order: 300 (0x12C) goes out as 2C 01 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint32_t get_u32(const char* p) {
  std::uint32_t v = 0;
  // Starts from the highest byte. The unsigned char cast matters for bytes from 0x80 up, which a
  // signed char would sign-extend over the rest of the value.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

std::string text_of(const json::Value* v) { return v != nullptr && v->is_string() ? v->text : std::string(); }

// Owns one connected socket; handshake must succeed before any request. A negative descriptor
// means closed, and requests then fail at once instead of touching the socket.
class IpcConnection final : public DiscordConnection {
public:
  explicit IpcConnection(UniqueFd fd) : fd_(std::move(fd)) {}
  ~IpcConnection() override = default;

  Status set_activity(const DiscordActivity& activity) override { return request(activity_json(activity)); }
  // A null activity is what removes the shown one; the command is otherwise the same as for
  // set_activity.
  Status clear_activity() override { return request(json::Value()); }

  // The goodbye is best effort: its result is dropped and the socket is released either way. A
  // second call finds no descriptor and does nothing.
  void close() override {
    if (fd_.get() < 0) return;
    (void)write_all(fd_.get(), discord_frame(kOpClose, "{}"));
    fd_.reset();
  }

  // The READY answer to the handshake.
  Status handshake(std::string_view client_id) {
    const auto hello = json::Value::object({{"v", json::Value(1)}, {"client_id", json::Value(client_id)}});
    TRY(write_all(fd_.get(), discord_frame(kOpHandshake, json::to_text(hello))));
    auto answer = TRY(read_answer());
    if (text_of(answer.find("cmd")) != "DISPATCH" || text_of(answer.find("evt")) != "READY")
      return fail("Discord no aceptó el saludo");
    return {};
  }

private:
  // Sends one SET_ACTIVITY and blocks until the answer carrying the same nonce arrives. Answers
  // are matched by text, so the counter is sent as a string, "1" for the first request.
  Status request(json::Value activity) {
    if (fd_.get() < 0) return fail("sin conexión con Discord");
    const std::string nonce = fmt::format("{}", ++nonce_);
    auto args = json::Value::object(
        {{"pid", json::Value(static_cast<std::int64_t>(::getpid()))}, {"activity", std::move(activity)}});
    const auto body = json::Value::object(
        {{"cmd", json::Value("SET_ACTIVITY")}, {"args", std::move(args)}, {"nonce", json::Value(nonce)}});
    TRY(write_all(fd_.get(), discord_frame(kOpFrame, json::to_text(body))));
    for (;;) {
      auto answer = TRY(read_answer());
      if (text_of(answer.find("nonce")) != nonce) continue; // an unrelated dispatch
      // The nonce matched, so this verdict belongs to our command. Without a message text the
      // error simply ends after the colon.
      if (text_of(answer.find("evt")) == "ERROR") {
        const auto* data = answer.find("data");
        const auto* message = data != nullptr ? data->find("message") : nullptr;
        return fail("Discord rechazó la actividad: " + text_of(message));
      }
      return {};
    }
  }

  // The next FRAME's JSON; pings are answered, a CLOSE is an error.
  Result<json::Value> read_answer() {
    // Set once before the loop, so a stream of pings cannot keep the wait alive past the limit.
    const auto deadline = Steady::now() + kDeadline;
    for (;;) {
      auto [op, body] = TRY(read_discord_frame(fd_.get(), deadline));
      if (op == kOpPing) {
        // The pong returns the ping's body unchanged, and the loop goes on to wait for the real
        // answer.
        TRY(write_all(fd_.get(), discord_frame(kOpPong, body)));
        continue;
      }
      // Parsed before the opcode is examined because a CLOSE carries its reason in the JSON. Pings
      // were handled above, so their bodies never need to be JSON.
      auto value = json::parse(body);
      if (!value || !value->is_object()) return fail("respuesta ilegible de Discord");
      if (op == kOpClose) return fail("Discord cerró la conexión: " + text_of(value->find("message")));
      if (op != kOpFrame) return fail(fmt::format("código de Discord inesperado: {}", op));
      return std::move(*value);
    }
  }

  UniqueFd fd_;
  std::uint64_t nonce_ = 0;
};

// Returns a non-blocking descriptor whose peer runs under our own effective user; a failure at any
// step means the caller tries the next path.
Result<UniqueFd> connect_socket(const fs::path& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return fail(Error::from_errno(errno, "socket"));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  // The >= keeps one byte for the terminating NUL, which the copy below includes through size() +
  // 1.
  if (p.size() >= sizeof(addr.sun_path)) return fail("ruta de socket demasiado larga");
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return fail(Error::from_errno(errno, p));
    TRY(wait_ready(fd.get(), POLLOUT, Steady::now() + kDeadline));
    // Being writable does not prove that a pending connect worked; its outcome is read from
    // SO_ERROR.
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return fail(Error::from_errno(err, p));
  }
  // Another user's socket in a shared folder must never receive what we listen to.
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return fail(Error::from_errno(errno, "SO_PEERCRED"));
  if (cred.uid != ::geteuid()) return fail(p + ": el socket pertenece a otro usuario");
  return fd;
}

} // namespace

// Opcode 1 with the body "{}" becomes ten bytes: 01 00 00 00, 02 00 00 00, then the two
// characters.
std::string discord_frame(std::uint32_t opcode, std::string_view body) {
  std::string out;
  put_u32(out, opcode);
  put_u32(out, static_cast<std::uint32_t>(body.size()));
  out.append(body);
  return out;
}

Result<std::pair<std::uint32_t, std::string>> read_discord_frame(int fd, std::chrono::steady_clock::time_point deadline) {
  std::array<char, 8> head{};
  TRY(read_exact(fd, head.data(), head.size(), deadline));
  const std::uint32_t op = get_u32(head.data());
  const std::uint32_t size = get_u32(head.data() + 4);
  // The length comes from the peer, so it is checked before any memory is reserved for it.
  if (size > kDiscordMaxFrame) return fail(fmt::format("trama de Discord demasiado grande: {} bytes", size));
  std::string body(size, '\0');
  // A length of 0 returns immediately with an empty body.
  TRY(read_exact(fd, body.data(), body.size(), deadline));
  return std::pair{op, std::move(body)};
}

// Lists paths in search order without looking at the disk. With XDG_RUNTIME_DIR set and TMPDIR
// unset there are four folders and so 40 paths; with neither set, only the ten under /tmp remain.
std::vector<fs::path> discord_ipc_candidates(const std::function<std::optional<std::string>(const char*)>& env) {
  std::vector<fs::path> dirs;
  if (auto runtime = env("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
    dirs.emplace_back(*runtime);
    dirs.emplace_back(fs::path(*runtime) / "app" / "com.discordapp.Discord");
    dirs.emplace_back(fs::path(*runtime) / "snap.discord");
  }
  if (auto tmp = env("TMPDIR"); tmp && !tmp->empty()) dirs.emplace_back(*tmp);
  dirs.emplace_back("/tmp");
  std::vector<fs::path> out;
  for (const auto& d : dirs) {
    for (int i = 0; i < 10; ++i) out.push_back(d / fmt::format("discord-ipc-{}", i));
  }
  return out;
}

// Tries the candidates in order and returns the first that connects and completes the handshake.
// Failed connects are remembered, and only the last one is reported if nothing else works.
Result<std::unique_ptr<DiscordConnection>> open_discord_ipc(std::string_view client_id) {
  const auto candidates = discord_ipc_candidates([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
  });
  std::optional<Error> last;
  for (const auto& path : candidates) {
    std::error_code ec;
    // Missing paths and plain files are skipped without counting as errors; the error_code
    // overload keeps an unreadable folder from throwing.
    if (!fs::is_socket(path, ec)) continue;
    auto fd = connect_socket(path);
    if (!fd) {
      last = fd.error();
      continue;
    }
    auto connection = std::make_unique<IpcConnection>(std::move(*fd));
    // A refused handshake ends the search: later candidates are not tried once a socket has
    // accepted the connection.
    if (auto ok = connection->handshake(client_id); !ok) return fail(ok.error().context("Discord"));
    return std::unique_ptr<DiscordConnection>(std::move(connection));
  }
  if (last) return fail(last->context("Discord"));
  return fail("Discord no está abierto (no hay discord-ipc)");
}

} // namespace vornix
