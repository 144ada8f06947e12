#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for tests that need an online service to talk to (pages for
// yt-dlp, stand-ins for web APIs). Routes answer by method and path (the target without its query);
// anything else gets 404. Every request is recorded. One connection at a time, closed after each
// answer; bodies are read by Content-Length.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
};

class HttpStandIn {
public:
  // Listens at once on an ephemeral port of 127.0.0.1; throws when it cannot.
  HttpStandIn();
  ~HttpStandIn();
  HttpStandIn(const HttpStandIn&) = delete;
  HttpStandIn& operator=(const HttpStandIn&) = delete;

  using Handler = std::function<HttpResponse(const HttpRequest&)>;
  void route(std::string method, std::string path, Handler handler);
  // A fixed answer.
  void route(std::string method, std::string path, HttpResponse response);

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  [[nodiscard]] std::string url(std::string_view path = "/") const;
  [[nodiscard]] std::vector<HttpRequest> requests() const;

private:
  void serve();
  void answer(int fd);

  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::vector<HttpRequest> requests_;
  std::jthread thread_;
};

} // namespace vornix::testing
