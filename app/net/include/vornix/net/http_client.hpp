#pragma once

// The one HTTP client of the application (libcurl): online services, covers, thumbnails, pages and
// release downloads. Certificates are checked against the system's CA store, or the PEM bundle that the
// setting VORNIX_CA_BUNDLE names (for requests that name none of their own); proxies come from the
// environment as libcurl reads them (http_proxy, https_proxy, no_proxy).
// Only http and https are spoken, redirects included. Every request has a connect limit, a whole-request
// limit and a body cap, and ends early when its stop token is requested.
//
// Blocking: call it from a worker (an async command's pool thread), never from the GTK thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vornix/base/error.hpp"

namespace vornix::net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t kDefaultBodyCap = 16u << 20;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;     // sent as given, after User-Agent
  std::string body;       // sent for POST/PUT (and any method when not empty)
  std::string user_agent; // empty: libcurl sends none
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds timeout{30'000}; // the whole exchange, body included
  std::size_t max_body = kDefaultBodyCap;    // a longer body fails with "respuesta demasiado grande"
  bool follow_redirects = true;
  int max_redirects = 5;
  std::string ca_file; // a PEM bundle to trust instead of the system store (tests, a setting)
  bool use_proxy = true; // false: straight to the host whatever the environment names (LAN peers)
  std::stop_token stop;
  // When set, the body is handed over piece by piece instead of kept in the reply (media streamed to
  // disk); returning false ends the transfer with "transferencia interrumpida". max_body still holds.
  std::function<bool(std::string_view)> on_body;
  // Called once before the first piece of the final answer's body (or after the transfer when the
  // body is empty), with its status and its announced exact length (-1 when unknown); returning false
  // ends the transfer with "transferencia interrumpida".
  std::function<bool(long status, long long content_length)> on_head;
  // An https request follows redirects to https only (no downgrade to plain http).
  bool https_redirects_only = false;
};

struct HttpResponse {
  long status = 0;
  HeaderList headers;        // of the last response after redirects; names lower-cased
  std::string body;          // empty when on_body took it
  std::string effective_url; // after redirects
  [[nodiscard]] std::optional<std::string_view> header(std::string_view lower_name) const;
  [[nodiscard]] bool ok() const { return status >= 200 && status < 300; }
};

// What went wrong, for callers that decide on it (retries, circuit breakers). The text of the error
// says it for people.
enum class HttpFailure {
  none,
  bad_url,   // not an absolute http(s) URL, or a redirect to another scheme
  connect,   // name resolution, connection refused, TLS handshake, certificate
  timeout,   // a limit passed
  too_large, // the body passed max_body
  cancelled, // the stop token was requested
  transfer,  // the connection broke mid-way, or on_body refused
};

// Errors (the Error's message; `failure_of` tells them apart):
//   "URL no válida"                       bad_url
//   "conexión fallida: <curl's reason>"   connect
//   "tiempo de espera agotado"            timeout
//   "respuesta demasiado grande"          too_large
//   "petición cancelada"                  cancelled
//   "transferencia interrumpida: <why>"   transfer
// Any HTTP status is a response, not an error.
[[nodiscard]] Result<HttpResponse> http_request(const HttpRequest& request);
[[nodiscard]] HttpFailure failure_of(const Error& error);

// "application/x-www-form-urlencoded" body: names and values percent-encoded, blanks as "+".
[[nodiscard]] std::string form_encode(const HeaderList& fields);
// Percent-encodes everything except unreserved characters (RFC 3986).
[[nodiscard]] std::string url_encode(std::string_view text);

// The standard reason phrase of a status ("Not Found"), or "<unknown status code>".
[[nodiscard]] std::string_view http_reason_phrase(long status);

// A request whose failure tells the stage it broke in: `reading_body` once the answer's head had come
// (its body then broke, stalled or passed max_body), false when no answer came at all.
struct StagedResponse {
  Result<HttpResponse> result = HttpResponse{};
  bool reading_body = false;
};
[[nodiscard]] StagedResponse http_request_staged(HttpRequest request);

// A size limit in whole MiB from an environment variable (1 to 4096), else `fallback` bytes.
[[nodiscard]] std::size_t mebibyte_setting(const char* name, std::size_t fallback);

} // namespace vornix::net
