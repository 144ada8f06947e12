#pragma once

// The engine's shared status record. The audio thread publishes what it does here; commands and
// workers copy it (snapshot) and never ask the thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "vornix/base/clock.hpp"
#include "vornix/base/error.hpp"
#include "vornix/base/guarded.hpp"

namespace vornix {

struct OxeStatus {
  std::optional<std::string> current_path;     // display text of the file that plays or last played
  std::optional<std::string> last_error;       // last engine error message
  std::optional<std::string> output_device_id; // none: the default device
  double position_secs = 0.0;
  double duration_secs = 0.0; // 0 when the file does not declare its length
  float gain_linear = 0.0f;   // the default (missing or poisoned) snapshot reads 0; a fresh record 1.0
  // The gain the next playback starts with: the last one Play, Crossfade or SetGain set. Stop zeroes
  // gain_linear, not this.
  float gain_in_force = 1.0f;
  float last_seek_latency_ms = 0.0f;
  float avg_output_latency_ms = 0.0f; // mean seek latency since start, despite the name
  float last_tta_ms = 0.0f;           // time to audio of the last Play
  // Wall-clock instants of the last Play, in ms since the epoch (with the fraction): when the request
  // was made, and when the output took its first samples (absent until it has). The page compares
  // them with its own clock to time a click to the sound.
  std::optional<double> play_requested_at_ms;
  std::optional<double> first_audio_at_ms;
  bool active = false;                // a track plays
  bool crossfading = false;
  bool device_switching = false;
  std::uint8_t preset = 0;
  // Counts the tracks the engine has started (a Play, a Crossfade, a handed-ahead track taking over),
  // so a reader sees a new track even when it is the same file again.
  std::uint32_t track_serial = 0;
  std::optional<std::string> current_tag; // the tag of the track that plays or last played
  std::optional<std::string> next_tag;    // the tag of the track handed ahead, while it waits
  // Counts the sound profiles handed to the track playing now (SetSoundProfile), once each is in its
  // buffer: the next block of that track glides to it.
  std::uint32_t sound_profile_serial = 0;

  // The values of a freshly created record (gain 1.0).
  [[nodiscard]] static OxeStatus initial();
  friend bool operator==(const OxeStatus&, const OxeStatus&) = default;
};

// One engine's status record with its seek-latency totals. Shared by reference counting between the
// audio thread, its sources (seek latency) and the readers. Every operation holds the lock only while
// it copies fields; a poisoned lock makes writers skip and readers see the default snapshot.
class OxeStatusCell {
public:
  explicit OxeStatusCell(const Clock& clock = system_clock());
  OxeStatusCell(const OxeStatusCell&) = delete;
  OxeStatusCell& operator=(const OxeStatusCell&) = delete;

  // Any thread. A copy; OxeStatus{} when the lock is poisoned.
  [[nodiscard]] OxeStatus snapshot();
  // Any thread. Runs f on the record under the lock; skipped (false) when poisoned. f must not call out.
  bool update(const std::function<void(OxeStatus&)>& f);
  // Stores the message as last_error.
  void set_last_error(std::string message);
  void set_preset(std::uint8_t code);
  // Latency of a seek requested at `requested_at_unix_ns` (wall clock), measured now: adds it to the
  // totals and stores it with the new mean. Returns the mean in ms (0 when the lock is poisoned).
  float record_seek_latency(std::uint64_t requested_at_unix_ns);
  // The same for a latency already measured, in nanoseconds.
  float record_seek_latency_ns(std::uint64_t latency_ns);
  // Mean of the recorded seek latencies in whole ms, none before the first.
  [[nodiscard]] std::optional<float> mean_seek_latency_ms() const;

