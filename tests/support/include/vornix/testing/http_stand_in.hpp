#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for tests that need an online service to talk to (pages for
// yt-dlp, stand-ins for web APIs, a video platform). Routes answer by method and path (the target
// without its query); anything else gets 404. Every request is recorded. One connection at a time,
// closed after each answer; bodies are read by Content-Length.
//
// With https, the server speaks TLS with a certificate for 127.0.0.1 and localhost, signed by a test
// CA made when the server starts; clients trust it through ca_file() (a PEM file that lives as long
// as the server).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vornix::testing {

struct HttpRequest {
  std::string method;
  std::string target;                         // as sent, query included
  std::string path;                           // the target up to "?"
  std::map<std::string, std::string> headers; // names lower-cased
  std::string body;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A throttled body: sent `chunk` bytes at a time with `pause` between them (0: all at once).
  std::size_t chunk = 0;
  std::chrono::milliseconds pause{0};
  // A cut connection: Content-Length announces the whole body, but only this many bytes are sent.
  std::optional<std::size_t> cut_after;
  // No Content-Type at all (otherwise text/plain is added when the headers name none).
  bool omit_content_type = false;
};

class HttpStandIn {
public:
  // Listens at once on an ephemeral port of 127.0.0.1; throws when it cannot.
  explicit HttpStandIn(bool https = false);
  ~HttpStandIn();
  HttpStandIn(const HttpStandIn&) = delete;
  HttpStandIn& operator=(const HttpStandIn&) = delete;

  using Handler = std::function<HttpResponse(const HttpRequest&)>;
  void route(std::string method, std::string path, Handler handler);
  // A fixed answer.
  void route(std::string method, std::string path, HttpResponse response);

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" (or https) followed by `path`.
  [[nodiscard]] std::string url(std::string_view path = "/") const;
  // The test CA's PEM file; empty without https.
  [[nodiscard]] std::string ca_file() const;
  [[nodiscard]] std::vector<HttpRequest> requests() const;

private:
  struct Tls;
  void serve();
  void answer(int fd);

  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::vector<HttpRequest> requests_;
  std::unique_ptr<Tls> tls_;
  std::jthread thread_;
};

} // namespace vornix::testing
