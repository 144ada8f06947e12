#pragma once

// The local telemetry record, its file "telemetry-state.json", the one process-wide store behind one
// lock, the recorders, the upload and the start-up pass.
//
// Every recorder follows one pattern: nothing unless the switch is on and the store is ready; the
// lock (a poisoned lock stops all recording); the change; the whole state written back through the
// atomic writer. The lock is never taken twice on one thread: a breadcrumb or a panic raised while
// this thread holds it skips its telemetry step instead of waiting.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vornix/base/clock.hpp"
#include "vornix/base/error.hpp"
#include "vornix/base/guarded.hpp"
#include "vornix/telemetry/events.hpp"

namespace vornix {

inline constexpr std::string_view kTelemetryStateFileName = "telemetry-state.json";
inline constexpr std::string_view kInstallIdFileName = "telemetry-install-id";
inline constexpr std::string_view kTelemetryUrlEnv = "VORNIX_TELEMETRY_URL";
inline constexpr std::string_view kTelemetryPath = "/api/telemetry";
inline constexpr std::size_t kMaxPendingEvents = 1000;
inline constexpr std::int64_t kErrorDedupeSecs = 300;
inline constexpr std::chrono::seconds kTelemetryUploadTimeout{12};
inline constexpr std::chrono::seconds kTelemetryPeriod{600};
inline constexpr std::chrono::seconds kTelemetryStartupDelay{8};
inline constexpr std::size_t kBootstrapLines = 80;

struct TelemetryState {
  std::map<std::string, std::uint32_t> crash_counts;
  std::uint32_t crash_events_session = 0;
  std::vector<TelemetryEvent> pending_events;
  std::uint64_t last_startup_ms = 0;
  std::uint64_t last_library_size = 0;
  float last_perf_ram_mb = 0;
  float last_perf_cpu = 0;
  float avg_ram_mb = 0;
  std::uint32_t perf_samples = 0;
  std::uint32_t failed_updates = 0;
  std::uint32_t failed_scans = 0;
  UsageMap feature_usage;
  UsageMap product_insights;
  std::uint64_t session_active_secs = 0;
  bool startup_recorded = false;
  std::optional<std::string> last_flush_at;
  bool crash_log_bootstrapped = false;
  std::map<std::string, std::int64_t> crash_dedupe;

  // Counts (area, message) once per key and 300 s, unless it is noise. The message is masked first.
  void record_error(std::string_view area, std::string_view message, std::int64_t now_secs);
  // Appends, dropping the oldest past kMaxPendingEvents.
  void push_event(TelemetryEvent event);
};

// Pretty JSON, keys in declaration order; non-finite figures are written as 0.
[[nodiscard]] std::string serialize_telemetry_state(const TelemetryState& state);
// One object and nothing but white space after it.
[[nodiscard]] Result<TelemetryState> parse_telemetry_state(std::string_view text);
// Through the atomic writer (private file).
[[nodiscard]] Status save_telemetry_state(const TelemetryState& state, const std::filesystem::path& file);

// ---- what the store needs from outside ------------------------------------------------------------

struct UpdateFacts {
  std::uint8_t integrity_score = 100;
  std::string channel = "stable";
};
struct HardwareFacts {
  std::string tier = "minimal";
  double ram_total_gb = 0;
};
struct UploadReply {
  bool accepted = false;
};

struct TelemetryEnv {
  const Clock* clock = nullptr; // system clock when null
  // None when the update state cannot be read. Called without the telemetry lock held.
  std::function<std::optional<UpdateFacts>(const std::filesystem::path& data_dir)> update_facts;
  std::function<HardwareFacts()> hardware;
  // Posts the compact envelope; the default is libcurl with the 12 s limit.
  std::function<UploadReply(const std::string& url, const std::string& body)> post;
  // The endpoint: VORNIX_TELEMETRY_URL, else the build's, empty in ours.
  std::function<std::optional<std::string>(std::string_view name)> env;
  std::string default_endpoint;
  std::chrono::milliseconds upload_timeout = kTelemetryUploadTimeout;
  std::string ca_file; // tests trust their own authority
  std::string version; // the running version when empty
};

// The endpoint to use, or none: nothing is sent or drained. https, or http to loopback only.
[[nodiscard]] std::optional<std::string> telemetry_endpoint(const TelemetryEnv& env);

// Health score 40..100.
[[nodiscard]] std::uint8_t telemetry_health_score(const TelemetryState& state, std::optional<std::uint8_t> integrity);
[[nodiscard]] std::uint8_t ram_bucket_gb(double ram_total_gb);

// The installation id: the file's trimmed text when it holds 16 bytes or more, else derived from
// the device id and the folder and written back.
[[nodiscard]] std::string load_or_create_install_id(const std::filesystem::path& data_dir);

class HealthTelemetry;

class TelemetryStore {
public:
  explicit TelemetryStore(TelemetryEnv env = {});
  ~TelemetryStore();
  TelemetryStore(const TelemetryStore&) = delete;
  TelemetryStore& operator=(const TelemetryStore&) = delete;

