/*
 * Takes connections from a listening socket and carries each one's HTTP/1.1 exchange. `AcceptLoop`
 * waits, accepts and hands the socket on, one at a time, while `HttpConduit` goes from the first
 * byte to the parsed request, the answer and the close. A conduit's steps share one `Deadline`,
 * one parser and one output string, so its reads and writes must follow one another, not overlap.
 * Pending handlers hold `self` or `keep`, which is what keeps the objects alive between steps.
 */
#include "vornix/http_server/listener.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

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
  // Until `assign` succeeds the descriptor is still ours to close; from then on the acceptor owns
  // it and the close at the end covers it.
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
  // After opening on port 0 this is how the port the system picked is learned; 0 means there is no
  // bound socket to ask.
  beast::error_code ec;
  const auto where = acceptor_.local_endpoint(ec);
  return ec ? 0 : where.port();
}

// Call it after a successful `open`: with the acceptor closed, `next` returns at once and nothing
// starts the loop later.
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
    // A timer that had already expired when `close` cancelled it still arrives without an error,
    // hence the second check.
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
      // The connection went away between the wait and the accept, or a signal cut in: no failure
      // to report, so the wait starts again without a pause.
      if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return self->next();
      if (fd < 0) ec = last_error();
    }
    if (ec) {
      // Out of descriptors, the connection stays in the backlog and the socket stays ready, so
      // retrying without a pause would spin. An empty answer from `on_error` ends the loop but
      // leaves the acceptor open.
      const auto pause = self->rules_.on_error ? self->rules_.on_error(ec) : std::optional(self->rules_.pause);
      if (pause) self->later(*pause);
      return;
    }
    tcp::socket socket(self->rules_.socket_home ? self->rules_.socket_home() : self->io_);
    beast::error_code assigned;
    // `protocol_` is what `open` recorded, so the socket is given the listener's own address
    // family.
    socket.assign(self->protocol_, fd, assigned);
    if (assigned) {
      ::close(fd);
    } else {
      self->on_socket_(std::move(socket));
    }
    self->next();
  });
}

// Cancelling cannot recall a handler already queued as expired. The generation does: if arming
// number 3 expires just as number 4 is made, its handler sees 3 against 4 and does nothing.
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
  // Comparing categories picks out Beast's own HTTP errors, which mean bytes that do not parse.
  // The two excluded ones mean the peer closed, between requests or in the middle of one, so they
  // fall through to `gone`.
  if (ec.category() == beast::error_code(http::error::end_of_stream).category() && ec != http::error::end_of_stream &&
      ec != http::error::partial_message)
    return ReadFault::malformed;
  return ReadFault::gone;
}

// ---- one connection's HTTP ----------------------------------------------------------------------

namespace {
// The first read of a request is small, as Beast's own reads start: an idle connection holds little.
constexpr std::size_t kFirstRead = 1536;
constexpr std::size_t kDrainPiece = 16 * 1024;
} // namespace

// The executor comes from the member, since the parameter has been moved from by then; this relies
// on `socket_` being declared before `deadline_`.
HttpConduit::HttpConduit(tcp::socket socket, RequestLimits limits)
    : socket_(std::move(socket)), limits_(limits), deadline_(socket_.get_executor()) {}

void HttpConduit::read_request(Keep keep, ReadDone done) { begin(std::move(keep), std::move(done), true); }

void HttpConduit::read_head(Keep keep, ReadDone done) { begin(std::move(keep), std::move(done), false); }

void HttpConduit::begin(Keep keep, ReadDone done, bool whole) {
  // A Beast parser serves a single message, so each request gets a new one, with its limits set
  // before any byte reaches it.
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(limits_.head_bytes));
  parser_->body_limit(limits_.body_bytes);
  parser_->eager(true);
  timed_out_ = false;
  // What a kept connection already holds of the next request is its first byte.
  if (buffer_.size() > 0) return after_first_byte(std::move(keep), std::move(done), whole);
  // Expiry only cancels the read; its handler then does the closing. `timed_out_` stays false, as
  // an idle connection gets no 408.
  deadline_.arm(limits_.idle_time, [this, keep] {
    beast::error_code ignored;
    socket_.cancel(ignored);
  });
  socket_.async_read_some(buffer_.prepare(kFirstRead),
                          [this, keep, done = std::move(done), whole](beast::error_code ec, std::size_t n) mutable {
                            deadline_.disarm();
                            if (ec || n == 0) {
                              // Idle past its time, closed before asking anything, or reset: nobody waits for an answer.
                              close();
                              return done(ReadFault::gone);
                            }
                            buffer_.commit(n);
                            after_first_byte(std::move(keep), std::move(done), whole);
                          });
}

