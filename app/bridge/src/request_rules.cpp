/*
 * Holds the rules for who may enter and what a page's message means, as functions that share no
 * state. admit() checks Host, Origin and a token from the query or a cookie; admit_media() expects
 * the token as the first path segment. Both compare it through same_secret(). parse_page_message()
 * turns JSON text into a command or an event, and reply_text() and event_text() build the texts
 * sent back. An id travels as JSON text, so that a reply can insert it as it is.
 */
#include "request_rules.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "vornix/base/ids.hpp"
#include "vornix/base/json.hpp"

namespace vornix::bridge_detail {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool host_allowed(std::string_view host, std::uint16_t port) {
  const std::string h = lower(host);
  return h == fmt::format("127.0.0.1:{}", port) || h == fmt::format("localhost:{}", port);
}

// Compares the whole origin, scheme and port included, so the "null" that browsers send for opaque
// origins fails.
bool origin_allowed(std::string_view origin, std::uint16_t port) {
  const std::string o = lower(origin);
  return o == fmt::format("http://127.0.0.1:{}", port) || o == fmt::format("http://localhost:{}", port);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Returns the first cookie whose name matches exactly, as a view into `header`. In "a=1; b=x=y"
// the name b gives "x=y", because a pair is split at its first equals sign.
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const auto semi = header.find(';');
    const std::string_view pair = trim(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && trim(pair.substr(0, eq)) == name) return trim(pair.substr(eq + 1));
  }
  return std::nullopt;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view t, std::size_t i) {
  while (i < t.size() && is_space(t[i])) ++i;
  return i;
}

// The end of the string token that starts at `i` (on its quote); npos when it never ends.
std::size_t string_end(std::string_view t, std::size_t i) {
  for (++i; i < t.size(); ++i) {
    // A backslash takes the next character with it, so an escaped quote does not end the string.
    if (t[i] == '\\') ++i;
    else if (t[i] == '"') return i + 1;
  }
  return std::string_view::npos;
}

