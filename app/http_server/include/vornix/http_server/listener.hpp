#pragma once

// The Asio side of the servers' door: a listener and its accept loop, a connection's deadline, and one
// connection's HTTP/1.1 (HttpConduit): the request read within its limits, the answers written, every fault
// answered alike. Heavy (Asio, Beast): for the servers' sources only, never a module's public header.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "vornix/http_server/answers.hpp"
#include "vornix/http_server/limits.hpp"

namespace vornix::http_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// Open (close-on-exec, non-blocking), bound (reusing the address) and listening, or the error; a failed
// acceptor is left closed.
[[nodiscard]] beast::error_code open_listener(tcp::acceptor& acceptor, const tcp::endpoint& where,
                                              int backlog = asio::socket_base::max_listen_connections);

struct AcceptRules {
  // The context the next connection's socket lives in; the acceptor's own when empty.
  std::function<asio::io_context&()> socket_home;
  // True: newcomers stay in the backlog for now; asked again after `pause`.
  std::function<bool()> hold;
  // A failed accept (out of descriptors and the like): the pause before the next, or nothing to stop
  // accepting. Empty: `pause`.
  std::function<std::optional<std::chrono::milliseconds>(const beast::error_code&)> on_error;
  std::chrono::milliseconds pause{100};
};

// One listening socket taking connections until closed. Lives on its context's thread.
class AcceptLoop : public std::enable_shared_from_this<AcceptLoop> {
public:
  explicit AcceptLoop(asio::io_context& io) : io_(io), acceptor_(io), retry_(io) {}

  [[nodiscard]] beast::error_code open(const tcp::endpoint& where, int backlog = asio::socket_base::max_listen_connections) {
    protocol_ = where.protocol();
    return open_listener(acceptor_, where, backlog);
  }
  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] bool is_open() const { return acceptor_.is_open(); }

  // Each accepted socket (close-on-exec) goes to `on_socket`, on the acceptor's thread.
  void start(AcceptRules rules, std::function<void(tcp::socket)> on_socket);
  // On the acceptor's thread; what is in the backlog stays unanswered.
  void close();

private:
  void next();
  void later(std::chrono::milliseconds pause);

  asio::io_context& io_;
  tcp protocol_ = tcp::v4();
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  AcceptRules rules_;
  std::function<void(tcp::socket)> on_socket_;
};

// The limit of a connection's read or write under way: a newer arming outdates an older, `disarm` every one.
// Lives on the connection's thread; `on_expiry` holds what keeps the deadline alive.
class Deadline {
public:
  explicit Deadline(const asio::any_io_executor& ex) : timer_(ex) {}
  void arm(std::chrono::milliseconds limit, std::function<void()> on_expiry);
  void disarm();

private:
  asio::steady_timer timer_;
  std::uint64_t generation_ = 0;
};

// What a failed read of a request means; `timed_out`: the connection's deadline cut it.
[[nodiscard]] ReadFault read_fault(const beast::error_code& ec, bool timed_out = false);

using RequestParser = beast::http::request_parser<beast::http::string_body>;

// One connection's HTTP/1.1, the same for every server: the next request read within its limits (the idle
// wait for its first byte, then the whole of it within the request time), the answers written piece by
// piece within the write time, and the faults answered alike (408, 431, 413, 400 as `fault_answer` writes
// them; an idle connection, a peer that left or reset, ends without a word). A refusal or a last answer
// is followed by a lingering close: the peer reads the answer before the connection ends.
//
// Lives on its socket's executor; every call there. Each call takes `keep`, what keeps the owner (and so
// this conduit) alive until its handler has run.
class HttpConduit {
public:
  using Keep = std::shared_ptr<void>;
  // `none`: the request (or its head) is in `parser()`. Otherwise the fault was answered or the peer is
  // gone, and the connection is ending: the owner only lets go.
  using ReadDone = std::function<void(ReadFault)>;
  using WriteDone = std::function<void(bool written)>;

  HttpConduit(tcp::socket socket, RequestLimits limits);

  // The next request, head and body.
  void read_request(Keep keep, ReadDone done);
  // The next request's head; its body (if any) with `read_body`, within what is left of the request time.
  void read_head(Keep keep, ReadDone done);
  void read_body(Keep keep, ReadDone done);
  [[nodiscard]] RequestParser& parser() { return *parser_; }

  // Writes `bytes`; on failure or past the write time the connection ends and `done(false)`.
  void write(Keep keep, std::string bytes, WriteDone done);
  template <class Body>
  void write_message(Keep keep, std::shared_ptr<beast::http::response<Body>> res, WriteDone done);
  // The last answer: written, then the lingering close.
  void finish(Keep keep, std::string bytes);
  // The fault's answer and the lingering close; a peer that is gone is let go at once.
  void refuse(Keep keep, ReadFault fault);
  // No more from this side: what the peer still sends is dropped for the linger time, then the end.
  void end_gracefully(Keep keep);
  // The end, at once (making room, a stop).
  void close();
  [[nodiscard]] bool is_open() const { return socket_.is_open(); }

  [[nodiscard]] tcp::socket& socket() { return socket_; }
  [[nodiscard]] beast::flat_buffer& buffer() { return buffer_; }
  [[nodiscard]] Deadline& deadline() { return deadline_; }
  [[nodiscard]] const RequestLimits& limits() const { return limits_; }
  // The socket, for a protocol that takes it over (a WebSocket); nothing more is read or written here.
  [[nodiscard]] tcp::socket release();

private:
  void begin(Keep keep, ReadDone done, bool whole);
  void after_first_byte(Keep keep, ReadDone done, bool whole);
  void arm_request_deadline(const Keep& keep);
  void on_read(const Keep& keep, const ReadDone& done, const beast::error_code& ec);
  template <class Body>
  void write_next(Keep keep, std::shared_ptr<beast::http::response<Body>> res,
                  std::shared_ptr<beast::http::response_serializer<Body>> sr, WriteDone done);
  void drain(Keep keep);

  tcp::socket socket_;
  RequestLimits limits_;
  Deadline deadline_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::chrono::steady_clock::time_point request_started_;
  std::string out_;
  std::unique_ptr<char[]> drained_;
  bool timed_out_ = false;
};

template <class Body>
void HttpConduit::write_message(Keep keep, std::shared_ptr<beast::http::response<Body>> res, WriteDone done) {
  auto sr = std::make_shared<beast::http::response_serializer<Body>>(*res);
  write_next(std::move(keep), std::move(res), std::move(sr), std::move(done));
}

template <class Body>
void HttpConduit::write_next(Keep keep, std::shared_ptr<beast::http::response<Body>> res,
                             std::shared_ptr<beast::http::response_serializer<Body>> sr, WriteDone done) {
  deadline_.arm(limits_.write_time, [this, keep] { close(); });
  beast::http::async_write_some(socket_, *sr,
                                [this, keep, res, sr, done = std::move(done)](beast::error_code ec, std::size_t) mutable {
                                  deadline_.disarm();
                                  if (ec) {
                                    close();
                                    return done(false);
                                  }
                                  if (!sr->is_done()) return write_next(keep, res, sr, std::move(done));
                                  done(true);
                                });
}

} // namespace vornix::http_server
