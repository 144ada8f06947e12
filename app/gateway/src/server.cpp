// The gateway's HTTP server on Boost.Beast: one thread per connection, each with its own small event
// loop so that every wait has a deadline.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <semaphore>
#include <thread>

#include "vornix/gateway/gateway.hpp"

namespace vornix::gateway {
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
constexpr auto kHeaderTime = std::chrono::seconds(10);
constexpr auto kIdleTime = std::chrono::seconds(30);
constexpr std::size_t kFileChunk = 256 * 1024;

// Requests handled at once; a connection that waits for its turn holds its socket, nothing more.
std::counting_semaphore<128> g_request_slots{128};
// Connections with a thread of their own; the accept loop waits when they are all taken.
std::counting_semaphore<1024> g_connection_slots{1024};

class Connection : public std::enable_shared_from_this<Connection> {
public:
  Connection(asio::io_context& io, tcp::socket socket, std::shared_ptr<const GatewaySettings> settings)
      : stream_(io), settings_(std::move(settings)) {
    beast::error_code ec;
    const auto protocol = socket.local_endpoint(ec).protocol();
    stream_.socket().assign(protocol, socket.release(ec), ec);
    // The head and the body go out as separate writes: without this the second waits for an ACK.
    stream_.socket().set_option(tcp::no_delay(true), ec);
    peer_ = stream_.socket().remote_endpoint(ec).address().to_string();
  }

  // Waits up to the idle time for the first byte of a request, then up to the header time for the rest.
  void wait_request() {
    if (buffer_.size() > 0) return read_header();
    stream_.expires_after(kIdleTime);
    stream_.async_read_some(buffer_.prepare(kMaxHeaderBytes), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec || n == 0) return self->close();
      self->buffer_.commit(n);
      self->read_header();
    });
  }

private:
  void read_header() {
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max()); // never read; a declared length is no error
    stream_.expires_after(kHeaderTime);
    http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close(); // too long, too slow or not HTTP: the connection ends
      self->on_request();
    });
  }

  void on_request() {
    const auto& head = parser_->get();
    GatewayRequest req{.method = std::string(head.method_string()), .target = std::string(head.target()), .peer = peer_};
    for (const auto& field : head) req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    // The body is never read: after one the connection cannot be reused.
    keep_alive_ = head.keep_alive() && !parser_->chunked() && parser_->content_length().value_or(0) == 0;
    version_ = head.version();
    g_request_slots.acquire();
    holding_slot_ = true;
    try {
      response_ = handle_gateway_request(req, *settings_);
    } catch (...) {
      response_ = GatewayResponse{};
      response_.status = 500;
      response_.headers = {{"Content-Type", "text/html; charset=utf-8"}};
      response_.body = "<h1>Internal Server Error</h1><p>An internal error has occurred on the server.</p>";
    }
    write_head();
  }

  void write_head() {
    head_ = std::make_unique<http::response<http::empty_body>>(static_cast<http::status>(response_.status), version_);
    for (const auto& [name, value] : response_.headers) head_->set(name, value);
    head_->content_length(response_.file.get() >= 0 ? response_.file_size : response_.body.size());
    head_->keep_alive(keep_alive_);
    serializer_ = std::make_unique<http::response_serializer<http::empty_body>>(*head_);
    stream_.expires_after(kIdleTime);
    http::async_write_header(stream_, *serializer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      if (self->response_.file.get() >= 0) return self->write_file(0);
      asio::async_write(self->stream_, asio::buffer(self->response_.body),
                        [self](beast::error_code wec, std::size_t) { self->finished(wec); });
    });
  }

  // The file in pieces from the descriptor opened when the request was checked.
  void write_file(std::uint64_t offset) {
    if (offset >= response_.file_size) return finished({});
    chunk_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kFileChunk, response_.file_size - offset)));
    ssize_t n = 0;
    do n = ::pread(response_.file.get(), chunk_.data(), chunk_.size(), static_cast<off_t>(offset));
    while (n < 0 && errno == EINTR);
    if (n <= 0) return close(); // the file shrank: the answer cannot be completed
    stream_.expires_after(kIdleTime);
    asio::async_write(stream_, asio::buffer(chunk_.data(), static_cast<std::size_t>(n)),
                      [self = shared_from_this(), offset, n](beast::error_code ec, std::size_t) {
                        if (ec) return self->close();
                        self->write_file(offset + static_cast<std::uint64_t>(n));
                      });
  }

  void finished(beast::error_code ec) {
    release_slot();
    response_ = GatewayResponse{};
    if (ec || !keep_alive_) return close();
    wait_request();
  }

  void release_slot() {
    if (holding_slot_) g_request_slots.release();
    holding_slot_ = false;
  }

  void close() {
    release_slot();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  std::shared_ptr<const GatewaySettings> settings_;
  std::string peer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  GatewayResponse response_;
  std::unique_ptr<http::response<http::empty_body>> head_;
  std::unique_ptr<http::response_serializer<http::empty_body>> serializer_;
  std::vector<char> chunk_;
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool holding_slot_ = false;
};

void run_connection(tcp::socket socket, std::shared_ptr<const GatewaySettings> settings) {
  {
    asio::io_context io;
    auto c = std::make_shared<Connection>(io, std::move(socket), std::move(settings));
    c->wait_request();
    c.reset();
    io.run();
  }
  g_connection_slots.release();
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
  if (ec) return fail(ec.message());
  std::vector<tcp::endpoint> out;
  for (const auto& r : results) out.push_back(r.endpoint());
  if (out.empty()) return fail("Dirección inválida: " + text);
  return out;
}

} // namespace

Status serve_gateway(GatewaySettings settings, const ServeOptions& options) {
  std::error_code made;
  fs::create_directories(settings.data_dir, made);
  if (made) return fail(Error::from_errno(made.value()));
  auto shared = std::make_shared<const GatewaySettings>(std::move(settings));
  const std::string text = fmt::format("{}:{}", shared->bind, shared->port);
  const auto endpoints = TRY(resolve(shared->bind, shared->port, text));

  asio::io_context io;
  tcp::acceptor acceptor(io);
  beast::error_code ec;
  for (const auto& ep : endpoints) {
    ec = {};
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) break;
    beast::error_code ignored;
    acceptor.close(ignored);
  }
  if (ec || !acceptor.is_open())
    return fail(fmt::format("No se pudo iniciar gateway en {}: {}", text, Error::from_errno(ec ? ec.value() : EINVAL).message()));
  if (options.on_listening) options.on_listening(acceptor.local_endpoint().port());

  for (;;) {
    g_connection_slots.acquire();
    tcp::socket socket(io);
    acceptor.accept(socket, ec);
    if (ec) {
      g_connection_slots.release();
      // Out of descriptors or a connection gone before it was taken: wait a moment and go on.
      if (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors || ec.value() == ENFILE ||
          ec == asio::error::interrupted) {
        if (ec != asio::error::interrupted && ec != asio::error::connection_aborted)
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      return {}; // the listener failed: no further requests
    }
    try {
      std::thread(run_connection, std::move(socket), shared).detach();
    } catch (const std::system_error&) {
      g_connection_slots.release(); // no thread: the connection is dropped
    }
  }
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
