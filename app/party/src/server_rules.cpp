// Which peers, hosts and origins may talk to the party, the request's parts and the routes' hooks.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>

#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <fmt/format.h>

#include "server_net.hpp"
#include "vornix/base/text.hpp"

namespace vornix {

namespace websocket = beast::websocket;

namespace party_detail {

std::optional<std::string> query_password(const PartyRequest& r) {
  const auto raw = r.query("password");
  if (!raw) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < raw->size(); ++i) {
    const char c = (*raw)[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < raw->size() && std::isxdigit(static_cast<unsigned char>((*raw)[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>((*raw)[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(raw->substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

struct Hooks {
  std::mutex mutex;
  party::MobileRoute mobile;
  party::PageRoute pages;
  party::MobilePatchSource patches;
  party::PartyAuditSink audit;
};
Hooks& hooks() {
  static Hooks h;
  return h;
}

} // namespace

// Which peers may talk to the party at all: this machine and the local networks.
bool peer_allowed(const asio::ip::address& address) {
  if (address.is_v4()) {
    const auto o = address.to_v4().to_bytes();
    return o[0] == 127 || o[0] == 10 || (o[0] == 172 && o[1] >= 16 && o[1] <= 31) || (o[0] == 192 && o[1] == 168) ||
           (o[0] == 169 && o[1] == 254);
  }
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return peer_allowed(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  return v6.is_loopback() || v6.is_link_local() || (v6.to_bytes()[0] & 0xfe) == 0xfc;
}

// A Host the party answers to: an IP literal, "localhost" or a ".local" name, with an optional port.
bool host_allowed(std::string_view host) {
  if (host.empty()) return false;
  std::string_view name = host;
  if (name.starts_with('[')) {
    const auto close = name.find(']');
    if (close == std::string_view::npos) return false;
    const std::string inner(name.substr(1, close - 1));
    in6_addr a{};
    return ::inet_pton(AF_INET6, inner.c_str(), &a) == 1;
  }
  if (const auto colon = name.rfind(':'); colon != std::string_view::npos) name = name.substr(0, colon);
  const std::string lower = ascii_lower(name);
  in_addr a{};
  if (::inet_pton(AF_INET, lower.c_str(), &a) == 1) return true;
  return lower == "localhost" || (lower.size() > 6 && lower.ends_with(".local"));
}

// A browser's Origin must be the party's own: the same scheme and host the request was sent to.
bool origin_allowed(const PartyRequest& r) {
  const auto origin = r.header("origin");
  if (!origin) return true;
  const auto host = r.header("host").value_or("");
  return *origin == fmt::format("http://{}", host);
}

// The pages that open the socket were served by the HTTP port: theirs is the party's origin here.
bool ws_origin_allowed(const PartyRequest& r, std::uint16_t http_port) {
  const auto origin = r.header("origin");
  if (!origin) return true;
  std::string_view host = r.header("host").value_or("");
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos)
    host = host.substr(0, colon);
  return *origin == fmt::format("http://{}:{}", host, http_port);
}

} // namespace party_detail

using namespace party_detail;

bool is_benign_socket_error(const std::error_code& error) {
  if (!error) return true;
  const beast::error_code ec(error);
  // The WebSocket layer's protocol and handshake faults, and the upgrade request's, are a guest's
  // business; an oversized message or text that is not UTF-8 is worth a line.
  if (ec.category() == websocket::make_error_code(websocket::error::closed).category())
    return ec != websocket::error::message_too_big && ec != websocket::error::bad_frame_payload;
  if (ec.category() == http::make_error_code(http::error::end_of_stream).category()) return true;
  if (ec == beast::error::timeout || ec == asio::error::eof) return true;
  // Time-outs, resets and closes, as Asio reports them and as the system does.
  for (const auto& code : {asio::error::timed_out, asio::error::connection_reset, asio::error::connection_aborted,
                           asio::error::broken_pipe, asio::error::not_connected, asio::error::shut_down, asio::error::would_block,
                           asio::error::try_again, asio::error::operation_aborted, asio::error::network_reset})
    if (ec == code) return true;
  for (const auto code : {std::errc::timed_out, std::errc::connection_reset, std::errc::connection_aborted,
                          std::errc::broken_pipe, std::errc::not_connected, std::errc::operation_would_block,
                          std::errc::resource_unavailable_try_again, std::errc::operation_canceled, std::errc::network_reset})
    if (error == code) return true;
  return false;
}

// ---- the request's parts ----

std::optional<std::string_view> PartyRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ascii_iequal(k, name)) return std::string_view(v);
  return std::nullopt;
}

std::optional<std::string_view> PartyRequest::query(std::string_view name) const {
  const auto q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(target).substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) return eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::optional<std::string> PartyRequest::access_token() const {
  if (const auto auth = header("authorization"); auth && auth->starts_with("Bearer "))
    return std::string(trim_white_space(auth->substr(7)));
  if (const auto token = query("token")) return std::string(*token);
  return std::nullopt;
}

namespace party {

void set_mobile_routes(MobileRoute route) {
  std::lock_guard lock(hooks().mutex);
  hooks().mobile = std::move(route);
}
void set_party_pages(PageRoute pages) {
  std::lock_guard lock(hooks().mutex);
  hooks().pages = std::move(pages);
}
void set_mobile_patch_source(MobilePatchSource source) {
  std::lock_guard lock(hooks().mutex);
  hooks().patches = std::move(source);
}
void set_party_audit_sink(PartyAuditSink sink) {
  std::lock_guard lock(hooks().mutex);
  hooks().audit = std::move(sink);
}

} // namespace party

namespace party_detail {

party::MobileRoute mobile_route() {
  std::lock_guard lock(hooks().mutex);
  return hooks().mobile;
}
party::PageRoute page_route() {
  std::lock_guard lock(hooks().mutex);
  return hooks().pages;
}
party::MobilePatchSource patch_source() {
  std::lock_guard lock(hooks().mutex);
  return hooks().patches;
}
void audit(Application& app, party::PartyAuditLine line) {
  party::PartyAuditSink sink;
  {
    std::lock_guard lock(hooks().mutex);
    sink = hooks().audit;
  }
  if (sink) sink(app, line);
}

} // namespace party_detail

} // namespace vornix
