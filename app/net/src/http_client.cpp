/*
 * Runs one blocking HTTP exchange per call on a fresh libcurl handle and turns the outcome into a
 * response or a categorised error. While curl_easy_perform runs, libcurl calls on_header, on_data
 * and on_progress on the same thread, and they share one Transfer that lives on the stack of
 * http_request. A callback that wants to stop sets a flag there and returns a failing value;
 * failure_from later reads the flags to tell why. http_request_staged wraps the same call to learn
 * whether an answer had begun. The remaining functions encode text, name statuses and read a size
 * setting, and keep no state.
 */
#include "vornix/net/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "vornix/base/text.hpp"

namespace vornix::net {

namespace {

// The failure travels inside the Error as a std::error_code of this category, so that callers can
// tell a timeout from a refused connection without reading the text.
class HttpCategory final : public std::error_category {
public:
  const char* name() const noexcept override { return "vornix.http"; }
  std::string message(int value) const override { return fmt::format("http failure {}", value); }
};

// Error categories are compared by address, so failure_of recognises these errors just because
// both sides use this single object.
const HttpCategory& http_category() {
  static const HttpCategory category;
  return category;
}

Error http_error(HttpFailure failure, std::string text) {
  return Error(std::move(text), std::error_code(static_cast<int>(failure), http_category()));
}

// The CA bundle setting: a PEM file trusted instead of the system store by requests that name none
// (a private certificate authority, or the stand-in sites of a test run).
const char* configured_ca_file() {
  // An empty variable counts as unset, so it cannot replace the system store with a file that has
  // no name.
  const char* ca = std::getenv("VORNIX_CA_BUNDLE");
  return ca != nullptr && *ca != '\0' ? ca : nullptr;
}

void global_init_once() {
  static std::once_flag once;
  // Requests may start on several threads at once; the later ones wait here until the first has
  // finished the setup.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What the callbacks share during one exchange. The pointers are borrowed from http_request and
// valid until it returns. The three flags at the end are needed because libcurl's own code for a
// refused write does not say which check refused it.
struct Transfer {
  const HttpRequest* request = nullptr;
  HttpResponse* response = nullptr;
  CURL* easy = nullptr;
  bool head_sent = false;
  std::size_t received = 0;
  bool too_large = false;
  bool refused_by_sink = false;
  bool cancelled = false;
};

// Returning anything other than n makes libcurl abort with a write error, so each refusal sets its
// flag before returning 0.
std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // The head is announced with the first piece of body, when status and length are known. The flag
  // is set before the call, so on_head runs once even if it refuses.
  if (!t.head_sent && t.request->on_head) {
    t.head_sent = true;
    long status = 0;
    curl_off_t length = -1;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (!t.request->on_head(status, static_cast<long long>(length))) {
      t.refused_by_sink = true;
      return 0;
    }
  }
  // The check comes before the piece is passed on, so the receiver never gets more than max_body
  // bytes; a body of exactly that size is accepted. The count is of decoded bytes, which also
  // bounds a small compressed answer that unpacks into a large one.
  if (t.received + n > t.request->max_body) {
    t.too_large = true;
    return 0;
  }
  t.received += n;
  if (t.request->on_body) {
    if (!t.request->on_body(std::string_view(data, n))) {
      t.refused_by_sink = true;
      return 0;
    }
  } else {
    t.response->body.append(data, n);
  }
  return n;
}

// Receives one header line at a time. "Content-Type: text/html" with its line ending is stored as
// the name content-type and the value text/html. A name that occurs twice gives two entries.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  // A status line starts the headers of each response in a redirect chain: keep only the last one's.
  if (line.starts_with("HTTP/")) {
    t.response->headers.clear();
    return n;
  }
  const auto colon = line.find(':');
  // The blank line that ends the headers has no colon; it must still be reported as consumed, or
  // the transfer would abort.
  if (colon == std::string_view::npos) return n;
  std::string name(line.substr(0, colon));
  // The parameter is unsigned because tolower is undefined for negative char values.
  std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
  t.response->headers.emplace_back(std::move(name), std::string(value));
  return n;
}

// libcurl calls this regularly, also while no data arrives, which is what lets a stop request end
// a stalled transfer. A nonzero return aborts it.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.request->stop.stop_requested()) {
    t.cancelled = true;
    return 1;
  }
  return 0;
}