// The end of the value token that starts at `i`, without judging what is inside it; npos when it never ends.
std::size_t value_end(std::string_view t, std::size_t i) {
  if (i >= t.size()) return std::string_view::npos;
  if (t[i] == '"') return string_end(t, i);
  // A number or a word runs up to a space, a comma or a closing bracket; the token may be empty,
  // which is left to the caller to judge.
  if (t[i] != '{' && t[i] != '[') {
    while (i < t.size() && !is_space(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
    return i;
  }
  // Both kinds of bracket share one count. For {"a":[1]} it goes 1, 2, 1, 0 and the end is just
  // past the last brace.
  std::size_t depth = 0;
  for (; i < t.size(); ++i) {
    if (t[i] == '"') {
      i = string_end(t, i);
      if (i == std::string_view::npos) return i;
      // Steps back onto the closing quote, since the loop is about to advance by one.
      --i;
    } else if (t[i] == '{' || t[i] == '[') {
      ++depth;
    } else if ((t[i] == '}' || t[i] == ']') && --depth == 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

bool is_json_number(std::string_view n) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < n.size() && n[i] >= '0' && n[i] <= '9') ++i;
    return i > from;
  };
  if (i < n.size() && n[i] == '-') ++i;
  // A leading zero stands alone: in "01" the 1 is left over and the final check fails.
  if (i < n.size() && n[i] == '0') ++i;
  else if (!digits()) return false;
  if (i < n.size() && n[i] == '.' && (++i, !digits())) return false;
  if (i < n.size() && (n[i] == 'e' || n[i] == 'E')) {
    ++i;
    if (i < n.size() && (n[i] == '+' || n[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == n.size();
}

// The top-level "id" of a message that does not parse as a whole (a number beyond range elsewhere, a cut-off
// text): a number token or a string that reads on its own, as JSON text; "" when there is none.
std::string salvage_id(std::string_view t) {
  std::size_t i = skip_space(t, 0);
  if (i >= t.size() || t[i] != '{') return {};
  // Walks the top-level pairs in order. {"id":7,"args":[1, gives "7" because the id comes before
  // the cut, while an id behind a value that never ends is not found. An id nested inside another
  // value is skipped with it.
  for (i = skip_space(t, i + 1); i < t.size() && t[i] == '"';) {
    const std::size_t key_end = string_end(t, i);
    if (key_end == std::string_view::npos) return {};
    auto key = json::parse(t.substr(i, key_end - i));
    i = skip_space(t, key_end);
    if (i >= t.size() || t[i] != ':') return {};
    i = skip_space(t, i + 1);
    const std::size_t end = value_end(t, i);
    if (end == std::string_view::npos) return {};
    const std::string_view token = t.substr(i, end - i);
    if (key && key->is_string() && key->text == "id") {
      // A number is returned as written, without parsing, so one beyond the parser's range can
      // still be echoed.
      if (is_json_number(token)) return std::string(token);
      auto id = json::parse(token);
      return id && id->is_string() ? json::quote(id->text) : std::string{};
    }
    i = skip_space(t, end);
    if (i >= t.size() || t[i] != ',') return {};
    i = skip_space(t, i + 1);
  }
  return {};
}

} // namespace

// Browsers do not separate cookies by port, so the port goes into the name to keep two servers on
// the same host from overwriting each other's.
std::string token_cookie_name(std::uint16_t port) { return fmt::format("vornix_bridge_{}", port); }

// Returns what follows the token, still percent-encoded and with its slash:
// "/<token>/%2Fa.mp4?x=1" gives "/%2Fa.mp4". A missing Origin is accepted, but one that is present
// must equal `page_origin` exactly.
std::optional<std::string> admit_media(const MediaRequestFacts& request, std::uint16_t port, std::string_view token,
                                       std::string_view page_origin) {
  if (!host_allowed(request.host, port)) return std::nullopt;
  if (request.origin && *request.origin != page_origin) return std::nullopt;
  std::string_view path = request.target.substr(0, request.target.find_first_of("?#"));
  if (!path.starts_with('/')) return std::nullopt;
  path.remove_prefix(1);
  const auto slash = path.find('/');
  if (slash == std::string_view::npos || !same_secret(path.substr(0, slash), token)) return std::nullopt;
  return std::string(path.substr(slash));
}

std::string new_token() {
  // 32 random bytes become 64 hex digits, which need no escaping in a path, a query or a cookie.
  std::array<std::uint8_t, 32> bytes{};
  random_bytes(bytes);
  return hex_lower(bytes);
}

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Collects the differences of all bytes instead of leaving at the first, so the time taken does
  // not tell how much of the secret matched. Only the length check returns early.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  return diff == 0;
}

Admission admit(const RequestFacts& request, std::uint16_t port, std::string_view token) {
  Admission refused;
  // An empty token is refused outright, because it would match an empty one in the request.
  if (token.empty() || !host_allowed(request.host, port)) return refused;
  // Browsers name the origin when they open a WebSocket, so its absence is refused there. Plain
  // requests may come without one.
  if (request.origin ? !origin_allowed(*request.origin, port) : request.websocket) return refused;

  auto url = boost::urls::parse_origin_form(request.target);
  if (!url) return refused;

  Admission a;
  bool query_ok = false;
  for (const auto& param : url->params()) {
    if (param.key != "token") continue;
    // With "?token=good&token=bad" the request is refused, even if the cookie is right.
    if (!param.has_value || !same_secret(param.value, token)) return refused; // a wrong token is never outvoted
    query_ok = true;
  }
  const auto cookie = cookie_value(request.cookie, token_cookie_name(port));
  // A wrong cookie does no harm beside a right query token, unlike a wrong query token beside a
  // right cookie.
  const bool cookie_ok = cookie && same_secret(*cookie, token);
  if (!query_ok && !cookie_ok) return refused;

  a.allowed = true;
  a.path = std::string(url->encoded_path());
  if (a.path.empty()) a.path.push_back('/');
  a.token_in_query = query_ok;
  return a;
}

// Fills either `message` or `error`. On an error, `id_json` is set whenever an id could be read,
// so the refusal can be addressed to its sender.
ParsedMessage parse_page_message(std::string_view text) {
  ParsedMessage out;
  auto parsed = json::parse(text);
  if (!parsed) {
    out.error = parsed.error().context("mensaje del puente no válido");
    out.id_json = salvage_id(text);
    return out;
  }
  const json::Value& v = *parsed;
  if (!v.is_object()) {
    out.error = Error("mensaje del puente no válido: se esperaba un objeto");
    return out;
  }
  auto write = [](const json::Value& value) {
    json::Writer w;
    w.value(value);
    return w.take();
  };

  // Looked at before "id" and "cmd", so a message that has them all counts as an event and gets no
  // id.
  if (const json::Value* emit = v.find("emit")) {
    if (!emit->is_string()) {
      out.error = Error("mensaje del puente no válido: \"emit\" debe ser un texto");
      return out;
    }
    const json::Value* payload = v.find("payload");
    out.message = PageMessage{.kind = PageMessage::Kind::Emit,
                              .id_json = {},
                              .name = emit->text,
                              .body_json = payload ? write(*payload) : "null"};
    return out;
  }

  const json::Value* id = v.find("id");
  if (!id) {
    out.error = Error("mensaje del puente no válido: falta \"id\"");
    return out;
  }
  // Any id that reads is written back, so that whoever sent it hears of the refusal.
  out.id_json = write(*id);
  // A null, boolean, array or object id is refused here, with its text already kept for the reply.
  if (!id->is_number() && !id->is_string()) {
    out.error = Error("mensaje del puente no válido: \"id\" debe ser un número o un texto");
    return out;
  }
  const json::Value* cmd = v.find("cmd");
  if (!cmd || !cmd->is_string()) {
    out.error = Error("mensaje del puente no válido: falta \"cmd\"");
    return out;
  }
  const json::Value* args = v.find("args");
  // Missing and null args both become an empty string, whereas a missing payload of an event
  // becomes "null".
  out.message = PageMessage{.kind = PageMessage::Kind::Command,
                            .id_json = out.id_json,
                            .name = cmd->text,
                            .body_json = args && !args->is_null() ? write(*args) : std::string{}};
  return out;
}

// Both texts are inserted unescaped and must already be valid JSON. With id "7", ok true and an
// empty value the result is {"id":7,"ok":true,"result":null}.
std::string reply_text(std::string_view id_json, bool ok, std::string_view value_json) {
  if (value_json.empty()) value_json = "null";
  return ok ? fmt::format(R"({{"id":{},"ok":true,"result":{}}})", id_json, value_json)
            : fmt::format(R"({{"id":{},"ok":false,"error":{}}})", id_json, value_json);
}

std::string event_text(std::string_view name, std::string_view payload_json) {
  if (payload_json.empty()) payload_json = "null";
  // The name is plain text and is quoted here; the payload is expected to be JSON already.
  return fmt::format(R"({{"event":{},"payload":{}}})", json::quote(name), payload_json);
}

} // namespace vornix::bridge_detail
