#pragma once

// The bridge's decisions about a request and a message, kept apart from the sockets.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vornix/base/error.hpp"

namespace vornix::bridge_detail {

struct RequestFacts {
  std::string_view target; // origin-form, "/path?query"
  std::string_view host;
  std::optional<std::string_view> origin;
  std::string_view cookie;  // the whole Cookie header, "" when absent
  bool websocket = false;
};

struct Admission {
  bool allowed = false;
  // The target's path as sent (still percent-encoded, without the query) when allowed.
  std::string path;
  // The token came in the query: a page load then sets the cookie.
  bool token_in_query = false;
};

// The cookie carrying the token; named after the port so that bridges of two runs never mix.
[[nodiscard]] std::string token_cookie_name(std::uint16_t port);

// Host must be 127.0.0.1:PORT or localhost:PORT; an Origin, when sent, the same as http://; a WebSocket must
// send one. The token must come as ?token= or in the cookie and match exactly.
[[nodiscard]] Admission admit(const RequestFacts& request, std::uint16_t port, std::string_view token);

// A request of the media route: "/" + token + "/" + the percent-encoded absolute path (a query is ignored), a Host of
// 127.0.0.1:PORT or localhost:PORT and, when an Origin is sent, `page_origin`. The asset address of the file ("/" +
// the encoded path) when all of it holds; nothing otherwise.
struct MediaRequestFacts {
  std::string_view target; // origin-form, "/path?query"
  std::string_view host;
  std::optional<std::string_view> origin;
};
[[nodiscard]] std::optional<std::string> admit_media(const MediaRequestFacts& request, std::uint16_t port, std::string_view token,
                                                     std::string_view page_origin);

// A door's per-run secret: 64 lower-case hex digits from the system's random source.
[[nodiscard]] std::string new_token();

// Equal texts, compared in time that does not depend on where they differ.
[[nodiscard]] bool same_secret(std::string_view a, std::string_view b);

// One message from the page.
struct PageMessage {
  enum class Kind { Command, Emit };
  Kind kind = Kind::Command;
  std::string id_json; // the id as sent, written back unchanged
  std::string name;    // command or event name
  std::string body_json; // args ("" when absent) or payload ("null" when absent)
};

// Reads {"id":N,"cmd":NAME,"args":{...}} or {"emit":NAME,"payload":V}. The error names what is wrong; when an id
// can be read (of any kind, or a number or string before the point where the text stops parsing), `id_json` of the
// result holds it so the caller can still answer. A refused message without one cannot be answered.
struct ParsedMessage {
  std::optional<PageMessage> message;
  Error error;
  std::string id_json;
};
[[nodiscard]] ParsedMessage parse_page_message(std::string_view text);

[[nodiscard]] std::string reply_text(std::string_view id_json, bool ok, std::string_view value_json);
[[nodiscard]] std::string event_text(std::string_view name, std::string_view payload_json);

} // namespace vornix::bridge_detail
