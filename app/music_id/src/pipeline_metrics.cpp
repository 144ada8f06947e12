/*
 * Keeps running counts and timings for three kinds of lookup, plus the details of the latest
 * calibration. A LookupTimer measures one lookup and hands the result to record_sample, which adds
 * it to the cells of its kind; snapshot turns those cells into averages and hit rates. The cells
 * are relaxed atomics updated one by one, so a snapshot taken during a lookup may mix old and new
 * figures. The calibration sits behind a lock of its own.
 */
#include "vornix/music_id/pipeline_metrics.hpp"

#include <utility>

namespace vornix {

PipelineMetrics::Cells& PipelineMetrics::cells(LookupKind kind) {
  switch (kind) {
  case LookupKind::id: return id_;
  case LookupKind::lyrics: return lyrics_;
  case LookupKind::fingerprint: return fingerprint_;
  }
  // Reached only by a value outside the three enumerators.
  return id_;
}

void PipelineMetrics::record_sample(LookupKind kind, std::uint64_t ms, bool from_cache) {
  Cells& c = cells(kind);
  c.calls.fetch_add(1, std::memory_order_relaxed);
  c.total_ms.fetch_add(ms, std::memory_order_relaxed);
  c.last_ms.store(ms, std::memory_order_relaxed);
  // Fingerprint lookups leave their hit count untouched, and the snapshot reports none for them.
  if (from_cache && kind != LookupKind::fingerprint) c.cache_hits.fetch_add(1, std::memory_order_relaxed);
}

void PipelineMetrics::record_calibration(LastCalibrate calibration) {
  // A poisoned lock skips the update: the figures are advisory.
  if (auto slot = calibration_.lock()) **slot = std::move(calibration);
}

PipelineMetricsSnapshot PipelineMetrics::snapshot() {
  PipelineMetricsSnapshot s;
  const auto read = [](Cells& c, std::uint64_t& last, std::uint64_t& avg, std::uint64_t& calls) {
    calls = c.calls.load(std::memory_order_relaxed);
    last = c.last_ms.load(std::memory_order_relaxed);
    // Whole-number division drops the fraction: 10 ms over 4 calls gives 2. With no calls the
    // average is 0, which avoids dividing by zero.
    avg = calls == 0 ? 0 : c.total_ms.load(std::memory_order_relaxed) / calls;
  };
  read(id_, s.id_ms, s.id_avg_ms, s.id_calls);
  s.id_cache_hits = id_.cache_hits.load(std::memory_order_relaxed);
  s.id_cache_hit_rate = s.id_calls == 0 ? 0 : static_cast<double>(s.id_cache_hits) / static_cast<double>(s.id_calls);
  read(lyrics_, s.lyrics_ms, s.lyrics_avg_ms, s.lyrics_calls);
  s.lyrics_cache_hits = lyrics_.cache_hits.load(std::memory_order_relaxed);
  s.lyrics_cache_hit_rate = s.lyrics_calls == 0 ? 0
                                                : static_cast<double>(s.lyrics_cache_hits) / static_cast<double>(s.lyrics_calls);
  read(fingerprint_, s.fp_cpu_ms, s.fp_avg_ms, s.fp_calls);
  if (auto slot = calibration_.lock()) s.last_calibrate = **slot;
  return s;
}

PipelineMetrics& pipeline_metrics() {
  static PipelineMetrics metrics;
  return metrics;
}

LookupTimer::LookupTimer(LookupKind kind, bool from_cache, PipelineMetrics& metrics)
    : start_(std::chrono::steady_clock::now()), kind_(kind), from_cache_(from_cache), metrics_(&metrics) {}

void LookupTimer::finish() {
  // Only the first call records, so a repeated finish can't count the same lookup twice.
  if (recorded_) return;
  recorded_ = true;
  // The steady clock keeps changes of the system time out of the measured duration;
  // record_pipeline_metric uses the system clock because it needs a calendar time.
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  metrics_->record_sample(kind_, ms < 0 ? 0 : static_cast<std::uint64_t>(ms), from_cache_);
}

void record_pipeline_metric(std::string track_id, std::int32_t offset_ms, std::string source, PipelineMetrics& metrics) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  metrics.record_calibration(LastCalibrate{.track_id = std::move(track_id),
                                           .offset_ms = offset_ms,
                                           .source = std::move(source),
                                           .at_unix_ms = ms < 0 ? 0 : static_cast<std::uint64_t>(ms)});
}

} // namespace vornix
