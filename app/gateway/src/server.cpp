// The gateway's HTTP server on Boost.Beast. A few io threads (shards) wait on every connection at once,
// each on its share, so a connection that is idle or a client that reads slowly costs a socket and a
// timer, never a thread or a turn of someone else's. The request handler runs on a small pool of its
// own, so that /health and the manifest never queue behind the pieces of large files, which the kernel
// copies to the socket from another; a rollback runs on its own thread (it may wait for another
// gateway's swap). Requests are read, and their faults answered, by the servers' common door within
// the limits of ServeOptions (kGatewayLimits); at most 4,096 connections (fewer when descriptors are
// short), a quarter of them from one address, the oldest idle one dropped to make room.
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>

#include "vornix/base/named_pool.hpp"
#include "vornix/base/private_folders.hpp"
#include "vornix/base/thread.hpp"
#include "vornix/gateway/gateway.hpp"
#include "vornix/http_server/answers.hpp"
#include "vornix/http_server/caps.hpp"
#include "vornix/http_server/listener.hpp"

namespace vornix::gateway {
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kFilePiece = 1024 * 1024;
constexpr std::uint64_t kSmallFile = 256 * 1024;
constexpr std::size_t kMaxConnections = 4096;
constexpr std::size_t kReservedDescriptors = 64;
constexpr int kHandlerThreads = 2;
constexpr std::size_t kMaxShards = 4;
constexpr int kReaderThreads = 2;

// Descriptors: the soft limit raised to the hard one, so that thousands of idle clients fit. Each
// connection may hold a socket and an open file.
std::size_t connection_bound() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 256;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  const auto usable = limit.rlim_cur == RLIM_INFINITY ? kMaxConnections * 2 + kReservedDescriptors
                                                      : static_cast<std::size_t>(limit.rlim_cur);
  if (usable <= kReservedDescriptors + 16) return 8;
  return std::min(kMaxConnections, (usable - kReservedDescriptors) / 2);
}

class Connection;

// One io thread and its share of the connections. Past its bound, the oldest connection that waits for a
// request makes room; when every one is busy with one, the newcomer is turned away.
struct Shard {
  // One client address holds a quarter of the shard at most (an office behind one address still fits).
  explicit Shard(std::size_t bound)
      : connections({.max_open = bound, .max_per_peer = std::max<std::size_t>(4, bound / 4), .max_waiting = bound}) {}
  http_server::ConnectionTable<Connection> connections; // before the context: its connections leave it as they go
  asio::io_context io{1};
};

struct Server {
  http_server::RequestLimits limits;
  NamedThreadPool handlers{"vornix-gw-serve", kHandlerThreads};
  NamedThreadPool readers{"vornix-gw-read", kReaderThreads};
  NamedThreadPool admin{"vornix-gw-admin", 1};
  std::shared_ptr<const GatewaySettings> settings;
  std::vector<std::unique_ptr<Shard>> shards;
  std::size_t next_shard = 0;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
  Connection(Server& server, tcp::socket socket) : server_(server), door_(std::move(socket), server.limits) {
    beast::error_code ec;
    // The head and the body go out as separate writes: without this the second waits for an ACK.
    door_.socket().set_option(tcp::no_delay(true), ec);
    // The file's pieces are handed over without blocking (see send_file).
    door_.socket().native_non_blocking(true, ec);
    peer_ = door_.socket().remote_endpoint(ec).address().to_string();
  }

  void start(http_server::ConnectionTable<Connection>::Ticket ticket) {
    ticket_ = std::move(ticket);
    wait_request();
  }
  // Making room: on the shard's thread.
  void drop() { close(); }
  [[nodiscard]] const std::string& peer() const { return peer_; }

private:
  // A new connection, or the next request on a kept one.
  void wait_request() {
    ticket_.set_waiting(true);
    door_.read_request(shared_from_this(), [this](http_server::ReadFault fault) {
      if (fault == http_server::ReadFault::none) return on_request();
      closed_ = true; // answered by the door, or nobody to answer
      ticket_.leave();
    });
  }

