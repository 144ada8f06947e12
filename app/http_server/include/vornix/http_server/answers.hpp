#pragma once

// The answers every server gives alike: one text per refusal, the status lines, a response head written by
// hand. Light: no Asio or Beast here.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace vornix::http_server {

inline constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
inline constexpr std::string_view kHtmlText = "text/html; charset=utf-8";

inline constexpr std::string_view kHeadTooLargeText = "Cabecera demasiado grande";
inline constexpr std::string_view kBodyTooLargeText = "Cuerpo demasiado grande";
inline constexpr std::string_view kBadRequestText = "Petición inválida";
inline constexpr std::string_view kTimedOutText = "Tiempo agotado";
inline constexpr std::string_view kForbiddenText = "Prohibido";
inline constexpr std::string_view kUnauthorizedText = "No autorizado";
inline constexpr std::string_view kNotFoundText = "404";
inline constexpr std::string_view kInternalErrorHtml =
    "<h1>Internal Server Error</h1><p>An internal error has occurred on the server.</p>";
// A fault answer is never kept by a cache: the next try may well succeed.
inline constexpr std::string_view kNoStore = "no-store";

// How reading a request failed, as far as the answer goes.
enum class ReadFault {
  none,           // read whole
  head_too_large, // past the head's cap
  body_too_large, // past the body's cap, announced or sent
  malformed,      // not HTTP
  timed_out,      // not whole within the read time
  gone,           // the peer closed or reset before a whole request: nobody to answer
};

struct Refusal {
  unsigned status = 400;
  std::string_view text;
};

// The answer a fault gets; nothing for a peer that is gone (or no fault).
[[nodiscard]] std::optional<Refusal> refusal_for(ReadFault fault);

// The whole answer to a fault, the same bytes from every server: the status, the text, Cache-Control
// no-store and the connection's end. Nothing for a peer that is gone.
[[nodiscard]] std::optional<std::string> fault_answer(ReadFault fault);

// What a server answers when the handling of a request ends in an internal fault (an exception): 500 with
// the platform's own HTML page, Cache-Control no-store like every fault answer.
struct InternalFault {
  static constexpr unsigned status = 500;
  static constexpr std::string_view content_type = kHtmlText;
  static constexpr std::string_view cache_control = kNoStore;
  static constexpr std::string_view body = kInternalErrorHtml;
};

// "OK", "Not Found", …; "Internal Server Error" for a status without its own.
[[nodiscard]] std::string_view reason_phrase(unsigned status);

using HeaderPairs = std::span<const std::pair<std::string, std::string>>;

// "HTTP/1.1 <status> <reason>", Content-Type, Content-Length, the extra headers, Connection, and the blank line.
[[nodiscard]] std::string response_head(unsigned status, std::string_view content_type, std::uint64_t length, HeaderPairs headers,
                                        bool keep_alive);

} // namespace vornix::http_server
