#pragma once

// The Asio side of the servers' door: a listener and its accept loop, a connection's deadline, a request
// parser within its caps and what a failed read means. Heavy (Asio, Beast): for the servers' sources only,
// never a module's public header.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "vornix/http_server/answers.hpp"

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

struct RequestCaps {
  std::size_t head_bytes = 8 * 1024;
  std::uint64_t body_bytes = 64 * 1024;
};

template <class Body>
void limit_parser(beast::http::request_parser<Body>& parser, const RequestCaps& caps) {
  parser.header_limit(static_cast<std::uint32_t>(caps.head_bytes));
  parser.body_limit(caps.body_bytes);
  parser.eager(true);
}

// What a failed read of a request means; `timed_out`: the connection's deadline cut it.
[[nodiscard]] ReadFault read_fault(const beast::error_code& ec, bool timed_out = false);

} // namespace vornix::http_server
