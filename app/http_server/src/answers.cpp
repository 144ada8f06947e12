/*
 * Turns a read that failed into the bytes that go back to the peer. `fault_answer` asks
 * `refusal_for` for a status and a text, has `response_head` write the head, and appends the text.
 * Nothing here keeps state or touches a socket, so sending the result and closing are left to the
 * caller.
 */
#include "vornix/http_server/answers.hpp"

#include <fmt/format.h>

namespace vornix::http_server {

std::optional<Refusal> refusal_for(ReadFault fault) {
  switch (fault) {
  case ReadFault::head_too_large: return Refusal{431, kHeadTooLargeText};
  case ReadFault::body_too_large: return Refusal{413, kBodyTooLargeText};
  case ReadFault::malformed: return Refusal{400, kBadRequestText};
  case ReadFault::timed_out: return Refusal{408, kTimedOutText};
  // Nothing failed, or nobody is left to read: no answer in either case, and `fault_answer` passes
  // the empty result on.
  case ReadFault::none:
  case ReadFault::gone: break;
  }
  return std::nullopt;
}

std::optional<std::string> fault_answer(ReadFault fault) {
  const auto refusal = refusal_for(fault);
  if (!refusal) return std::nullopt;
  const std::pair<std::string, std::string> no_store[] = {{"Cache-Control", std::string(kNoStore)}};
  // The length is that of the very text appended, and `false` announces the close that follows a
  // refusal.
  return response_head(refusal->status, kPlainText, refusal->text.size(), no_store, false) + std::string(refusal->text);
}

std::string_view reason_phrase(unsigned status) {
  switch (status) {
  case 101: return "Switching Protocols";
  case 200: return "OK";
  case 204: return "No Content";
  case 206: return "Partial Content";
  case 400: return "Bad Request";
  case 401: return "Unauthorized";
  case 403: return "Forbidden";
  case 404: return "Not Found";
  case 405: return "Method Not Allowed";
  case 408: return "Request Timeout";
  case 410: return "Gone";
  case 413: return "Payload Too Large";
  case 415: return "Unsupported Media Type";
  case 416: return "Range Not Satisfiable";
  case 422: return "Unprocessable Entity";
  case 429: return "Too Many Requests";
  case 431: return "Request Header Fields Too Large";
  case 503: return "Service Unavailable";
  // An unlisted code keeps its number but takes this phrase: 418 would go out as "418 Internal
  // Server Error".
  default: return "Internal Server Error";
  }
}

std::string response_head(unsigned status, std::string_view content_type, std::uint64_t length, HeaderPairs headers,
                          bool keep_alive) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n", status, reason_phrase(status),
                                content_type, length);
  // Written as they come, so names and values must hold no line breaks.
  for (const auto& [k, v] : headers) out += fmt::format("{}: {}\r\n", k, v);
  out += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  return out;
}

} // namespace vornix::http_server
