#include "request_rules.hpp"

#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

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

bool origin_allowed(std::string_view origin, std::uint16_t port) {
  const std::string o = lower(origin);
  return o == fmt::format("http://127.0.0.1:{}", port) || o == fmt::format("http://localhost:{}", port);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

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

} // namespace

std::string token_cookie_name(std::uint16_t port) { return fmt::format("vornix_bridge_{}", port); }

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  return diff == 0;
}

Admission admit(const RequestFacts& request, std::uint16_t port, std::string_view token) {
  Admission refused;
  if (token.empty() || !host_allowed(request.host, port)) return refused;
  if (request.origin ? !origin_allowed(*request.origin, port) : request.websocket) return refused;

  auto url = boost::urls::parse_origin_form(request.target);
  if (!url) return refused;

  Admission a;
  bool query_ok = false;
  for (const auto& param : url->params()) {
    if (param.key != "token") continue;
    if (!param.has_value || !same_secret(param.value, token)) return refused; // a wrong token is never outvoted
    query_ok = true;
  }
  const auto cookie = cookie_value(request.cookie, token_cookie_name(port));
  const bool cookie_ok = cookie && same_secret(*cookie, token);
  if (!query_ok && !cookie_ok) return refused;

  a.allowed = true;
  a.path = std::string(url->encoded_path());
  if (a.path.empty()) a.path.push_back('/');
  a.token_in_query = query_ok;
  return a;
}

ParsedMessage parse_page_message(std::string_view text) {
  ParsedMessage out;
  auto parsed = json::parse(text);
  if (!parsed) {
    out.error = parsed.error().context("mensaje del puente no válido");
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
  if (id && (id->is_number() || id->is_string())) out.id_json = write(*id);
  if (out.id_json.empty()) {
    out.error = Error("mensaje del puente no válido: falta \"id\"");
    return out;
  }
  const json::Value* cmd = v.find("cmd");
  if (!cmd || !cmd->is_string()) {
    out.error = Error("mensaje del puente no válido: falta \"cmd\"");
    return out;
  }
  const json::Value* args = v.find("args");
  out.message = PageMessage{.kind = PageMessage::Kind::Command,
                            .id_json = out.id_json,
                            .name = cmd->text,
                            .body_json = args && !args->is_null() ? write(*args) : std::string{}};
  return out;
}

std::string reply_text(std::string_view id_json, bool ok, std::string_view value_json) {
  if (value_json.empty()) value_json = "null";
  return ok ? fmt::format(R"({{"id":{},"ok":true,"result":{}}})", id_json, value_json)
            : fmt::format(R"({{"id":{},"ok":false,"error":{}}})", id_json, value_json);
}

std::string event_text(std::string_view name, std::string_view payload_json) {
  if (payload_json.empty()) payload_json = "null";
  return fmt::format(R"({{"event":{},"payload":{}}})", json::quote(name), payload_json);
}

} // namespace vornix::bridge_detail
