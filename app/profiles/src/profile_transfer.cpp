#include "vornix/profiles/profile_transfer.hpp"

#include <fmt/format.h>

#include "vornix/base/ids.hpp"
#include "vornix/base/text.hpp"
#include "vornix/db/history_store.hpp"
#include "vornix/db/lyrics_store.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/profiles/manager.hpp"
#include "vornix/profiles/paths.hpp"

namespace vornix {

namespace fs = std::filesystem;

Result<Database> open_profile_database_by_id(const fs::path& data_dir, std::string_view profile_id) {
  const std::string context = fmt::format("abrir DB del perfil {}", profile_id);
  if (!is_plain_profile_id(profile_id)) return fail(Error("id de perfil no válido").context(context));
  auto db = TRY_CTX(context, open_database(profile_paths(data_dir, profile_id).database));
  apply_mmap_pragma(db);
  return db;
}

Result<BridgeTrackResult> bridge_track_between_databases(Database& source, Database& target,
                                                         std::string_view target_profile_id, std::string_view track_id) {
  auto track = TRY(get_track_by_id(source, track_id));
  if (!track) return fail(fmt::format("pista no encontrada: {}", track_id));

  BridgeTrackResult result{.target_profile_id = std::string(target_profile_id),
                           .source_track_id = std::string(track_id),
                           .target_track_id = {},
                           .file_path = track->file_path};
  auto existing = TRY(get_track_by_file_path(target, track->file_path));
  if (existing) {
    result.target_track_id = existing->id;
    result.already_existed = true;
  } else {
    Track copy = *track;
    copy.id = uuid_v4();
    TRY(upsert_track(target, copy));
    result.target_track_id = copy.id;
  }

  result.listen_sessions_copied = TRY(copy_listen_sessions(target, source, track_id, result.target_track_id));

  if (auto lyrics = read_track_lyrics_row(source, track_id); lyrics && *lyrics) {
    TrackLyrics row = **lyrics;
    row.track_id = result.target_track_id;
    result.lyrics_copied = upsert_track_lyrics(target, row).has_value();
  }
  return result;
}

Result<BridgeTrackResult> bridge_track_between_profiles(const fs::path& data_dir, const std::vector<ProfileEntry>& entries,
                                                        std::string_view source_profile_id,
                                                        std::string_view target_profile_id, std::string_view track_id) {
  if (source_profile_id == target_profile_id) return fail(std::string(kBridgeSameProfileText));
  const bool registered =
      std::any_of(entries.begin(), entries.end(), [&](const ProfileEntry& e) { return e.id == target_profile_id; });
  if (!registered) return fail(std::string(kBridgeTargetMissingText));
  auto source = TRY(open_profile_database_by_id(data_dir, source_profile_id));
  auto target = TRY(open_profile_database_by_id(data_dir, target_profile_id));
  return bridge_track_between_databases(source, target, target_profile_id, track_id);
}

Result<std::string> check_ingest_profile(ProfileManager& manager, std::optional<std::string_view> profile_id) {
  const auto session = current_profile_session(manager);
  if (!profile_id) {
    if (session) return session->entry.id;
    return fail("PROFILE_INGEST_NO_SESSION: no hay perfil activo para ingesta");
  }
  std::string_view id = *profile_id;
  id = trim_ascii_space(id);
  if (id.empty()) return fail("ProfileID vacío en la solicitud de ingesta");
  if (!session) return fail("PROFILE_INGEST_NO_SESSION: no hay perfil activo para validar ingesta");
  if (id != session->entry.id)
    return fail(fmt::format("PROFILE_INGEST_MISMATCH: el enlace debe enviarse al perfil activo ({})", session->entry.id));
  auto registry = read_root_manifest(manager);
  if (!registry) return fail(registry.error().text());
  if (find_profile_entry(*registry, id) == nullptr) return fail(fmt::format("Perfil no encontrado: {}", id));
  return std::string(id);
}

bool is_dual_profile_mode(ProfileManager& manager) {
  auto registry = read_root_manifest(manager);
  return registry && registry->dual_enabled;
}

AudioHandoffOutcome audio_handoff_for_switch(const AudioHandoffPorts& ports, const Clock& clock) {
  auto breadcrumb = [&](std::string_view message) {
    if (ports.breadcrumb) ports.breadcrumb("audio_handoff", message);
  };
  auto stop = [&] {
    if (ports.send_stop) (void)ports.send_stop();
  };
  if (!ports.send_fade_out_stop) return AudioHandoffOutcome::EngineNotStarted;
  if (auto sent = ports.send_fade_out_stop(500); !sent) {
    if (sent.error().message().find("no inicializado") != std::string::npos) return AudioHandoffOutcome::EngineNotStarted;
    breadcrumb(fmt::format("stop_with_fade: {}", sent.error().message()));
    stop();
  }
  const auto deadline = clock.steady() + kAudioHandoffWait;
  while (true) {
    const AudioEngineStatus status = ports.snapshot_status ? ports.snapshot_status() : AudioEngineStatus{};
    if (!status.active && !status.crossfading) {
      if (ports.ensure_normal_priority) ports.ensure_normal_priority();
      return AudioHandoffOutcome::Silent;
    }
    if (clock.steady() >= deadline) {
      breadcrumb("timeout esperando silencio OXE en cambio de perfil");
      stop();
      return AudioHandoffOutcome::ForcedStop;
    }
    clock.sleep_for(kAudioHandoffPoll);
  }
}

} // namespace vornix