// Counts from the first byte, not from this call: with 10 s allowed and the body asked for 4 s in,
// 6 s are left. Time already overspent becomes 0, which expires at once. The socket is cancelled
// rather than closed because the 408 still has to go out on it, and `timed_out_` tells `on_read`
// why the read was aborted.
void HttpConduit::arm_request_deadline(const Keep& keep) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limits_.request_time -
                                                                          (std::chrono::steady_clock::now() - request_started_));
  deadline_.arm(std::max(left, std::chrono::milliseconds(0)), [this, keep] {
    timed_out_ = true;
    beast::error_code ignored;
    socket_.cancel(ignored);
  });
}

void HttpConduit::after_first_byte(Keep keep, ReadDone done, bool whole) {
  request_started_ = std::chrono::steady_clock::now();
  arm_request_deadline(keep);
  auto handler = [this, keep, done = std::move(done)](beast::error_code ec, std::size_t) {
    deadline_.disarm();
    on_read(keep, done, ec);
  };
  if (whole) {
    beast::http::async_read(socket_, buffer_, *parser_, std::move(handler));
  } else {
    beast::http::async_read_header(socket_, buffer_, *parser_, std::move(handler));
  }
}

void HttpConduit::read_body(Keep keep, ReadDone done) {
  // With no body, or one that is already complete, `done` runs inside this call, before it
  // returns.
  if (parser_->is_done()) return done(ReadFault::none);
  arm_request_deadline(keep);
  beast::http::async_read(socket_, buffer_, *parser_, [this, keep, done = std::move(done)](beast::error_code ec, std::size_t) {
    deadline_.disarm();
    on_read(keep, done, ec);
  });
}

void HttpConduit::on_read(const Keep& keep, const ReadDone& done, const beast::error_code& ec) {
  if (!ec) return done(ReadFault::none);
  const ReadFault fault = read_fault(ec, timed_out_);
  // The refusal is only started here, so `done` may run while it is still going out; `keep` holds
  // the conduit until it ends.
  refuse(keep, fault);
  done(fault);
}

void HttpConduit::write(Keep keep, std::string bytes, WriteDone done) {
  // The write only refers to these bytes, so they live in the member until it completes; a second
  // `write` before then would pull them away. One write time covers the whole string, unlike
  // `write_message`, which renews it for each piece.
  out_ = std::move(bytes);
  deadline_.arm(limits_.write_time, [this, keep] { close(); });
  asio::async_write(socket_, asio::buffer(out_), [this, keep, done = std::move(done)](beast::error_code ec, std::size_t) {
    deadline_.disarm();
    if (ec) close();
    if (done) done(!ec);
  });
}

void HttpConduit::finish(Keep keep, std::string bytes) {
  write(keep, std::move(bytes), [this, keep](bool written) {
    if (written) end_gracefully(keep);
  });
}

void HttpConduit::refuse(Keep keep, ReadFault fault) {
  auto answer = fault_answer(fault);
  if (!answer) return close();
  finish(std::move(keep), std::move(*answer));
}

void HttpConduit::end_gracefully(Keep keep) {
  if (!socket_.is_open()) return;
  beast::error_code ignored;
  // Only the sending half closes: the peer sees the end of the answer while its own bytes can
  // still be read.
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  // Armed once for the whole drain, so a peer that keeps sending does not prolong it.
  deadline_.arm(limits_.linger_time, [this, keep] { close(); });
  drained_ = std::make_unique<char[]>(kDrainPiece);
  drain(std::move(keep));
}

void HttpConduit::drain(Keep keep) {
  socket_.async_read_some(asio::buffer(drained_.get(), kDrainPiece), [this, keep](beast::error_code ec, std::size_t) {
    if (ec) return close(); // the peer closed too (or the linger ran out)
    drain(keep);
  });
}

// May be called repeatedly: closing aborts a pending read or write, whose handler often calls this
// again and finds the socket closed.
void HttpConduit::close() {
  deadline_.disarm();
  if (!socket_.is_open()) return;
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

// Whatever is needed from `parser()` must be taken out first, as its request is destroyed here.
// The deadline goes before the socket does, so no old limit acts on the connection under its new
// owner.
tcp::socket HttpConduit::release() {
  deadline_.disarm();
  // The new owner reads on its own: what this side held for the head goes now, not with the connection.
  buffer_.clear();
  buffer_.shrink_to_fit();
  parser_.reset();
  return std::move(socket_);
}

} // namespace vornix::http_server
