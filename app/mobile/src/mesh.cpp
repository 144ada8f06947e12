/*
 * Keeps at most one mesh session in the app state and moves the party sync hub's mode with it:
 * Host on creating, Follower on joining, Off on ending. A new session replaces the stored one. The
 * mode changes even when the state has no session slot, and then current_mesh_session reports
 * nothing.
 */
#include "vornix/mobile/mesh.hpp"

#include <array>
#include <chrono>

#include "vornix/base/ids.hpp"
#include "vornix/base/text.hpp"
#include "vornix/party/party.hpp"
#include "vornix/shell/app_state.hpp"

namespace vornix {
namespace {

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

MeshSession make_session(AppState& state, std::string join_code, std::uint32_t peers) {
  return MeshSession{.session_id = uuid_v4(),
                     .join_code = std::move(join_code),
                     .host_id = party_sync_hub(state)->host_id(),
                     .created_at_ms = now_ms(),
                     .peer_count = peers};
}

// Without a slot or its lock nothing is kept, yet the caller still returns its session.
void store(AppState& state, const MeshSession& session) {
  if (!state.mesh_session) return;
  if (auto slot = state.mesh_session->lock()) **slot = std::make_shared<MeshSession>(session);
}

} // namespace

std::string generate_mesh_join_code() {
  std::array<std::uint8_t, 24> bytes{};
  random_bytes(bytes);
  std::string code;
  for (std::size_t i = 0; i < 6; ++i) {
    // 32 random bits per digit; only the low byte counts.
    code.push_back(static_cast<char>('0' + bytes[i * 4] % 10));
  }
  return code;
}

MeshSession create_mesh_session(AppState& state) {
  MeshSession session = make_session(state, generate_mesh_join_code(), 0);
  party_sync_hub(state)->set_mode(PartySyncMode::Host);
  store(state, session);
  return session;
}

Result<MeshSession> join_mesh_session(AppState& state, std::string_view join_code) {
  const std::string_view code = trim_white_space(join_code);
  // Checked before the mode is set, so a code such as " 12 " leaves the hub and the stored session
  // as they were.
  if (code.size() < 4) return fail("Código inválido");
  party_sync_hub(state)->set_mode(PartySyncMode::Follower);
  MeshSession session = make_session(state, std::string(code), 1);
  store(state, session);
  return session;
}

std::optional<MeshSession> current_mesh_session(AppState& state) {
  if (!state.mesh_session) return std::nullopt;
  auto slot = state.mesh_session->lock();
  if (!slot || !**slot) return std::nullopt;
  // Through the lock and the shared pointer to the session, copied while the lock is held.
  return ***slot;
}

void end_mesh_session(AppState& state) {
  party_sync_hub(state)->set_mode(PartySyncMode::Off);
  if (!state.mesh_session) return;
  if (auto slot = state.mesh_session->lock()) (*slot)->reset();
}

} // namespace vornix
