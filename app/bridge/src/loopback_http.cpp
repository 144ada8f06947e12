#include "loopback_http.hpp"

#include <algorithm>
#include <exception>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "vornix/assets/mime.hpp"
#include "vornix/base/thread.hpp"
#include "vornix/commands/page_access.hpp"

namespace vornix::bridge_detail {
namespace fs = std::filesystem;
namespace {

// Applied to the header and to the body separately, so one request may take up to 128 KiB in all.
constexpr std::size_t kMaxRequestBytes = 64 * 1024;
constexpr auto kHttpIdle = std::chrono::seconds(60);

bool keeps_connection(http::status status) {
  return status == http::status::ok || status == http::status::no_content || status == http::status::partial_content;
}

} // namespace

// ---- one connection ---------------------------------------------------------------------------

void HttpSession::read() {
  // A Beast parser takes a single message, so every round needs a new one. buffer_ is kept between
  // rounds because it may already hold the start of the next request.
  parser_.emplace();
  parser_->header_limit(kMaxRequestBytes);
  parser_->body_limit(kMaxRequestBytes);
  stream_.expires_after(kHttpIdle);
  // The captured shared_ptr keeps the session alive while the read is pending. A callback that
  // starts nothing new lets it go, and the socket closes with the last reference.
  http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    // The client closed its side between two requests, which is a normal end; our side is shut
    // down in return.
    if (ec == http::error::end_of_stream) {
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    if (ec) return; // a broken or oversized request just ends the connection
    (*self->handler_)(self, self->parser_->release());
  });
}

template <class Body>
void HttpSession::write(std::shared_ptr<http::response<Body>> res) {
  // Must come before the first piece is written, since the header sent to the client carries this
  // choice.
  if (!keeps_connection(res->result())) res->keep_alive(false);
  // The serializer refers to the response without owning it, so the two shared pointers travel
  // together through write_next() until the last piece is out.
  write_next(res, std::make_shared<http::response_serializer<Body>>(*res));
}

template <class Body>
void HttpSession::write_next(std::shared_ptr<http::response<Body>> res, std::shared_ptr<http::response_serializer<Body>> sr) {
  // Each piece gets the idle time: a long file goes on for as long as its reader keeps reading.
  stream_.expires_after(kHttpIdle);
  // Sends one piece and comes back through write_next() until the serializer is done; the deadline
  // is renewed on each pass.
  http::async_write_some(stream_, *sr, [self = shared_from_this(), res, sr](beast::error_code ec, std::size_t) {
    if (ec) return;
    if (!sr->is_done()) return self->write_next(res, sr);
    if (!res->keep_alive()) {
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    // The next request is read only after the whole answer has gone out, so the answers on a
    // connection keep the order of its requests.
    self->read();
  });
}

void HttpSession::respond(HttpResponse response) { write(std::make_shared<HttpResponse>(std::move(response))); }

void HttpSession::respond(http::response<http::file_body> response) {
  write(std::make_shared<http::response<http::file_body>>(std::move(response)));
}

tcp::socket HttpSession::release_socket() {
  // Lifts the deadline that read() or a write has set, so that the idle limit of HTTP does not
  // follow the connection into its new protocol.
  stream_.expires_never();
  return stream_.release_socket();
}

// ---- the listener -------------------------------------------------------------------------------

namespace {

struct Listener : std::enable_shared_from_this<Listener> {
  explicit Listener(asio::io_context& io) : acceptor(io) {}

  void accept_next() {
    acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
      // An aborted accept or a closed acceptor ends the loop. Other errors, such as a client that
      // gave up early, cost one connection and the loop accepts again.
      if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
      if (!ec) {
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored); // small replies go out at once
        // The temporary pointer is the session's first owner; read() copies it into its callback
        // before it goes away.
        std::make_shared<HttpSession>(std::move(socket), self->handler)->read();
      }
      self->accept_next();
    });
  }

  tcp::acceptor acceptor;
  // Set by serve() before the first accept, then shared read-only by the sessions.
  std::shared_ptr<const HttpHandler> handler;
};

} // namespace

struct LoopbackHttp::Impl {
  // The hint of 1 tells Asio that a single thread runs this context, which is why handlers and
  // sessions need no locks among themselves.
  std::shared_ptr<asio::io_context> ioc = std::make_shared<asio::io_context>(1);
  std::shared_ptr<Listener> listener;
  std::jthread io_thread;
  std::uint16_t port = 0;
  // Lets stop() do its work once; a second caller arriving meanwhile waits until the first has
  // finished.
  std::once_flag stopped;
};