  std::atomic<bool> enabled{false};
  [[nodiscard]] bool ready() const { return ready_.load(std::memory_order_acquire); }
  [[nodiscard]] std::filesystem::path data_dir() const;
  [[nodiscard]] std::string install_id() const;
  [[nodiscard]] const TelemetryEnv& env() const { return env_; }
  [[nodiscard]] const Clock& clock() const;

  // The start-up pass; only the first call that publishes does anything. Returns true when this call
  // published the store.
  bool run_telemetry_flush(const std::filesystem::path& data_dir, std::optional<bool> enabled_from_config = std::nullopt);
  // Recorder pattern; `force` ignores the switch (shutdown save, forced upload). False when nothing ran.
  bool change(const std::function<void(TelemetryState&)>& fn, bool force = false);
  // A copy of the state (tests, the settings view); none when not ready or poisoned.
  [[nodiscard]] std::optional<TelemetryState> snapshot();
  // True while the calling thread holds this store's lock.
  [[nodiscard]] static bool held_by_this_thread();

  // ---- recorders ----
  void record_error(std::string_view area, std::string_view message);
  void count_library_scan_telemetry(std::string_view message);
  void record_feature_usage(const UsageMap& usage);
  void increment_telemetry_counter(const UsageMap& usage);
  void record_profile_switch_telemetry(std::uint64_t millis);
  void record_dual_profile_count_telemetry(std::uint32_t profiles);
  void record_update_result(std::string_view from, std::string_view to, bool success);
  void record_sentinel_health_event(std::string_view shield_level, std::uint32_t missing_files);
  void record_sentinel_repair_event(std::string_view database, std::string_view action);
  void record_update_validation_event(bool success, std::string_view detail);
  void record_telemetry_event(std::string_view action, bool success, std::optional<std::string_view> detail);
  // Queued only while the switch is on; sent alone (no queue, no health event) while it is off.
  bool submit_support_event(std::string_view category, std::string_view message);

  // ---- upload ----
  bool send_telemetry(bool force);
  // The start-up thread's work after its pause: start-up figures once, then an upload.
  void record_startup(std::uint64_t library_size);
  // The shutdown save: ready is enough.
  void save_now();
  // The health sample's view of the performance figures.
  [[nodiscard]] HealthTelemetry& health_view();

private:
  struct Batch;
  bool send_alone(const TelemetryEvent& event);
  std::string envelope(const std::vector<TelemetryEvent>& events, std::uint8_t score, const HardwareFacts& hw,
                       const std::string& channel, const std::string& sent_at);
  bool post(const std::string& body);

  TelemetryEnv env_;
  std::atomic<bool> ready_{false};
  std::filesystem::path data_dir_;
  std::string install_id_;
  Guarded<TelemetryState> state_;
  std::mutex publish_;
  std::optional<std::chrono::steady_clock::time_point> start_instant_;
  std::unique_ptr<HealthTelemetry> health_;
};

// The process's store (the shell's data directory once set-up ran it).
[[nodiscard]] TelemetryStore& telemetry_store();

// Breadcrumbs, playback failures and panics also go to the application's flight recorder through this
// sink (installed once the state exists; none before). Any thread.
using DiagnosticSink = std::function<void(std::string_view category, std::string_view message)>;
void set_diagnostic_sink(DiagnosticSink sink);
void record_diagnostic(std::string_view category, std::string_view message);

// Set-up's pass: the process store's start-up pass, error breadcrumbs counted from then on, the
// masker's folders, and the periodic sender (once), returned for its owner to keep and stop.
[[nodiscard]] std::optional<std::jthread> start_process_telemetry(const std::filesystem::path& data_dir);
// Every profile name the profiles module has learnt, and each later one, goes to the privacy filter
// (add_privacy_name). start_process_telemetry does this first.
void mask_profile_names();
// The start-up thread: after its pause, the start-up figures (tracks counted by `count_tracks`, 0 on
// error) and the first upload of the run; returned for its owner to keep; a stop ends its pause.
[[nodiscard]] std::optional<std::jthread> start_telemetry_startup_thread(
    const std::filesystem::path& data_dir, std::function<std::uint64_t()> count_tracks,
    std::chrono::milliseconds pause = kTelemetryStartupDelay);

// Truncating conversion with saturation: negatives and NaN give 0.
[[nodiscard]] std::uint32_t saturating_u32(double value);

// The bootstrap of the error counters from a log's tail (error and front-end lines).
void bootstrap_from_log_lines(TelemetryState& state, const std::vector<std::string>& lines, std::int64_t now_secs);

} // namespace vornix
