#pragma once

// Mesh sessions: this desktop hosts or follows one shared listening session at a time. The record lives
// in memory only; creating, joining and ending switch the party sync hub between host, follower and off.
// Joining checks the code's form only: no network traffic is made here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"

namespace vornix {

struct AppState;

class MeshSession {
public:
  std::string session_id;
  std::string join_code;
  bool metadata_only = true;
  std::string host_id;
  std::uint64_t created_at_ms = 0;
  bool active = true;
  std::uint32_t peer_count = 0;
};

// Six digits, each the low byte of 32 random bits modulo 10.
[[nodiscard]] std::string generate_mesh_join_code();

[[nodiscard]] MeshSession create_mesh_session(AppState& state);
// "Código inválido" for fewer than 4 bytes after trimming.
[[nodiscard]] Result<MeshSession> join_mesh_session(AppState& state, std::string_view join_code);
[[nodiscard]] std::optional<MeshSession> current_mesh_session(AppState& state);
void end_mesh_session(AppState& state);

} // namespace vornix

template <>
struct vornix::json::Record<vornix::MeshSession> {
  static constexpr std::string_view name = "MeshSession";
  static constexpr auto fields = std::tuple{json::member("sessionId", &MeshSession::session_id),
                                            json::member("joinCode", &MeshSession::join_code),
                                            json::member("metadataOnly", &MeshSession::metadata_only),
                                            json::member("hostId", &MeshSession::host_id),
                                            json::member("createdAtMs", &MeshSession::created_at_ms),
                                            json::member("active", &MeshSession::active),
                                            json::member("peerCount", &MeshSession::peer_count)};
};
