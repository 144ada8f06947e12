#pragma once

// Profile boundaries for the rest of the system: copying a track (row, listening history, lyrics) from
// one profile's library into another's, checking that an ingest request belongs to the active profile,
// and fading the audio engine out before a switch.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vornix/base/clock.hpp"
#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"
#include "vornix/db/database.hpp"
#include "vornix/profiles/registry.hpp"

namespace vornix {

class ProfileManager;

inline constexpr std::string_view kBridgeSameProfileText = "BRIDGE_SAME_PROFILE: origen y destino son el mismo perfil";
inline constexpr std::string_view kBridgeTargetMissingText = "BRIDGE_TARGET_MISSING: perfil destino no encontrado";

struct BridgeTrackResult {
  std::string target_profile_id;
  std::string source_track_id;
  std::string target_track_id;
  std::string file_path;
  std::uint32_t listen_sessions_copied = 0;
  bool lyrics_copied = false;
  bool already_existed = false;

  friend bool operator==(const BridgeTrackResult&, const BridgeTrackResult&) = default;
};

// {data folder}/profiles/{id}/vornix.db opened apart from the application's handle, with the mmap
// pragma on both connections. Failure: "abrir DB del perfil {id}" around the cause; an id that is not
// a plain folder name fails the same way without touching the disk.
[[nodiscard]] Result<Database> open_profile_database_by_id(const std::filesystem::path& data_dir, std::string_view profile_id);

// Copies one track from `source` into `target`, reusing a target track with the same file path.
// `entries` is the registry's list; the target must be in it.
[[nodiscard]] Result<BridgeTrackResult> bridge_track_between_profiles(const std::filesystem::path& data_dir,
                                                                      const std::vector<ProfileEntry>& entries,
                                                                      std::string_view source_profile_id,
                                                                      std::string_view target_profile_id,
                                                                      std::string_view track_id);
// The same with both databases already open (the playlist bridge opens each once).
[[nodiscard]] Result<BridgeTrackResult> bridge_track_between_databases(Database& source, Database& target,
                                                                       std::string_view target_profile_id,
                                                                       std::string_view track_id);

// The profile an ingest request goes to: the active one. Errors are the front-end texts.
[[nodiscard]] Result<std::string> check_ingest_profile(ProfileManager& manager, std::optional<std::string_view> profile_id);
// dual_enabled of the cached registry; false when it cannot be read.
[[nodiscard]] bool is_dual_profile_mode(ProfileManager& manager);

// ---- audio hand-off -------------------------------------------------------------------------------

// 0, 1, 2 as the session stores them.
enum class AudioHandoffOutcome : std::uint8_t { Silent = 0, ForcedStop = 1, EngineNotStarted = 2 };

struct AudioEngineStatus {
  bool active = false;
  bool crossfading = false;
};

// The audio engine and the optimizer as the hand-off reaches them. Empty `send_fade_out_stop`: the
// engine was never started.
struct AudioHandoffPorts {
  // FadeOutStop with the fade length; its error text (e.g. "OXE no inicializado").
  std::function<Status(std::uint32_t fade_ms)> send_fade_out_stop;
  std::function<Status()> send_stop;
  std::function<AudioEngineStatus()> snapshot_status;
  // Sets the process priority (and the optimizer's record of it) back to normal when it is not.
  std::function<void()> ensure_normal_priority;
  std::function<void(std::string_view tag, std::string_view message)> breadcrumb;
};

inline constexpr std::chrono::milliseconds kAudioHandoffWait{3500};
inline constexpr std::chrono::milliseconds kAudioHandoffPoll{20};

// Fades out (500 ms) and waits, polling every 20 ms, at most 3.5 s for silence; stops hard after
// that. Never fails. Blocks the calling thread.
[[nodiscard]] AudioHandoffOutcome audio_handoff_for_switch(const AudioHandoffPorts& ports, const Clock& clock = system_clock());

} // namespace vornix

namespace vornix::json {

template <>
struct Record<BridgeTrackResult> {
  static constexpr std::string_view name = "BridgeTrackResult";
  static constexpr auto fields = std::tuple{member("targetProfileId", &BridgeTrackResult::target_profile_id),
                                            member("sourceTrackId", &BridgeTrackResult::source_track_id),
                                            member("targetTrackId", &BridgeTrackResult::target_track_id),
                                            member("filePath", &BridgeTrackResult::file_path),
                                            member("listenSessionsCopied", &BridgeTrackResult::listen_sessions_copied),
                                            member("lyricsCopied", &BridgeTrackResult::lyrics_copied),
                                            member("alreadyExisted", &BridgeTrackResult::already_existed)};
};

} // namespace vornix::json
