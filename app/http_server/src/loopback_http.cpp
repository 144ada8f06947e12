#include "vornix/http_server/loopback_http.hpp"

#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "vornix/base/thread.hpp"
#include "vornix/logging/log.hpp"

namespace vornix::http_server {
namespace {

// A 404 or a 304, for example, ends the connection even when the client asked to keep it.
bool keeps_connection(http::status status) {
  return status == http::status::ok || status == http::status::no_content || status == http::status::partial_content;
}

} // namespace

// What a door's sessions share; outlives every one of them.
struct HttpSession::Shared {
  HttpRules rules;
  HttpHandler handler;
  ConnectionTable<HttpSession> table;
  std::string what;
  // Set when the table is first seen to have been full, so the log tells it once per door and not
  // once per connection.
  bool told_full = false; // on the io thread
  // `table` takes its caps from the member `rules`, not from `r`, which has been moved from by
  // then; `rules` must stay declared before `table`.
  Shared(HttpRules r, std::string_view door) : rules(std::move(r)), table(rules.caps), what(door) {}
};

// ---- one connection ---------------------------------------------------------------------------

HttpSession::HttpSession(tcp::socket socket, std::shared_ptr<Shared> shared)
    : shared_(std::move(shared)), conduit_(std::move(socket), shared_->rules.request) {}

HttpSession::~HttpSession() = default;

// The handler runs only when the read ended without a fault, and it receives the request by
// itself, taken out of the parser.
void HttpSession::read() {
  conduit_.read_request(shared_from_this(), [this](ReadFault fault) {
    if (fault == ReadFault::none) shared_->handler(shared_from_this(), conduit_.parser().release());
  });
}

template <class Body>
void HttpSession::write(std::shared_ptr<http::response<Body>> res) {
  // This can only turn keep-alive off: a handler that asked for close keeps its close.
  if (!keeps_connection(res->result()) || !shared_->rules.keep_alive) res->keep_alive(false);
  // The callback holds `res` too, so the message lives until it is written and can still be asked
  // about keep-alive.
  conduit_.write_message(shared_from_this(), res, [this, res](bool written) {
    if (!written) return;
    if (!res->keep_alive()) return conduit_.end_gracefully(shared_from_this());
    read();
  });
}

// A handler may answer later and from another thread: dispatch runs write() at once if already on
// the connection's executor and queues it there otherwise, and `self` keeps the session alive
// meanwhile.
void HttpSession::respond(HttpResponse response) {
  asio::dispatch(conduit_.socket().get_executor(),
                 [self = shared_from_this(), res = std::make_shared<HttpResponse>(std::move(response))] { self->write(res); });
}

void HttpSession::respond(http::response<http::file_body> response) {
  asio::dispatch(conduit_.socket().get_executor(),
                 [self = shared_from_this(), res = std::make_shared<http::response<http::file_body>>(std::move(response))] {
                   self->write(res);
                 });
}

// Gives up the session's place in the table first, then hands the socket to the caller, who owns
// it from here on.
tcp::socket HttpSession::release_socket() {
  ticket_.leave();
  return conduit_.release();
}

// A waiting session may be dropped to make room for a newcomer; after this call the session no
// longer counts as waiting.
void HttpSession::admitted() { ticket_.set_waiting(false); }

void HttpSession::drop() {
  asio::dispatch(conduit_.socket().get_executor(), [self = shared_from_this()] { self->conduit_.close(); });
}

// ---- the listener -------------------------------------------------------------------------------

struct LoopbackHttp::Impl {
  std::shared_ptr<asio::io_context> ioc = std::make_shared<asio::io_context>(1);
  std::shared_ptr<AcceptLoop> listener;
  std::shared_ptr<HttpSession::Shared> shared;
  std::jthread io_thread;
  std::uint16_t port = 0;
  // Makes the teardown happen once, whether stop() is called by hand, by the destructor or by
  // both.
  std::once_flag stopped;
};

LoopbackHttp::LoopbackHttp(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LoopbackHttp::~LoopbackHttp() { stop(); }

Result<std::unique_ptr<LoopbackHttp>> LoopbackHttp::listen(std::uint16_t port, std::string_view what, HttpRules rules) {
  auto impl = std::make_unique<Impl>();
  impl->listener = std::make_shared<AcceptLoop>(*impl->ioc);
  impl->shared = std::make_shared<HttpSession::Shared>(std::move(rules), what);
  if (const auto ec = impl->listener->open(tcp::endpoint(asio::ip::address_v4::loopback(), port)))
    return fail(Error(ec.message()).context(fmt::format("abrir {} en 127.0.0.1:{}", what, port)));
  // Read back from the listener because a requested port of 0 lets the system choose one.
  impl->port = impl->listener->port();
  return std::unique_ptr<LoopbackHttp>(new LoopbackHttp(std::move(impl)));
}

Status LoopbackHttp::serve(std::string_view thread_name, HttpHandler handler) {
  // Stored before accepting starts and before the thread exists, so no session can find the
  // handler missing.
  impl_->shared->handler = std::move(handler);
  impl_->listener->start({}, [shared = impl_->shared](tcp::socket socket) {
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored); // small replies go out at once
    std::string peer;
    // A client already gone has no address to give; `peer` stays empty and the connection still
    // goes through admission.
    if (auto remote = socket.remote_endpoint(ignored); !ignored) peer = remote.address().to_string();
    auto session = std::make_shared<HttpSession>(std::move(socket), shared);
    auto ticket = shared->table.admit(session, std::move(peer));
    if (!shared->told_full && shared->table.was_full()) {
      shared->told_full = true;
      log_info("conexiones", fmt::format("{}: llena ({} conexiones como mucho, {} por cliente); las que esperan sin "
                                         "pedir nada dejan su sitio a las nuevas, y sin ellas las nuevas se rechazan",
                                         shared->what, shared->rules.caps.max_open, shared->rules.caps.max_per_peer));
    }
    if (!ticket) return;
    // Must come before read(): the handler may call admitted() or release_socket(), and both use
    // the ticket.
    session->set_ticket(std::move(*ticket));
    session->read();
  });
  auto io_thread = spawn_named(std::string(thread_name), [ioc = impl_->ioc.get()](std::stop_token) {
    // An exception leaves run() without stopping the context, so calling it again goes on with the
    // remaining work; a normal return ends the thread.
    for (;;) {
      try {
        ioc->run();
        return;
      } catch (const std::exception&) {
        // A handler that throws loses its own connection only.
      }
    }
  });
  impl_->io_thread = TRY_CTX(fmt::format("iniciar el hilo {}", thread_name), io_thread);
  return {};
}

std::uint16_t LoopbackHttp::port() const { return impl_->port; }

// Null after stop(); a caller that copies the pointer keeps the context alive beyond it.
const std::shared_ptr<asio::io_context>& LoopbackHttp::io() const { return impl_->ioc; }

// Open connections go on. It blocks until the io thread has closed the listener, so calling it
// from a handler on that thread would wait forever.
void LoopbackHttp::stop_accepting() {
  if (!impl_ || !impl_->ioc || !impl_->io_thread.joinable()) return;
  std::promise<void> closed;
  auto done = closed.get_future();
  asio::post(*impl_->ioc, [listener = impl_->listener, &closed] {
    listener->close();
    closed.set_value();
  });
  done.wait();
}

// `last` runs on the io thread after the listener closes and before the connections are dropped;
// only the first call's `last` is run. The call joins the io thread, so it must not come from that
// thread.
void LoopbackHttp::stop(std::function<void()> last) {
  if (!impl_) return;
  std::call_once(impl_->stopped, [impl = impl_.get(), last = std::move(last)]() mutable {
    // Closed on the io thread, where the connections live, then run() returns.
    asio::post(*impl->ioc, [listener = impl->listener, shared = impl->shared, ioc = impl->ioc.get(), last = std::move(last)] {
      listener->close();
      if (last) last();
      shared->table.drop_all();
      ioc->stop();
    });
    if (impl->io_thread.joinable()) {
      impl->io_thread.join();
    } else {
      impl->ioc->run(); // never served: the close above runs here
    }
    // Dropping the context destroys the handlers it still holds, and with them every connection.
    impl->listener.reset();
    impl->shared.reset();
    impl->ioc.reset();
  });
}

// ---- answers ------------------------------------------------------------------------------------

HttpResponse plain_response(http::status status, unsigned version, std::string_view text) {
  HttpResponse res{status, version};
  res.set(http::field::content_type, kPlainText);
  res.set(http::field::cache_control, "no-store");
  res.body() = std::string(text);
  // Works out Content-Length from the body, so it has to follow the assignment.
  res.prepare_payload();
  return res;
}

// nullopt means the field is absent, while a field present without a value gives an empty view.
// The view points into `req` and must not outlive it.
std::optional<std::string_view> header(const HttpRequest& req, http::field f) {
  auto it = req.find(f);
  if (it == req.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

HttpResponse with_body(HttpResponse res, const HttpRequest& req, std::string body) {
  res.keep_alive(req.keep_alive());
  if (req.method() == http::verb::head) {
    // HEAD announces the length without the bytes: a 10-byte body gives Content-Length: 10 and an
    // empty body.
    res.content_length(body.size());
  } else {
    res.body() = std::move(body);
    res.prepare_payload();
  }
  return res;
}

} // namespace vornix::http_server