// The scheme is matched whatever its case. A bare "host/path" is refused here, whereas libcurl
// would guess a scheme for it. A text shorter than the prefix gives a shorter slice and does not
// match.
bool has_http_scheme(std::string_view url) {
  auto lower_starts = [&](std::string_view prefix) { return ascii_iequal(url.substr(0, prefix.size()), prefix); };
  return lower_starts("http://") || lower_starts("https://");
}

// The flags are tested before the code: a refusal by on_data reaches this point as a plain write
// error, which the switch would report as a broken connection. Limits and cancellation are also
// recognised by libcurl's own codes, for when no callback set a flag.
Error failure_from(CURLcode code, const Transfer& t, const char* detail) {
  if (t.cancelled || code == CURLE_ABORTED_BY_CALLBACK) return http_error(HttpFailure::cancelled, "petición cancelada");
  if (t.too_large || code == CURLE_FILESIZE_EXCEEDED) return http_error(HttpFailure::too_large, "respuesta demasiado grande");
  if (t.refused_by_sink) return http_error(HttpFailure::transfer, "transferencia interrumpida: escritura rechazada");
  // The error buffer holds the more exact reason but may be empty, in which case the general text
  // for the code is used.
  const std::string reason = (detail && *detail) ? detail : curl_easy_strerror(code);
  switch (code) {
  case CURLE_OPERATION_TIMEDOUT: return http_error(HttpFailure::timeout, "tiempo de espera agotado");
  case CURLE_URL_MALFORMAT:
  // This code also arises when a redirect leads to a scheme that is not allowed.
  case CURLE_UNSUPPORTED_PROTOCOL: return http_error(HttpFailure::bad_url, "URL no válida");
  case CURLE_COULDNT_RESOLVE_PROXY:
  case CURLE_COULDNT_RESOLVE_HOST:
  case CURLE_COULDNT_CONNECT:
  case CURLE_SSL_CONNECT_ERROR:
  case CURLE_PEER_FAILED_VERIFICATION:
  case CURLE_SSL_CERTPROBLEM:
  case CURLE_SSL_CIPHER:
  case CURLE_SSL_CACERT_BADFILE: return http_error(HttpFailure::connect, "conexión fallida: " + reason);
  default: return http_error(HttpFailure::transfer, "transferencia interrumpida: " + reason);
  }
}

// libcurl opens its sockets inheritable: a program started during a transfer would hold the connection.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  // The flag is set in the same call that creates the socket, so no other thread can start a
  // program in between and pass the socket on.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

} // namespace

// The comparison is exact, so the name must be given in lower case. With repeated headers the
// first one wins, and the view is valid as long as the response is neither changed nor destroyed.
std::optional<std::string_view> HttpResponse::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers)
    if (name == lower_name) return value;
  return std::nullopt;
}

HttpFailure failure_of(const Error& error) {
  // Numbers of other categories have other meanings, so an error that did not come from here gives
  // none instead of a wrong match.
  if (error.code().category() != http_category()) return HttpFailure::none;
  return static_cast<HttpFailure>(error.code().value());
}

