// The phone API's requests on any bytes: "METHOD TARGET" on the first line, "Name: value" headers, an empty
// line, then the body. The routes under "/api/mobile/" with a credential check that passes only for
// "Authorization: Bearer ok", the action body reader, the limit and the link label. No crash; a request
// without the credential is refused; an answer's status is a real one.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_driver.hpp"
#include "vornix/mobile/mobile.hpp"
#include "vornix/party/party.hpp"
#include "vornix/party/routes.hpp"

namespace {

class BearerOk final : public vornix::party::PartyAccess {
public:
  bool password_required() const override { return false; }
  vornix::party::AccessDecision authorize(const vornix::party::PartyRequest& r) const override {
    return {.allowed = r.header("Authorization") == "Bearer ok"};
  }
};

[[noreturn]] void broken(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %.400s\n", what, detail.c_str());
  std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  vornix::party::PartyRequest req;
  req.peer = "127.0.0.1";
  const auto head_end = in.find("\n\n");
  std::string_view head = in.substr(0, head_end);
  if (head_end != std::string_view::npos) req.body = std::string(in.substr(head_end + 2));
  const auto line_end = head.find('\n');
  const std::string_view first = head.substr(0, line_end);
  const auto space = first.find(' ');
  req.method = std::string(first.substr(0, space));
  if (space != std::string_view::npos) req.target = std::string(first.substr(space + 1));
  req.path = req.target.substr(0, req.target.find('?'));
  if (req.path.empty()) req.path = "/";
  for (std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 1);
       !rest.empty();) {
    const auto end = rest.find('\n');
    const std::string_view h = rest.substr(0, end);
    if (const auto colon = h.find(':'); colon != std::string_view::npos) {
      std::string_view v = h.substr(colon + 1);
      while (v.starts_with(' ')) v.remove_prefix(1);
      req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(v));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  const BearerOk access;
  req.access = &access;
  const auto answer = vornix::handle_mobile_request(nullptr, req);
  if (answer.status < 100 || answer.status > 599) broken("no status", answer.body);
  if (!access.authorize(req).allowed && answer.status != 401) broken("an uncredentialed request was not refused", answer.body);
  if (auto action = vornix::parse_mobile_action_request(req.body)) (void)vornix::mobile_link_label(action->url);
  (void)vornix::mobile_link_label(req.body);
  const auto limit = vornix::mobile_limit(req, 12, 32);
  if (limit > 32) broken("a limit above its cap", req.target);
  return 0;
}
