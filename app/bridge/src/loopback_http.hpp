#pragma once

// One HTTP/1.1 listener on 127.0.0.1 with its io thread, shared by the program's loopback doors (the test bridge,
// the window's media route): the accept loop, the limits of a request (its size, the idle time), keep-alive and
// the writing of answers, a local file's answer among them. What a request means is the owner's: its handler
// runs on the io thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "vornix/assets/local_files.hpp"
#include "vornix/base/error.hpp"

namespace vornix {
struct AppState;
}

namespace vornix::bridge_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

class HttpSession;
// Called on the io thread once per request; answers through the session or takes its socket over.
using HttpHandler = std::function<void(const std::shared_ptr<HttpSession>&, HttpRequest)>;

class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
  HttpSession(tcp::socket socket, std::shared_ptr<const HttpHandler> handler)
      : stream_(std::move(socket)), handler_(std::move(handler)) {}
  void read();
  // Writes the answer; a kept-alive connection then waits for its next request. An answer other than 200, 204
  // or 206 ends the connection.
  void respond(HttpResponse response);
  void respond(http::response<http::file_body> response);
  // The connection, for a protocol that takes it over (a WebSocket); this session reads nothing more.
  [[nodiscard]] tcp::socket release_socket();

private:
  template <class Body>
  void write(std::shared_ptr<http::response<Body>> response);
  template <class Body>
  void write_next(std::shared_ptr<http::response<Body>> response, std::shared_ptr<http::response_serializer<Body>> sr);

  beast::tcp_stream stream_;
  std::shared_ptr<const HttpHandler> handler_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

class LoopbackHttp {
public:
  // Listens on 127.0.0.1:`port` (0: a free one the system picks); `what` names the door in the error.
  [[nodiscard]] static Result<std::unique_ptr<LoopbackHttp>> listen(std::uint16_t port, std::string_view what);
  ~LoopbackHttp();
  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;

  // Starts answering on a thread named `thread_name`. Once only.
  [[nodiscard]] Status serve(std::string_view thread_name, HttpHandler handler);
  [[nodiscard]] std::uint16_t port() const;
  // The io thread's context, for the owner's own work there; hold it weakly where it may outlive the door.
  [[nodiscard]] const std::shared_ptr<asio::io_context>& io() const;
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

// A local file as a door sends it: a range's bytes, or the whole file read as it is written out.
struct LocalFile {
  int status = 200; // 200 whole file, 206 a range, 416 unsatisfiable
  std::string body;
  // The whole file, sent from the disk rather than held (200 of a file that is not a sealed track).
  std::optional<std::filesystem::path> whole_file;
  std::uint64_t size = 0; // of the whole file
  std::string content_type;
  std::optional<std::string> content_range;
};

// The file an asset address names ("/" + the percent-encoded absolute path) when the page's file rule and the vault
// let the page view it, ready to send for `range`; nothing when the rule refuses (or there is no state) or the file
// cannot be read.
[[nodiscard]] std::optional<LocalFile> page_file_answer(AppState* state, std::string_view asset_url_path,
                                                        std::optional<std::string_view> range);

// Sends the file with `headers`; refused and unreadable both get 403 with an empty body, as on the window's scheme.
void answer_page_file(const std::shared_ptr<HttpSession>& session, const HttpRequest& req, std::optional<LocalFile> file,
                      const assets::HeaderList& headers);

} // namespace vornix::bridge_detail
