#include "vornix/http_server/listener.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

namespace vornix::http_server {

namespace {

beast::error_code last_error() { return {errno, boost::system::system_category()}; }

} // namespace

beast::error_code open_listener(tcp::acceptor& acceptor, const tcp::endpoint& where, int backlog) {
  beast::error_code ec;
  // Close-on-exec from birth: a program started later (the web view's processes, a helper) never holds the
  // door open. Non-blocking: the accept loop takes connections with accept4 once the socket is ready.
  const int fd = ::socket(where.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, where.protocol().protocol());
  if (fd < 0) return last_error();
  acceptor.assign(where.protocol(), fd, ec);
  if (ec) ::close(fd);
  if (!ec) acceptor.native_non_blocking(true, ec);
  // A restart must not wait for the last run's closed connections to leave TIME_WAIT.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(where, ec);
  if (!ec) acceptor.listen(backlog, ec);
  if (ec) {
    beast::error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

std::uint16_t AcceptLoop::port() const {
  beast::error_code ec;
  const auto where = acceptor_.local_endpoint(ec);
  return ec ? 0 : where.port();
}

void AcceptLoop::start(AcceptRules rules, std::function<void(tcp::socket)> on_socket) {
  rules_ = std::move(rules);
  on_socket_ = std::move(on_socket);
  next();
}

void AcceptLoop::close() {
  beast::error_code ignored;
  acceptor_.close(ignored);
  retry_.cancel();
}

void AcceptLoop::later(std::chrono::milliseconds pause) {
  retry_.expires_after(pause);
  retry_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec && self->acceptor_.is_open()) self->next();
  });
}

void AcceptLoop::next() {
  if (!acceptor_.is_open()) return;
  if (rules_.hold && rules_.hold()) return later(rules_.pause);
  // Asio's own accept leaves the new socket inheritable; accept4 makes it close-on-exec at once.
  acceptor_.async_wait(tcp::acceptor::wait_read, [self = shared_from_this()](beast::error_code ec) {
    if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) return;
    int fd = -1;
    if (!ec) {
      fd = ::accept4(self->acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return self->next();
      if (fd < 0) ec = last_error();
    }
    if (ec) {
      const auto pause = self->rules_.on_error ? self->rules_.on_error(ec) : std::optional(self->rules_.pause);
      if (pause) self->later(*pause);
      return;
    }
    tcp::socket socket(self->rules_.socket_home ? self->rules_.socket_home() : self->io_);
    beast::error_code assigned;
    socket.assign(self->protocol_, fd, assigned);
    if (assigned) {
      ::close(fd);
    } else {
      self->on_socket_(std::move(socket));
    }
    self->next();
  });
}

void Deadline::arm(std::chrono::milliseconds limit, std::function<void()> on_expiry) {
  const auto generation = ++generation_;
  timer_.expires_after(limit);
  timer_.async_wait([this, generation, on_expiry = std::move(on_expiry)](beast::error_code ec) {
    if (!ec && generation == generation_) on_expiry();
  });
}

void Deadline::disarm() {
  ++generation_;
  timer_.cancel();
}

ReadFault read_fault(const beast::error_code& ec, bool timed_out) {
  namespace http = beast::http;
  if (!ec) return ReadFault::none;
  if (ec == http::error::header_limit) return ReadFault::head_too_large;
  if (ec == http::error::body_limit) return ReadFault::body_too_large;
  if (timed_out || ec == beast::error::timeout) return ReadFault::timed_out;
  if (ec.category() == beast::error_code(http::error::end_of_stream).category() && ec != http::error::end_of_stream &&
      ec != http::error::partial_message)
    return ReadFault::malformed;
  return ReadFault::gone;
}

} // namespace vornix::http_server
