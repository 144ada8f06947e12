#pragma once

// What the party's HTTP server hands to the routes that live above it (the mobile API) and what those
// routes may ask of it: the request as read, the answer to write, the credentials check, and the
// WebSocket push of library patches. No server types here: the server itself stays in its .cpp.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornix {

class Application;

namespace party {

// The outcome of a credential check.
struct AccessDecision {
  bool allowed = false;
  // > 0: refused without a check, because the peer or the whole server must first wait this many
  // seconds after too many failed checks (429 "Demasiados intentos — espera N s").
  std::int64_t wait_secs = 0;
};

// The party's credentials as the server holds them; lives as long as the request.
class PartyAccess {
public:
  virtual ~PartyAccess() = default;
  // A party password is set (in memory, else as a stored hash), or cannot be read.
  [[nodiscard]] virtual bool password_required() const = 0;
  // The access token of the request is valid; else its `password` query value passes the password check.
  // Failed password checks count against the peer and the server, and make them wait.
  [[nodiscard]] virtual AccessDecision authorize(const struct PartyRequest& request) const = 0;
};

struct PartyRequest {
  std::string method;                                       // "GET", "POST", …
  std::string target;                                       // as on the request line, query included
  std::string path;                                         // target up to the first "?"; "/" when empty
  std::vector<std::pair<std::string, std::string>> headers; // in the order received
  std::string body;                                         // whole body (at most 64 KiB)
  std::string peer;                                         // the client's IP address, no port
  const PartyAccess* access = nullptr;                      // never null inside a route

  // The first header of that name (ASCII case ignored).
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
  // The first value of a query parameter, as it stands in the target (no percent-decoding).
  [[nodiscard]] std::optional<std::string_view> query(std::string_view name) const;
  // The token of "Authorization: Bearer …" (exactly that scheme), else the `token` query value.
  [[nodiscard]] std::optional<std::string> access_token() const;
};

struct PartyResponse {
  unsigned status = 200;
  std::string content_type = "application/json; charset=utf-8";
  std::string body;
  // Extra headers; the server adds the cross-origin ones (replacing any of the same name).
  std::vector<std::pair<std::string, std::string>> headers;
};

inline constexpr std::string_view kPartyJson = "application/json; charset=utf-8";
inline constexpr std::string_view kPartyText = "text/plain; charset=utf-8";

// Every request whose path begins "/api/mobile/" (any method; OPTIONS is answered before). `app` is null
// before the application state exists. The route runs on a worker of the server's pool and may block.
using MobileRoute = std::function<PartyResponse(Application* app, const PartyRequest& request)>;
// Set once by the mobile module before the party starts; empty: such paths answer 404 "404".
void set_mobile_routes(MobileRoute route);

// The phone pages, manifest and icons: asked for every GET that no party route answers; nothing: 404 "404".
using PageRoute = std::function<std::optional<PartyResponse>(const PartyRequest& request)>;
void set_party_pages(PageRoute pages);

// A library patch for phones ("mobile_patch" over the WebSocket).
struct MobilePatchMessage {
  std::string kind;
  std::uint64_t revision = 0;
  std::string at;
  std::optional<std::string> job_id;
  std::optional<std::string> label;
};
// Each WebSocket session asks this with the revision it sent last and forwards what it returns.
using MobilePatchSource = std::function<std::optional<MobilePatchMessage>(Application& app, std::uint64_t after)>;
void set_mobile_patch_source(MobilePatchSource source);
// Wakes every session of the running party so it asks the source at once (no-op without a party).
void notify_mobile_patch(Application& app);

// One remote command for the audit log (the party appends it; the sink writes the file).
struct PartyAuditLine {
  std::string remote_addr;
  std::string action; // display name: "Next", "PlayTrackId", …
  std::optional<std::string> track_title;
  std::optional<std::string> track_artist;
  std::optional<std::string> device_hint;
};
using PartyAuditSink = std::function<void(Application& app, const PartyAuditLine& line)>;
void set_party_audit_sink(PartyAuditSink sink);

} // namespace party
} // namespace vornix
