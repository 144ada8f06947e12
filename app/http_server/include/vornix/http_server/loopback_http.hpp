#pragma once

// One HTTP/1.1 listener on 127.0.0.1 with its io thread, for the program's loopback doors (the test bridge,
// the window's media route, the command server): the accept loop, the connection caps, the limits of a
// request (its size, the time to send it), the idle time, keep-alive and the writing of answers. What a
// request means is the owner's: its handler runs on the io thread. Heavy (Asio, Beast): for the servers'
// sources only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "vornix/base/error.hpp"
#include "vornix/http_server/caps.hpp"
#include "vornix/http_server/listener.hpp"

namespace vornix::http_server {

namespace http = beast::http;
using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

struct HttpRules {
  // Each piece of an answer has the write time: a long file goes on for as long as its reader keeps reading.
  RequestLimits request{.head_bytes = 64 * 1024,
                        .body_bytes = 64 * 1024,
                        .idle_time = std::chrono::seconds(60),
                        .request_time = std::chrono::seconds(60),
                        .write_time = std::chrono::seconds(60)};
  bool keep_alive = true; // false: one request per connection
  ConnectionCaps caps;
};

class HttpSession;
// Called on the io thread once per request; answers through the session or takes its socket over.
using HttpHandler = std::function<void(const std::shared_ptr<HttpSession>&, HttpRequest)>;

class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
  struct Shared;
  HttpSession(tcp::socket socket, std::shared_ptr<Shared> shared);
  ~HttpSession();

  void read();
  // Any thread. Writes the answer; a kept-alive connection then waits for its next request. An answer other
  // than 200, 204 or 206 ends the connection.
  void respond(HttpResponse response);
  void respond(http::response<http::file_body> response);
  // The connection, for a protocol that takes it over (a WebSocket); this session reads nothing more.
  [[nodiscard]] tcp::socket release_socket();
  // The request showed what lets it stay: the caps no longer count it as waiting.
  void admitted();
  // Ends the connection (the caps' making room, a stop). Any thread.
  void drop();

  void set_ticket(ConnectionTable<HttpSession>::Ticket ticket) { ticket_ = std::move(ticket); }

private:
  template <class Body>
  void write(std::shared_ptr<http::response<Body>> response);

  std::shared_ptr<Shared> shared_;
  HttpConduit conduit_;
  ConnectionTable<HttpSession>::Ticket ticket_;
};

class LoopbackHttp {
public:
  // Listens on 127.0.0.1:`port` (0: a free one the system picks); `what` names the door in the error.
  [[nodiscard]] static Result<std::unique_ptr<LoopbackHttp>> listen(std::uint16_t port, std::string_view what,
                                                                    HttpRules rules = {});
  ~LoopbackHttp();
  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;

  // Starts answering on a thread named `thread_name`. Once only.
  [[nodiscard]] Status serve(std::string_view thread_name, HttpHandler handler);
  [[nodiscard]] std::uint16_t port() const;
  // The io thread's context, for the owner's own work there; hold it weakly where it may outlive the door.
  [[nodiscard]] const std::shared_ptr<asio::io_context>& io() const;
  // Closes the listener; connections already open go on. Waits until it is closed.
  void stop_accepting();
  // Closes the listener, runs `last` on the io thread (where the owner closes what it keeps there), ends the
  // thread and drops every connection. Idempotent; also done by the destructor.
  void stop(std::function<void()> last = {});

  struct Impl;

private:
  explicit LoopbackHttp(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

[[nodiscard]] HttpResponse plain_response(http::status status, unsigned version, std::string_view text);
[[nodiscard]] std::optional<std::string_view> header(const HttpRequest& req, http::field f);
// The answer with its body; a HEAD request gets the length without the bytes.
[[nodiscard]] HttpResponse with_body(HttpResponse res, const HttpRequest& req, std::string body);

} // namespace vornix::http_server
