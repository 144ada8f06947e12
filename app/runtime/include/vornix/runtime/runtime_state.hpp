#pragma once

// "vornix-runtime.json" of a data directory: whether the last run ended cleanly, when runs started and
// ended, and the front-end's last player snapshot, from which a crash is offered for recovery.
//
// No lock: each operation loads, changes and saves the whole file, so of two overlapping operations the
// later save wins. Saves are atomic, so the file is always complete.

#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"
#include "vornix/runtime/runtime_env.hpp"

namespace vornix {

inline constexpr std::string_view kRuntimeStateFile = "vornix-runtime.json";
// The player's queue, as long as a saved playback state may hold.
inline constexpr std::size_t kMaxSnapshotQueue = 2000;

// What the front-end sends and gets back unchanged; never interpreted here.
struct SessionSnapshot {
  std::optional<std::string> track_id;
  std::vector<std::string> queue;
  double position_secs = 0;
  double volume = 0;
  bool shuffle = false;
  std::string repeat;
  bool is_playing = false;
  std::optional<std::string> open_modal;
  std::optional<std::string> home_layout;
  std::string saved_at;

  friend bool operator==(const SessionSnapshot &, const SessionSnapshot &) = default;
};

struct VornixRuntimeState {
  bool clean_shutdown = true;
  bool recovery_resolved = false;
  std::optional<std::string> last_started_at;
  std::optional<std::string> last_clean_at;
  std::optional<SessionSnapshot> session_snapshot;
  std::optional<std::string> run_id; // the run that began the session

  friend bool operator==(const VornixRuntimeState &, const VornixRuntimeState &) = default;
};

struct CrashRecoveryStatus {
  bool detected = false;
  std::optional<std::string> last_started_at;
  std::optional<SessionSnapshot> snapshot;

  friend bool operator==(const CrashRecoveryStatus &, const CrashRecoveryStatus &) = default;
};

template <> struct json::Record<SessionSnapshot> {
  static constexpr std::string_view name = "SessionSnapshot";
  static constexpr auto fields = std::tuple{json::member("track_id", &SessionSnapshot::track_id),
                                            json::required("queue", &SessionSnapshot::queue,
                                                           json::at_most(kMaxSnapshotQueue).each_text(256)),
                                            json::required("position_secs", &SessionSnapshot::position_secs),
                                            json::required("volume", &SessionSnapshot::volume),
                                            json::required("shuffle", &SessionSnapshot::shuffle),
                                            json::required("repeat", &SessionSnapshot::repeat),
                                            json::member("is_playing", &SessionSnapshot::is_playing),
                                            json::member("open_modal", &SessionSnapshot::open_modal),
                                            json::member("home_layout", &SessionSnapshot::home_layout),
                                            json::required("saved_at", &SessionSnapshot::saved_at)};
};

template <> struct json::Record<VornixRuntimeState> {
  static constexpr std::string_view name = "VornixRuntimeState";
  static constexpr auto fields = std::tuple{json::required("cleanShutdown", &VornixRuntimeState::clean_shutdown),
                                            json::member("recoveryResolved", &VornixRuntimeState::recovery_resolved),
                                            json::member("lastStartedAt", &VornixRuntimeState::last_started_at),
                                            json::member("lastCleanAt", &VornixRuntimeState::last_clean_at),
                                            json::member("sessionSnapshot", &VornixRuntimeState::session_snapshot),
                                            json::member("runId", &VornixRuntimeState::run_id, json::text_at_most(64))};
};

template <> struct json::Record<CrashRecoveryStatus> {
  static constexpr std::string_view name = "CrashRecoveryStatus";
  static constexpr auto fields = std::tuple{json::required("detected", &CrashRecoveryStatus::detected),
                                            json::member("lastStartedAt", &CrashRecoveryStatus::last_started_at),
                                            json::member("snapshot", &CrashRecoveryStatus::snapshot)};
};

// Never fails. No file (or a folder of that name) gives the defaults silently; an unreadable file gives
// them with a "runtime_load" breadcrumb. A file that does not parse is copied to
// "vornix-runtime.json.corrupt.bak" and, when cutting it after its last "}" leaves a valid state, rewritten
// with that state; otherwise the defaults are used and the file stays until the next save.
[[nodiscard]] VornixRuntimeState load_runtime_state(const std::filesystem::path &data_dir, const RuntimeEnv &env = {});

// Creates the data directory when missing and writes the state pretty-printed through write_json_atomic.
[[nodiscard]] Status save_runtime_state(const std::filesystem::path &data_dir, const VornixRuntimeState &state,
                                        const RuntimeEnv &env = {});

// The state as the file holds it: pretty-printed, two-space indent, no final newline.
[[nodiscard]] std::string serialize_runtime_state(const VornixRuntimeState &state);

// Stamps a clean end of the run; the snapshot and the start time stay.
[[nodiscard]] Status mark_clean_shutdown(const std::filesystem::path &data_dir, const RuntimeEnv &env = {});

// Whether the last run is to be offered for recovery: a session left unended by another run. Never while
// an update is pending (then the answer carries nothing else either). Writes nothing.
[[nodiscard]] CrashRecoveryStatus crash_recovery_status(const std::filesystem::path &data_dir, const RuntimeEnv &env = {});

// The set-up step's name for the same question, for the data directory or a profile's folder.
[[nodiscard]] inline CrashRecoveryStatus read_crash_recovery(const std::filesystem::path &folder, const RuntimeEnv &env = {}) {
  return crash_recovery_status(folder, env);
}

// Front-end commands, on the application's data directory. Each saving command returns the save's error.
[[nodiscard]] Status init_runtime_cmd(const std::filesystem::path &data_dir, const RuntimeEnv &env = {});
// Marks the run as not yet ended cleanly, in this run's name; a run that then ends without a clean shutdown
// is offered for recovery at the next start, while this run's own pages and reloads are not.
[[nodiscard]] Status begin_runtime_session_cmd(const std::filesystem::path &data_dir, const RuntimeEnv &env = {});
[[nodiscard]] Status save_session_snapshot_cmd(const std::filesystem::path &data_dir, const SessionSnapshot &snapshot,
                                               const RuntimeEnv &env = {});
[[nodiscard]] Status mark_clean_shutdown_cmd(const std::filesystem::path &data_dir, const RuntimeEnv &env = {});
[[nodiscard]] CrashRecoveryStatus get_crash_recovery_cmd(const std::filesystem::path &data_dir, const RuntimeEnv &env = {});
[[nodiscard]] Status dismiss_crash_recovery_cmd(const std::filesystem::path &data_dir, const RuntimeEnv &env = {});

} // namespace vornix