LoopbackHttp::LoopbackHttp(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LoopbackHttp::~LoopbackHttp() { stop(); }

Result<std::unique_ptr<LoopbackHttp>> LoopbackHttp::listen(std::uint16_t port, std::string_view what) {
  auto impl = std::make_unique<Impl>();
  impl->listener = std::make_shared<Listener>(*impl->ioc);
  beast::error_code ec;
  tcp::acceptor& acceptor = impl->listener->acceptor;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  // Each step runs only while ec is clear, so the error reported is that of the first step that
  // failed.
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(Error(ec.message()).context(fmt::format("abrir {} en 127.0.0.1:{}", what, port)));
  // Read back from the socket because a request for port 0 gets its real number only at bind.
  impl->port = acceptor.local_endpoint().port();
  return std::unique_ptr<LoopbackHttp>(new LoopbackHttp(std::move(impl)));
}

Status LoopbackHttp::serve(std::string_view thread_name, HttpHandler handler) {
  // The order matters: sessions copy this pointer when they are accepted, and the accept has to be
  // queued before the thread starts, because run() returns at once when it has no work.
  impl_->listener->handler = std::make_shared<const HttpHandler>(std::move(handler));
  impl_->listener->accept_next();
  // The raw pointer stays valid because stop() joins this thread before it releases the context.
  auto io_thread = spawn_named(std::string(thread_name), [ioc = impl_->ioc.get()](std::stop_token) {
    for (;;) {
      try {
        // An exception leaves run() without stopping the context, so calling it again carries on
        // with the remaining work. A normal return means stopped or out of work.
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

// Holds a null pointer once stop() has finished.
const std::shared_ptr<asio::io_context>& LoopbackHttp::io() const { return impl_->ioc; }

// Joins the io thread, so it must be called from another one. The `last` of a second call is not
// run.
void LoopbackHttp::stop(std::function<void()> last) {
  if (!impl_) return;
  std::call_once(impl_->stopped, [impl = impl_.get(), last = std::move(last)]() mutable {
    // Closed on the io thread, where the connections live, then run() returns.
    asio::post(*impl->ioc, [listener = impl->listener, ioc = impl->ioc.get(), last = std::move(last)] {
      beast::error_code ignored;
      listener->acceptor.close(ignored);
      if (last) last();
      // Needed because open connections keep work pending, and run() would otherwise wait for
      // them.
      ioc->stop();
    });
    if (impl->io_thread.joinable()) {
      impl->io_thread.join();
    } else {
      impl->ioc->run(); // never served: the close above runs here
    }
    // Dropping the context destroys the handlers it still holds, and with them every connection.
    impl->listener.reset();
    impl->ioc.reset();
  });
}

// ---- answers ------------------------------------------------------------------------------------

HttpResponse plain_response(http::status status, unsigned version, std::string_view text) {
  HttpResponse res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.body() = std::string(text);
  res.prepare_payload();
  return res;
}

// The view points into `req` and is valid only as long as it. A header sent with an empty value
// gives an empty view, an absent one gives nullopt.
std::optional<std::string_view> header(const HttpRequest& req, http::field f) {
  auto it = req.find(f);
  if (it == req.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

HttpResponse with_body(HttpResponse res, const HttpRequest& req, std::string body) {
  res.keep_alive(req.keep_alive());
  if (req.method() == http::verb::head) {
    // Set by hand, since prepare_payload() would count the empty body and announce 0.
    res.content_length(body.size());
  } else {
    res.body() = std::move(body);
    res.prepare_payload();
  }
  return res;
}

std::optional<LocalFile> page_file_answer(AppState* state, std::string_view asset_url_path,
                                          std::optional<std::string_view> range) {
  if (state == nullptr) return std::nullopt;
  auto asset = page_asset(*state, asset_url_path);
  if (!asset) return std::nullopt;
  std::error_code ec;
  // `ec` can be set only when the size comes from the disk; bytes already opened have their size
  // at hand.
  const auto size = asset->opened ? asset->opened->size() : fs::file_size(asset->file, ec);
  if (ec) return std::nullopt;
  const auto plan = assets::plan_range(range, size);
  LocalFile out{.status = plan.status,
                .size = size,
                .content_type = std::string(assets::mime_for_path(asset->file.native())),
                .content_range = plan.content_range};
  if (asset->opened) {
    // Copies just the planned slice: offset 200 with length 100 gives bytes 200 to 299.
    out.body.assign(reinterpret_cast<const char*>(asset->opened->data()) + plan.offset, plan.length);
    return out;
  }
  if (plan.status == 200) {
    out.whole_file = std::move(asset->file);
    return out;
  }
  out.body.assign(plan.length, '\0');
  std::ifstream in(asset->file, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(plan.offset));
  // With a planned length of 0 nothing is read. A file that shrank after its size was taken fails
  // here, rather than being sent padded with zeros.
  if (!in || (plan.length > 0 && !in.read(out.body.data(), static_cast<std::streamsize>(plan.length)))) return std::nullopt;
  return out;
}

void answer_page_file(const std::shared_ptr<HttpSession>& session, const HttpRequest& req, std::optional<LocalFile> file,
                      const assets::HeaderList& headers) {
  const auto set_headers = [&](auto& res, const LocalFile* f) {
    // The caller's headers go first, so the fixed ones below replace any of the same name.
    for (const auto& [name, value] : headers) res.set(name, value);
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    if (!f) return;
    res.set(http::field::content_type, f->content_type);
    res.set(http::field::accept_ranges, "bytes");
    if (f->content_range) res.set(http::field::content_range, *f->content_range);
  };
  if (file && file->whole_file && req.method() != http::verb::head) {
    http::response<http::file_body> res{http::status::ok, req.version()};
    beast::error_code ec;
    res.body().open(file->whole_file->c_str(), beast::file_mode::scan, ec);
    if (!ec) {
      set_headers(res, &*file);
      res.keep_alive(req.keep_alive());
      // Takes the length from the file as just opened, not from the size measured earlier.
      res.prepare_payload();
      return session->respond(std::move(res));
    }
    // A file that can no longer be opened falls through to the same 403 as a refused one.
    file.reset();
  }
  if (!file) {
    HttpResponse res{http::status::forbidden, req.version()};
    set_headers(res, nullptr);
    return session->respond(with_body(std::move(res), req, {}));
  }
  HttpResponse res{static_cast<http::status>(file->status), req.version()};
  set_headers(res, &*file);
  if (file->whole_file) { // HEAD: the length of the whole file, no bytes
    res.keep_alive(req.keep_alive());
    res.content_length(file->size);
    return session->respond(std::move(res));
  }
  // Serves bodies held in memory: ranges, opened assets and the empty 416. A HEAD for a range
  // announces the length of the range, not of the file.
  session->respond(with_body(std::move(res), req, std::move(file->body)));
}

} // namespace vornix::bridge_detail