  void on_request() {
    ticket_.set_waiting(false);
    const auto& head = door_.parser().get();
    GatewayRequest req{.method = std::string(head.method_string()), .target = std::string(head.target()), .peer = peer_};
    for (const auto& field : head) req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    keep_alive_ = head.keep_alive(); // a body, if any, was read (and is of no route's use)
    version_ = head.version();
    const bool rollback = req.method == "POST";
    auto& runner = rollback ? server_.admin : server_.handlers;
    asio::post(runner, [self = shared_from_this(), req = std::move(req)] {
      GatewayResponse response;
      try {
        response = handle_gateway_request(req, *self->server_.settings);
        // A small file (a manifest) goes out whole from here: it never queues behind the pieces of large ones.
        if (response.file.get() >= 0 && response.file_size <= kSmallFile) {
          response.body.resize(static_cast<std::size_t>(response.file_size));
          std::size_t got = 0;
          while (got < response.body.size()) {
            const ssize_t n = ::pread(response.file.get(), response.body.data() + got, response.body.size() - got,
                                      static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
          }
          if (got == response.body.size()) response.file.reset();
          else response.body.clear(); // the file changed: it goes as it is now, in pieces
        }
      } catch (...) {
        using Fault = http_server::InternalFault;
        response = GatewayResponse{};
        response.status = Fault::status;
        response.headers = {{"Content-Type", std::string(Fault::content_type)},
                            {"Cache-Control", std::string(Fault::cache_control)}};
        response.body = Fault::body;
      }
      asio::post(self->door_.socket().get_executor(), [self, response = std::move(response)]() mutable {
        self->response_ = std::move(response);
        self->write_head();
      });
    });
  }

  void write_head() {
    if (response_.file.get() < 0) {
      // Head and body in one write.
      auto whole = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(response_.status), version_);
      for (const auto& [name, value] : response_.headers) whole->set(name, value);
      whole->body() = std::move(response_.body);
      whole->content_length(whole->body().size());
      whole->keep_alive(keep_alive_);
      door_.write_message(shared_from_this(), whole, [this](bool written) { finished(written); });
      return;
    }
    auto head = std::make_shared<http::response<http::empty_body>>(static_cast<http::status>(response_.status), version_);
    for (const auto& [name, value] : response_.headers) head->set(name, value);
    head->content_length(response_.file_size);
    head->keep_alive(keep_alive_);
    door_.write_message(shared_from_this(), head, [this](bool written) {
      if (!written) return close();
      send_file(0);
    });
  }

  // The file from the descriptor opened when the request was checked, handed to the socket by the kernel
  // (no copy, no buffer of ours): as much as the socket takes, on the readers' pool (a cold file may wait
  // for the disk), then a wait on the io thread until the client has taken some.
  void send_file(std::uint64_t offset) {
    if (offset >= response_.file_size) return finished(true);
    asio::post(server_.readers, [self = shared_from_this(), offset] {
      off_t at = static_cast<off_t>(offset);
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kFilePiece, self->response_.file_size - offset));
      ssize_t n = 0;
      do n = ::sendfile(self->door_.socket().native_handle(), self->response_.file.get(), &at, want);
      while (n < 0 && errno == EINTR);
      const int error = n < 0 ? errno : 0;
      asio::post(self->door_.socket().get_executor(), [self, offset, n, error] {
        if (n > 0) return self->send_file(offset + static_cast<std::uint64_t>(n));
        if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) return self->wait_writable(offset);
        self->close(); // the file shrank or the client is gone: the answer cannot be completed
      });
    });
  }

  // The client must take some of what waits in the socket within the write time, else it is let go.
  void wait_writable(std::uint64_t offset) {
    door_.deadline().arm(door_.limits().write_time, [self = shared_from_this()] { self->close(); });
    door_.socket().async_wait(tcp::socket::wait_write, [self = shared_from_this(), offset](beast::error_code ec) {
      if (self->closed_) return;
      self->door_.deadline().disarm();
      if (ec) return self->close();
      self->send_file(offset);
    });
  }

  void finished(bool written) {
    response_ = GatewayResponse{};
    if (!written) return close();
    if (!keep_alive_) {
      closed_ = true;
      ticket_.leave();
      return door_.end_gracefully(shared_from_this());
    }
    wait_request();
  }

  void close() {
    if (closed_ && !door_.is_open()) return;
    closed_ = true;
    door_.close();
    ticket_.leave();
  }

  Server& server_;
  http_server::HttpConduit door_;
  http_server::ConnectionTable<Connection>::Ticket ticket_;
  std::string peer_;
  GatewayResponse response_;
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool closed_ = false;
};

