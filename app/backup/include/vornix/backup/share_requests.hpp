#pragma once

// Share requests: a party client asks the host for the playing track; the host approves (a single-use
// download token valid for 900 s and a ready link the client's status poll takes once) or declines.
// Everything lives in memory. Each of the three maps has its own lock, held briefly and never two at once;
// the library database lock, when needed, is taken before any of them. Times are monotonic.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"

namespace vornix {

class Clock;
class EventSink;
struct AppState;
struct Database;
struct Track;

inline constexpr std::chrono::seconds kShareRequestLifetime{120};
inline constexpr std::chrono::seconds kShareTokenLifetime{900};
inline constexpr std::size_t kMaxPendingShareRequests = 32;
inline constexpr std::uint16_t kDefaultSharePort = 28765;

struct PendingShareRequest {
  std::string request_id;
  std::string track_id;
  std::string track_title;
  std::string track_artist;
  std::string requester;
  std::chrono::steady_clock::time_point created_at;
};

struct ShareDownloadToken {
  std::string track_id;
  std::string requester;
  std::chrono::steady_clock::time_point expires_at;
};

// Payload of "vornix-share-ready" and the approval's answer.
struct ShareReady {
  std::string request_id;
  std::string download_url;
  std::string track_title;
};

// Reply of create_share_request to the party server.
struct ShareRequestReply {
  bool ok = true;
  std::string request_id;
  bool pending = true;
};

// What the request needs of the party's published state: the playing track, if any.
struct ShareSnapshot {
  std::optional<std::string> track_id;
  std::optional<std::string> track_title;
  std::optional<std::string> track_artist;
};

class ShareState {
public:
  explicit ShareState(const Clock* clock = nullptr);

  // Fails with "Demasiadas solicitudes pendientes" while 32 live requests wait for an answer.
  [[nodiscard]] Result<std::string> store_pending_share_request(std::string track_id, std::string title, std::string artist,
                                                                std::string requester);
  [[nodiscard]] std::optional<PendingShareRequest> take_pending_share_request(std::string_view request_id);
  [[nodiscard]] std::string issue_share_download_token(std::string track_id, std::string requester);
  void store_ready_share_link(std::string request_id, std::string token);
  [[nodiscard]] std::optional<std::string> take_ready_share_link(std::string_view request_id);
  [[nodiscard]] std::optional<ShareDownloadToken> take_share_download_token(std::string_view token);

private:
  std::chrono::steady_clock::time_point now() const;
  void prune_expired_share_requests();
  void prune_expired_share_download_tokens();

  const Clock* clock_;
  std::mutex pending_mutex_;
  std::map<std::string, PendingShareRequest, std::less<>> pending_;
  std::mutex tokens_mutex_;
  std::map<std::string, ShareDownloadToken, std::less<>> tokens_;
  std::mutex ready_mutex_;
  std::map<std::string, std::string, std::less<>> ready_;
};

// The application state's share state, made on first use.
[[nodiscard]] ShareState& share_state(AppState& state);

// What share requests ask of the vault and the party, installed by the modules that own them. Unset
// hooks: nothing is in the vault, no party server runs, and links name the loopback address.
struct ShareHooks {
  // Whether the track's file lies in a vault folder while the vault is locked.
  std::function<Result<bool>(AppState&, Database&, const Track&)> track_file_locked;
  // Whether the vault refuses the track (folder or private playlist) while locked.
  std::function<Result<bool>(AppState&, Database&, const Track&)> vault_refuses_track;
  std::function<std::optional<std::uint16_t>(AppState&)> party_server_port;
  std::function<std::string(std::uint16_t port)> lan_base_url;
};
void set_share_hooks(ShareHooks hooks);

// Errors: "No hay nada reproduciéndose", the poisoned lock, the database error, "Pista no encontrada",
// "Esta pista está protegida por Vornix Vault", the pending cap.
[[nodiscard]] Result<ShareRequestReply> create_share_request(EventSink& app, AppState& state, const ShareSnapshot& snapshot,
                                                             const std::string& requester);
// Errors: "Solicitud expirada o inexistente", the poisoned lock, the database error, "Pista no encontrada",
// "Vault bloqueado — no se puede compartir esta pista". The request is consumed either way.
[[nodiscard]] Result<ShareReady> approve_share_request(EventSink& app, AppState& state, std::string_view request_id);
void decline_share_request(AppState& state, std::string_view request_id);

} // namespace vornix

template <>
struct vornix::json::Record<vornix::ShareReady> {
  static constexpr std::string_view name = "ShareReady";
  static constexpr auto fields = std::tuple{json::member("requestId", &ShareReady::request_id),
                                            json::member("downloadUrl", &ShareReady::download_url),
                                            json::member("trackTitle", &ShareReady::track_title)};
};
template <>
struct vornix::json::Record<vornix::ShareRequestReply> {
  static constexpr std::string_view name = "ShareRequestReply";
  static constexpr auto fields = std::tuple{json::member("ok", &ShareRequestReply::ok),
                                            json::member("request_id", &ShareRequestReply::request_id),
                                            json::member("pending", &ShareRequestReply::pending)};
};
