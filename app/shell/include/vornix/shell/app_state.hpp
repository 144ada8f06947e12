#pragma once

// The application state and the application handle.
//
// AppState is the one record of shared process state: set-up builds it once (full or safe-mode
// form) and registers it with the Application; commands get a shared reference, workers look it up
// through the Application they were given. No part is replaced as a whole after registration: parts
// change only through their own lock or interior state. Each locked part has its own Guarded; no code
// here holds two of them at once.
//
// Parts owned by subsystems that are not built yet are shared handles of forward-declared types;
// they stay empty until their subsystem's set-up step fills them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/guarded.hpp"
#include "vornix/core/event_bus.hpp"
#include "vornix/core/flight_recorder.hpp"
#include "vornix/core/path_guard.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/library_read_handles.hpp"
#include "vornix/profiles/manager.hpp"
#include "vornix/shell/events.hpp"

namespace vornix {

class OxeOutputBackend;

// Handles of later subsystems (party, mesh, Discord, sharing, mobile, identity exchange, vault).
class PartyServer;
class PartySyncHub;
class MeshSession;
class DiscordPresenceState;
class ShareState;
class MobileHub;
class IdentitySyncState;
class Vault;
class FileOps;

// The system-tray icon as the shell's commands see it. Implemented by the window module; each call
// is carried out on the event-loop thread and returns once it is done.
class TrayIcon {
public:
  virtual ~TrayIcon() = default;
  [[nodiscard]] virtual Status set_tooltip(std::string_view text) = 0;
  [[nodiscard]] virtual Status set_visible(bool visible) = 0;
};

inline constexpr std::uint16_t kDefaultPartyHttpPort = 28765;
inline constexpr std::uint16_t kDefaultPartyWsPort = 28767;

struct PartyPorts {
  std::uint16_t http = kDefaultPartyHttpPort;
  std::uint16_t ws = kDefaultPartyWsPort;
};

struct PartyEndpoints {
  std::string url;
  std::string ws_url;
};

// What set-up hands to the constructor: the parts that have no empty form.
struct AppStateInit {
  SharedDatabase db;
  std::filesystem::path data_dir;
  std::filesystem::path current_data_dir;
  std::shared_ptr<ProfileManager> profile_manager;
  std::filesystem::path music_root;
  EventBus event_bus;
  std::shared_ptr<FlightRecorder> flight_recorder;
  PathGuard path_guard;
  std::shared_ptr<OxeOutputBackend> output_backend;
  std::string node_id; // this start's device id, a random UUID v4
  bool safe_mode = false;
};

struct AppState {
  explicit AppState(AppStateInit init);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  SharedDatabase db;                                   // the library database (recovery stub in safe mode)
  // Read-only handles of db's file for reads without its lock: published under it by the first read that holds it,
  // and whenever db becomes another file's.
  std::shared_ptr<LibraryReadHandles> library_readers = std::make_shared<LibraryReadHandles>();
  const std::filesystem::path data_dir;                // the base data directory; never changes
  Guarded<std::filesystem::path> current_data_dir;     // the active profile's folder; read via active_data_dir
  std::shared_ptr<ProfileManager> profile_manager;
  Guarded<std::filesystem::path> music_root;           // read via music_root()
  Guarded<std::shared_ptr<PartyServer>> party_server;  // the running party server, if any
  Guarded<std::optional<PartyEndpoints>> party_endpoints;
  std::shared_ptr<Guarded<std::optional<std::string>>> party_password; // exactly as last set
  Guarded<std::set<std::string>> cancelled_ingest_jobs;
  Guarded<std::map<std::string, std::uint32_t>> child_processes; // ingest job id → process id
  Guarded<std::shared_ptr<TrayIcon>> tray_icon;
  std::shared_ptr<Vault> vault;
  const std::string node_id;                           // party sync: this device's id for this start
  std::shared_ptr<PartySyncHub> party_sync;
  std::shared_ptr<Guarded<std::shared_ptr<MeshSession>>> mesh_session;
  std::shared_ptr<DiscordPresenceState> discord;
  std::shared_ptr<ShareState> share_requests;
  std::shared_ptr<Guarded<std::shared_ptr<MobileHub>>> mobile_hub;
  std::shared_ptr<IdentitySyncState> identity_sync;
  EventBus event_bus;
  std::shared_ptr<FlightRecorder> flight_recorder;
  Guarded<PathGuard> path_guard;
  std::shared_ptr<OxeOutputBackend> output_backend;
  Guarded<std::uint32_t> max_ingest_workers;           // 1 normal, 0 safe mode; poisoned reads as 1
  Guarded<PartyPorts> party_ports;                     // poisoned reads as 28765/28767
  std::atomic<bool> ingest_paused;                     // true in safe mode
  const bool safe_mode;
  // The file seam of writes into the user's audio files (gains); nullptr: the real file system. Set by tests.
  const FileOps* audio_file_ops = nullptr;
};

// ---- accessors ----------------------------------------------------------------------------------

// A copy of the active data folder; the base data directory when its lock is poisoned.
[[nodiscard]] std::filesystem::path active_data_dir(AppState& state);
// A copy of the music root; "poisoned lock: another task failed inside" when its lock is poisoned.
[[nodiscard]] Result<std::filesystem::path> music_root(AppState& state);
// The music root's canonical path; "Carpeta de música inválida: {system text}" when it does not resolve.
[[nodiscard]] Result<std::filesystem::path> canonical_music_root(AppState& state);
[[nodiscard]] std::uint32_t max_ingest_workers(AppState& state);
[[nodiscard]] PartyPorts party_ports(AppState& state);

// ---- the application handle ---------------------------------------------------------------------

// What commands and workers hold instead of the web-view framework's application: the event hub
// (emit to the page and the back-end's listeners), the state registry and the launch mode. Any thread.
class Application {
public:
  Application();
  explicit Application(std::shared_ptr<EventHub> hub);
  // Stops and joins the kept threads.
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  [[nodiscard]] EventHub& events() { return *hub_; }
  [[nodiscard]] const std::shared_ptr<EventHub>& shared_events() const { return hub_; }
  [[nodiscard]] FrontendEventListeners& listeners() { return hub_->listeners(); }

  // Registers the state once: a later one is dropped and false is returned.
  bool manage(std::shared_ptr<AppState> state);
  // The registered state, or null before registration.
  [[nodiscard]] std::shared_ptr<AppState> try_state() const;
  // The registered state; its absence is a programming error and ends the process.
  [[nodiscard]] std::shared_ptr<AppState> state() const;

  // The launch mode is recorded once (true: a notice instance); later calls keep the first value.
  bool set_launch_mode(bool notice);
  [[nodiscard]] std::optional<bool> launch_mode() const;

  // Long-lived worker threads started by set-up live here until the application ends.
  void keep_thread(std::jthread thread);
  // Asks every kept thread to stop and waits for it. Idempotent.
  void stop_threads();
  // The same, waiting at most `bound`: false when a thread still runs then (see stop_and_join_within).
  [[nodiscard]] bool stop_threads(std::chrono::milliseconds bound);

private:
  std::shared_ptr<EventHub> hub_;
  mutable std::mutex mutex_;
  std::shared_ptr<AppState> state_;
  std::optional<bool> notice_;
  std::vector<std::jthread> threads_;
};

} // namespace vornix
