#pragma once

// The music pipeline's figures kept in memory for the life of the process: how long
// identifications, lyrics requests and fingerprint runs take, how often stored results answer
// them, and the last lyrics offset calibration. Counters are independent atomic cells (a snapshot
// is not one atomic picture); the calibration has its own lock. Any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "vornix/base/guarded.hpp"
#include "vornix/base/json.hpp"

namespace vornix {

enum class LookupKind { id, lyrics, fingerprint };

struct LastCalibrate {
  std::string track_id;
  std::int32_t offset_ms = 0;
  std::string source; // "manual" or "auto_correct"
  std::uint64_t at_unix_ms = 0;

  friend bool operator==(const LastCalibrate&, const LastCalibrate&) = default;
};

struct PipelineMetricsSnapshot {
  std::uint64_t id_ms = 0;
  std::uint64_t id_avg_ms = 0;
  std::uint64_t id_calls = 0;
  std::uint64_t id_cache_hits = 0;
  double id_cache_hit_rate = 0;
  std::uint64_t lyrics_ms = 0;
  std::uint64_t lyrics_avg_ms = 0;
  std::uint64_t lyrics_calls = 0;
  std::uint64_t lyrics_cache_hits = 0;
  double lyrics_cache_hit_rate = 0;
  std::uint64_t fp_cpu_ms = 0;
  std::uint64_t fp_avg_ms = 0;
  std::uint64_t fp_calls = 0;
  std::optional<LastCalibrate> last_calibrate;
};

class PipelineMetrics {
public:
  // One sample: calls + 1, total + ms, last = ms, and a cache hit when asked (never for fingerprint).
  void record_sample(LookupKind kind, std::uint64_t ms, bool from_cache);
  void record_calibration(LastCalibrate calibration);
  [[nodiscard]] PipelineMetricsSnapshot snapshot();

private:
  struct Cells {
    std::atomic<std::uint64_t> calls{0}, total_ms{0}, last_ms{0}, cache_hits{0};
  };
  Cells& cells(LookupKind kind);
  Cells id_, lyrics_, fingerprint_;
  Guarded<std::optional<LastCalibrate>> calibration_;
};

// The process's figures, never reset.
[[nodiscard]] PipelineMetrics& pipeline_metrics();

// Times one lookup from its construction; the sample is recorded once, by finish or, for a lookup
// that was abandoned, when the timer is dropped.
class LookupTimer {
public:
  LookupTimer(LookupKind kind, bool from_cache, PipelineMetrics& metrics = pipeline_metrics());
  ~LookupTimer() { finish(); }
  LookupTimer(const LookupTimer&) = delete;
  LookupTimer& operator=(const LookupTimer&) = delete;
  void finish();

private:
  std::chrono::steady_clock::time_point start_;
  LookupKind kind_;
  bool from_cache_;
  bool recorded_ = false;
  PipelineMetrics* metrics_;
};

inline void finish_lookup_timer(LookupTimer& timer) { timer.finish(); }

// Replaces the last calibration with this one, stamped with the wall clock (0 before 1970).
void record_pipeline_metric(std::string track_id, std::int32_t offset_ms, std::string source,
                            PipelineMetrics& metrics = pipeline_metrics());

[[nodiscard]] inline PipelineMetricsSnapshot snapshot_pipeline_metrics() { return pipeline_metrics().snapshot(); }

} // namespace vornix

template <>
struct vornix::json::Record<vornix::LastCalibrate> {
  static constexpr std::string_view name = "LastCalibrate";
  static constexpr auto fields = std::tuple{json::member("trackId", &LastCalibrate::track_id),
                                            json::member("offsetMs", &LastCalibrate::offset_ms),
                                            json::member("source", &LastCalibrate::source),
                                            json::member("atUnixMs", &LastCalibrate::at_unix_ms)};
};

template <>
struct vornix::json::Record<vornix::PipelineMetricsSnapshot> {
  using S = PipelineMetricsSnapshot;
  static constexpr std::string_view name = "PipelineMetricsSnapshot";
  static constexpr auto fields = std::tuple{json::member("idMs", &S::id_ms),
                                            json::member("idAvgMs", &S::id_avg_ms),
                                            json::member("idCalls", &S::id_calls),
                                            json::member("idCacheHits", &S::id_cache_hits),
                                            json::member("idCacheHitRate", &S::id_cache_hit_rate),
                                            json::member("lyricsMs", &S::lyrics_ms),
                                            json::member("lyricsAvgMs", &S::lyrics_avg_ms),
                                            json::member("lyricsCalls", &S::lyrics_calls),
                                            json::member("lyricsCacheHits", &S::lyrics_cache_hits),
                                            json::member("lyricsCacheHitRate", &S::lyrics_cache_hit_rate),
                                            json::member("fpCpuMs", &S::fp_cpu_ms),
                                            json::member("fpAvgMs", &S::fp_avg_ms),
                                            json::member("fpCalls", &S::fp_calls),
                                            json::member("lastCalibrate", &S::last_calibrate)};
};