// Each connection goes to the next shard in turn; the accepting runs on the first shard's thread.
void accept_on(Server& server, http_server::AcceptLoop& listener) {
  auto chosen = std::make_shared<Shard*>(nullptr);
  http_server::AcceptRules rules;
  rules.socket_home = [&server, chosen]() -> asio::io_context& {
    *chosen = server.shards[server.next_shard++ % server.shards.size()].get();
    return (*chosen)->io;
  };
  rules.on_error = [&server](const beast::error_code& ec) -> std::optional<std::chrono::milliseconds> {
    // Out of descriptors, or a connection gone before it was taken: a moment's pause, idle clients let go,
    // and on.
    const bool no_descriptors = ec == asio::error::no_descriptors || ec.value() == ENFILE;
    if (no_descriptors)
      for (auto& each : server.shards) asio::post(each->io, [&target = *each] { target.connections.drop_oldest_waiting(); });
    if (no_descriptors || ec == asio::error::connection_aborted || ec == asio::error::interrupted)
      return std::chrono::milliseconds(ec == asio::error::connection_aborted ? 0 : 100);
    for (auto& each : server.shards) each->io.stop(); // the listener failed: no further requests
    return std::nullopt;
  };
  listener.start(std::move(rules), [&server, chosen](tcp::socket socket) {
    Shard& shard = **chosen;
    asio::post(shard.io, [&server, &shard, socket = std::move(socket)]() mutable {
      auto c = std::make_shared<Connection>(server, std::move(socket));
      if (auto ticket = shard.connections.admit(c, c->peer())) c->start(std::move(*ticket));
    });
  });
}

// The address text resolved as the server will: a literal address, "[v6]:port", or a host name.
Result<std::vector<tcp::endpoint>> resolve(const std::string& bind, std::uint16_t port, const std::string& text) {
  std::string host = bind;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  beast::error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  if (!ec) return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};
  asio::io_context io;
  tcp::resolver resolver(io);
  const auto results = resolver.resolve(host, std::to_string(port), ec);
  if (ec) return fail(system_error_text(ec));
  std::vector<tcp::endpoint> out;
  for (const auto& r : results) out.push_back(r.endpoint());
  if (out.empty()) return fail("Dirección inválida: " + text);
  return out;
}

} // namespace

Status serve_gateway(GatewaySettings settings, const ServeOptions& options) {
  std::error_code made;
  make_private_directories(settings.data_dir, made);
  if (made) return fail(Error::from_errno(made.value()));
  auto shared = std::make_shared<const GatewaySettings>(std::move(settings));
  const std::string text = fmt::format("{}:{}", shared->bind, shared->port);
  const auto endpoints = TRY(resolve(shared->bind, shared->port, text));

  Server server;
  server.settings = shared;
  server.limits = options.limits;
  const std::size_t bound = connection_bound();
  const std::size_t count = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxShards);
  for (std::size_t i = 0; i < count; ++i)
    server.shards.push_back(std::make_unique<Shard>(std::max<std::size_t>(1, bound / count)));
  auto listener = std::make_shared<http_server::AcceptLoop>(server.shards.front()->io);
  beast::error_code ec;
  for (const auto& ep : endpoints)
    if (!(ec = listener->open(ep))) break;
  if (ec || !listener->is_open())
    return fail(fmt::format("No se pudo iniciar gateway en {}: {}", text, Error::from_errno(ec ? ec.value() : EINVAL).message()));
  if (options.on_listening) options.on_listening(listener->port());

  // Every shard runs until the listener fails; the first one on this thread, where the accepting is.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> busy;
  std::vector<std::jthread> threads;
  for (std::size_t i = 1; i < server.shards.size(); ++i) {
    busy.push_back(asio::make_work_guard(server.shards[i]->io));
    auto thread = spawn_in_class("vornix-gw-io", [&io = server.shards[i]->io](std::stop_token) { io.run(); });
    if (!thread) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "vornix-gw-io");
    threads.push_back(std::move(*thread));
  }
  accept_on(server, *listener);
  const std::stop_callback stopping(options.stop, [&server, listener] {
    asio::post(server.shards.front()->io, [&server, listener] {
      listener->close();
      for (auto& each : server.shards) each->io.stop();
    });
  });
  server.shards.front()->io.run();
  busy.clear();
  for (auto& t : threads) t.join();
  // What is still open ends with the server, once no pool works on a socket.
  server.handlers.join();
  server.readers.join();
  server.admin.join();
  for (auto& shard : server.shards) shard->connections.drop_all();
  return {};
}

int gateway_main(std::ostream& err) {
  auto settings = read_gateway_settings(process_environment(), default_gateway_data_dir);
  Status result = settings ? Status{} : Status(std::unexpected(settings.error()));
  if (settings) {
    err << gateway_banner(*settings) << std::flush;
    result = serve_gateway(std::move(*settings));
  }
  if (result) return 0;
  err << "vornix-gateway: " << result.error().to_string() << "\n";
  return 1;
}

} // namespace vornix::gateway