// The URL and the stop token are checked before libcurl is touched, so a request already cancelled
// opens no connection. The request must stay alive and unchanged until the call returns, because
// libcurl and the callbacks read from it directly.
Result<HttpResponse> http_request(const HttpRequest& request) {
  if (!has_http_scheme(request.url)) return std::unexpected(http_error(HttpFailure::bad_url, "URL no válida"));
  if (request.stop.stop_requested()) return std::unexpected(http_error(HttpFailure::cancelled, "petición cancelada"));
  global_init_once();

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(http_error(HttpFailure::transfer, "transferencia interrumpida: sin cliente"));
  CURL* h = easy.get();

  HttpResponse response;
  Transfer transfer{&request, &response, h};
  char detail[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  // Keeps libcurl from using signals for its timeouts, which is not safe in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  const bool https_only = request.https_redirects_only && request.url.size() >= 6 &&
                          std::tolower(static_cast<unsigned char>(request.url[4])) == 's';
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, https_only ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  // Lets libcurl refuse by the announced length, before the body is read; on_data covers answers
  // that announce none.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, ""); // whatever libcurl can decode
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to name the host that was asked for.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // A bundle named by the request goes before the one from the environment; with neither,
  // libcurl's default store stays in use.
  if (!request.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file.c_str());
  else if (const char* ca = configured_ca_file()) curl_easy_setopt(h, CURLOPT_CAINFO, ca);
  // The asterisk matches every host, so proxies named in the environment are bypassed too.
  if (!request.use_proxy) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  if (!request.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());

  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  // Progress reports are off by default, and without this line on_progress would not run and the
  // stop token would go unnoticed during a transfer.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  // libcurl keeps a pointer to this list and does not copy it, so it has to live until the
  // transfer is over.
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    // A name followed by a semicolon is libcurl's form for a header with an empty value; with a
    // colon and nothing after it, the header would be removed instead.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (!grown) return std::unexpected(http_error(HttpFailure::transfer, "transferencia interrumpida: sin memoria"));
    // Appending to a list that has entries returns the same head. Ownership must be released
    // first, as reset would otherwise free the very list it is about to hold. When appending
    // fails, the old list is still owned and gets freed.
    headers.release();
    headers.reset(grown);
  }
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  // POST and PUT set a body even when it is empty, so that a length of 0 is sent.
  const bool sends_body = !request.body.empty() || request.method == "POST" || request.method == "PUT";
  if (sends_body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    // The pointer is not copied, and the explicit size lets the body contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  // NOBODY tells libcurl not to wait for a body, which changing the method's name alone would not
  // do. For other methods such as PUT or DELETE the custom request replaces just the word sent.
  if (request.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  else if (request.method != "GET" && request.method != "POST")
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());

  const CURLcode code = curl_easy_perform(h);
  // A status such as 404 still arrives as CURLE_OK, so just failed exchanges leave here.
  if (code != CURLE_OK) return std::unexpected(failure_from(code, transfer, detail));

  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  // With an empty body on_data had no piece to announce the head with, so it is done now, and a
  // refusal gives the same error as one made earlier.
  if (!transfer.head_sent && request.on_head) {
    curl_off_t length = -1;
    curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (!request.on_head(response.status, static_cast<long long>(length)))
      return std::unexpected(http_error(HttpFailure::transfer, "transferencia interrumpida: escritura rechazada"));
  }
  // The text belongs to the handle and is copied before the handle is freed on return.
  if (const char* url = nullptr; curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url)
    response.effective_url = url;
  return response;
}

// Works byte by byte, so a character of several bytes gives several escapes: é in UTF-8 becomes
// %C3%A9. The unsigned copy keeps the shift from giving a negative index into the digits.
std::string url_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// For example, the name q with the value "a b&c" gives q=a+b%26c. A plus sign in the text itself
// becomes %2B and so cannot be mistaken for a blank.
std::string form_encode(const HeaderList& fields) {
  auto encode = [](std::string_view text) {
    std::string out;
    std::size_t start = 0;
    // Blanks become "+" (the form's own space), everything else as in a URL.
    while (start <= text.size()) {
      const auto blank = text.find(' ', start);
      out += url_encode(text.substr(start, blank == std::string_view::npos ? std::string_view::npos : blank - start));
      if (blank == std::string_view::npos) break;
      out.push_back('+');
      start = blank + 1;
    }
    return out;
  };
  std::string body;
  for (const auto& [name, value] : fields) {
    // Testing for an empty body is enough to place the separators, since even a pair with an empty
    // name adds its equals sign.
    if (!body.empty()) body.push_back('&');
    body += encode(name);
    body.push_back('=');
    body += encode(value);
  }
  return body;
}

std::string_view http_reason_phrase(long status) {
  switch (status) {
  case 100: return "Continue";
  case 101: return "Switching Protocols";
  case 200: return "OK";
  case 201: return "Created";
  case 202: return "Accepted";
  case 203: return "Non Authoritative Information";
  case 204: return "No Content";
  case 205: return "Reset Content";
  case 206: return "Partial Content";
  case 300: return "Multiple Choices";
  case 301: return "Moved Permanently";
  case 302: return "Found";
  case 303: return "See Other";
  case 304: return "Not Modified";
  case 307: return "Temporary Redirect";
  case 308: return "Permanent Redirect";
  case 400: return "Bad Request";
  case 401: return "Unauthorized";
  case 402: return "Payment Required";
  case 403: return "Forbidden";
  case 404: return "Not Found";
  case 405: return "Method Not Allowed";
  case 406: return "Not Acceptable";
  case 407: return "Proxy Authentication Required";
  case 408: return "Request Timeout";
  case 409: return "Conflict";
  case 410: return "Gone";
  case 411: return "Length Required";
  case 412: return "Precondition Failed";
  case 413: return "Payload Too Large";
  case 414: return "URI Too Long";
  case 415: return "Unsupported Media Type";
  case 416: return "Range Not Satisfiable";
  case 417: return "Expectation Failed";
  case 418: return "I'm a teapot";
  case 421: return "Misdirected Request";
  case 422: return "Unprocessable Entity";
  case 423: return "Locked";
  case 424: return "Failed Dependency";
  case 426: return "Upgrade Required";
  case 428: return "Precondition Required";
  case 429: return "Too Many Requests";
  case 431: return "Request Header Fields Too Large";
  case 451: return "Unavailable For Legal Reasons";
  case 500: return "Internal Server Error";
  case 501: return "Not Implemented";
  case 502: return "Bad Gateway";
  case 503: return "Service Unavailable";
  case 504: return "Gateway Timeout";
  case 505: return "HTTP Version Not Supported";
  case 506: return "Variant Also Negotiates";
  case 507: return "Insufficient Storage";
  case 508: return "Loop Detected";
  case 510: return "Not Extended";
  case 511: return "Network Authentication Required";
  default: return "<unknown status code>";
  }
}

// Takes the request by value because it puts its own on_head in place of the caller's and then
// passes the call on. The lambda refers to local variables, which is sound since http_request is
// done with it before they go away.
StagedResponse http_request_staged(HttpRequest request) {
  StagedResponse out;
  auto caller = std::move(request.on_head);
  request.on_head = [&](long status, long long length) {
    out.reading_body = true;
    return caller ? caller(status, length) : true;
  };
  out.result = http_request(request);
  // When the announced length is already too large, libcurl stops before any body arrives and
  // on_head has not run, although the head was received.
  if (!out.result && failure_of(out.result.error()) == HttpFailure::too_large) out.reading_body = true;
  return out;
}

std::size_t mebibyte_setting(const char* name, std::size_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  const std::string_view t = trim_ascii_space(text);
  std::size_t mib = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), mib);
  // The whole text must be one number in range: 64 gives 67108864 bytes, while "64MB", "-1", "0",
  // "5000" and a blank text all give the fallback.
  if (ec != std::errc{} || end != t.data() + t.size() || mib == 0 || mib > 4096) return fallback;
  return mib << 20;
}

} // namespace vornix::net
