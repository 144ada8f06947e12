#pragma once

// The LAN identity server: another device of the same user fetches this device's signed account
// bundle (GET /identity/bundle) and pushes its own back (POST /identity/push), each opened by the token
// of this device's last pairing offer in the header X-Vornix-Token. Nothing listens until the first
// server start, pairing offer or switch to LAN mode; it then binds the address that offers publish.
// A stopped server keeps its socket and answers every request 503 "detenido".
//
// A token lives 300 s and opens one bundle and one push; a newer offer replaces it. The body of a push
// must carry a signature that verifies, and is imported from memory.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/guarded.hpp"
#include "vornix/identity/account.hpp"

namespace vornix {

struct AppState;

inline constexpr std::uint16_t kIdentitySyncPort = 8768;
inline constexpr std::chrono::seconds kPairingTokenLifetime{300};
// Settings (environment) that move the server: an IPv4 address to bind instead of the LAN address,
// and a port (0: any free one; offers then publish the port taken).
inline constexpr std::string_view kIdentitySyncAddressEnv = "VORNIX_IDENTITY_SYNC_ADDRESS";
inline constexpr std::string_view kIdentitySyncPortEnv = "VORNIX_IDENTITY_SYNC_PORT";

struct PendingPairingToken {
  std::string token;
  std::chrono::steady_clock::time_point expires_at;
  bool bundle_used = false;
  bool push_used = false;
};

// What a token is asked to open.
enum class TokenUse : std::uint8_t { Bundle, Push };

struct IdentityServerLimits {
  std::size_t max_header_bytes = 16 * 1024;
  std::size_t max_body_bytes = 64u << 20;         // a longer push is answered 413 unread
  std::chrono::milliseconds request_time{30'000}; // its first byte, then the whole request, must arrive within it (408)
  std::size_t max_connections = 32;               // past it, the oldest connection still sending is dropped
  std::size_t max_per_peer = 16;                  // past it, that peer's oldest one still sending is dropped
};

// What the routes need of the application; the real one works on AppState (make_app_identity_backend).
struct IdentityServerBackend {
  // Builds the signed bundle under the library lock; the error's message is the 500 body.
  std::function<Result<std::vector<std::uint8_t>>(const std::optional<std::string>& settings)> build_bundle;
  // The export stamp after a served bundle (failures ignored).
  std::function<void()> stamp_export;
  // Imports pushed bytes under the library lock, refusing an "invalid" or "missing" signature.
  std::function<Result<AccountImportResult>(std::span<const std::uint8_t> body)> import_push;
};

struct IdentityHttpRequest {
  std::string method;
  std::string target;
  std::optional<std::string> token; // the X-Vornix-Token header
  std::string body;
};

struct IdentityHttpAnswer {
  unsigned status = 200;
  std::string content_type; // empty: none
  std::string body;
};

struct LanEndpoint {
  std::string address;
  std::uint16_t port = 0;
};

class IdentityLanListener;

// The server's shared state, one per process (AppState keeps it). Its cells have their own locks, never
// held together.
class IdentitySyncState {
public:
  IdentitySyncState();
  ~IdentitySyncState();
  IdentitySyncState(const IdentitySyncState&) = delete;
  IdentitySyncState& operator=(const IdentitySyncState&) = delete;

  Guarded<bool> stopped{false};
  Guarded<std::optional<PendingPairingToken>> pending_token;
  Guarded<std::optional<std::string>> bundle_settings;

  // Starts listening on `where` unless already listening (then the running endpoint is returned, even
  // when `where` differs). A bind failure is the error: "no se pudo escuchar en A:P: <reason>".
  [[nodiscard]] Result<LanEndpoint> ensure_listening(const LanEndpoint& where, IdentityServerBackend backend,
                                                     IdentityServerLimits limits = {});
  // Where it listens; nothing before the first ensure_listening.
  [[nodiscard]] std::optional<LanEndpoint> endpoint() const;
  // Closes the socket (process end, tests).
  void close_listener();

private:
  mutable std::mutex listener_mutex_;
  std::unique_ptr<IdentityLanListener> listener_;
};

[[nodiscard]] std::shared_ptr<IdentitySyncState> new_identity_sync_state();
void request_identity_sync_stop(IdentitySyncState& state);
void clear_identity_sync_stop(IdentitySyncState& state);
void store_identity_sync_settings(IdentitySyncState& state, std::optional<std::string> settings);
// Records a fresh token for 300 s, replacing any other; false when the lock is poisoned.
bool record_pairing_token(IdentitySyncState& state, std::string token,
                          std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// Checks the token in constant time and, when it is good for `use`, spends that use.
[[nodiscard]] bool take_pairing_token(IdentitySyncState& state, std::optional<std::string_view> token, TokenUse use,
                                      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// One request, answered: the routing, token and stop rules above. Any thread; the backend calls take
// the library lock themselves.
[[nodiscard]] IdentityHttpAnswer handle_identity_request(IdentitySyncState& state, const IdentityHttpRequest& request,
                                                         const IdentityServerBackend& backend);

// The backend on the application state: bundle and import under the library lock, the export stamp in
// the data directory. 500 "estado no disponible" once the state is gone.
[[nodiscard]] IdentityServerBackend make_app_identity_backend(std::weak_ptr<AppState> app);

// Where the server binds: the settings, else the LAN address and port 8768.
[[nodiscard]] LanEndpoint identity_server_endpoint();

// The state AppState holds; a process-wide one when set-up made none (safe mode, tools).
[[nodiscard]] std::shared_ptr<IdentitySyncState> identity_sync_state(AppState& state);

} // namespace vornix