  [[nodiscard]] const Clock& clock() const { return clock_; }
  [[nodiscard]] bool poisoned() const { return record_.poisoned(); }

private:
  const Clock& clock_;
  Guarded<OxeStatus> record_;
  std::atomic<std::uint64_t> seek_latency_total_ms_{0};
  std::atomic<std::uint64_t> seek_latency_count_{0};
};

// ---- process-wide --------------------------------------------------------------------------------

// The number of named worker threads running; every engine thread raises it while it runs.
[[nodiscard]] std::atomic<std::uint64_t>& named_worker_count();
// Raises named_worker_count for the life of the object.
class NamedWorkerCount {
public:
  NamedWorkerCount() { named_worker_count().fetch_add(1); }
  ~NamedWorkerCount() { named_worker_count().fetch_sub(1); }
  NamedWorkerCount(const NamedWorkerCount&) = delete;
  NamedWorkerCount& operator=(const NamedWorkerCount&) = delete;
};

// Wall-clock ms since the epoch of the last playback activity (0 before the epoch).
[[nodiscard]] std::atomic<std::uint64_t>& playback_activity_ms();
// Stores the clock's wall time in playback_activity_ms.
void touch_playback_activity(const Clock& clock = system_clock());

// The status of the process's engine (the default snapshot before it was ever started).
[[nodiscard]] OxeStatus snapshot_engine_status();
// Sets the preset code of the process's engine status, when it exists.
void set_engine_preset(std::uint8_t code);
// Records a seek latency on the process's engine status; returns the new mean (0 when missing).
float record_seek_latency(std::uint64_t requested_at_unix_ns);

// ---- the report ----------------------------------------------------------------------------------

// The fuller status for the front-end (get_oxe_status_cmd), keys in this order.
struct OxeStatusReport {
  std::string engine = "vornix-audio-engine";
  std::string version = "0.1.86";
  bool active = false;
  std::optional<std::string> current_path;
  std::string preset = "transparent";
  float estimated_latency_ms = 12.0f;
  std::optional<std::string> last_error;
  double position_secs = 0.0;
  double duration_secs = 0.0;
  float gain_linear = 0.0f;
  float last_seek_latency_ms = 0.0f;
  float avg_output_latency_ms = 0.0f;
  float last_tta_ms = 0.0f;
  bool crossfading = false;
  std::optional<std::string> output_device_id;
  bool device_switching = false;
  bool spatial_active = false;
  std::string spatial_profile = "over_ear_open";
  bool exclusive_active = false;
  std::optional<std::string> exclusive_backend;
  std::uint32_t named_workers = 0;
  float cache_hit_rate = 1.0f;
  std::uint32_t cache_entries = 0;
  float vornix_ram_mb = 0.0f;
  float output_peak = 0.0f;
  std::optional<double> play_requested_at_ms;
  std::optional<double> first_audio_at_ms;
  std::uint32_t track_serial = 0;
  std::optional<std::string> current_tag;
  std::optional<std::string> next_tag;
};

// Hit and miss counters and entry count of the library's caches (page, prefetch, active profile,
// cover thumbnails), which live outside the engine.
struct OxeCacheFigures {
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t entries = 0;
};

// What the report takes from outside the status record.
struct OxeReportInputs {
  bool spatial_enabled = false;
  bool spatial_bit_perfect = false;
  std::uint8_t spatial_profile = 0; // 2 in_ear, 1 over_ear_closed, else over_ear_open
  bool exclusive = false;
  std::optional<std::string> backend_label;
  std::uint64_t named_workers = 0;
  OxeCacheFigures caches;
  double ram_mb = 0.0;
};

// The meter level shown for a status: 0 while inactive, else gain × 0.62 + |sin 2πf| × 0.18
// (+0.28 while crossfading), f the fraction of the position, clamped to 0..1.
[[nodiscard]] float oxe_output_peak(const OxeStatus& s);
// Pure: the report of a snapshot and the outside figures.
[[nodiscard]] OxeStatusReport build_oxe_status_report(const OxeStatus& s, const OxeReportInputs& in);
// The report's JSON object, keys in field order; non-finite numbers as null.
[[nodiscard]] std::string oxe_status_report_json(const OxeStatusReport& r);

// Installs the reader of the library caches' figures (the shell wires it once the caches exist).
void set_oxe_cache_figures_source(std::function<OxeCacheFigures()> source);

// The report of the process's engine, with the spatial settings, output mode, worker count,
// cache figures and process memory read now.
[[nodiscard]] OxeStatusReport oxe_status_snapshot();
// The command: the report as JSON text. Never fails.
[[nodiscard]] std::string get_oxe_status_cmd();

} // namespace vornix
