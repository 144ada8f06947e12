/*
 * Keeps the engine's live status in one locked record and turns a copy of it into a flat report
 * and its JSON text. Writers go through update, while seek latency also feeds two atomics from
 * which the running mean is taken. build_oxe_status_report works only on its arguments, so the
 * caller gathers the process-wide figures first. The field table near the end fixes the JSON names
 * and must stand before the call that serialises the report.
 */
#include "vornix/oxe_engine/status.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>

#include "vornix/base/json.hpp"
#include "vornix/oxe_engine/channel_command.hpp"
#include "vornix/workers/workers.hpp"

namespace vornix {

OxeStatus OxeStatus::initial() {
  OxeStatus s;
  s.gain_linear = 1.0f;
  return s;
}

OxeStatusCell::OxeStatusCell(const Clock& clock) : clock_(clock), record_(OxeStatus::initial()) {}

// Returns a copy, so the caller holds no lock while using it. If the lock cannot be had, the
// result is a default-constructed record, not the one from initial().
OxeStatus OxeStatusCell::snapshot() {
  auto locked = record_.lock();
  if (!locked) return OxeStatus{};
  return **locked;
}

// The callback runs with the lock held, so it should stay short. False means it did not run and
// nothing changed.
bool OxeStatusCell::update(const std::function<void(OxeStatus&)>& f) {
  auto locked = record_.lock();
  if (!locked) return false;
  f(**locked);
  return true;
}

void OxeStatusCell::set_last_error(std::string message) {
  update([&](OxeStatus& s) { s.last_error = std::move(message); });
}

void OxeStatusCell::set_preset(std::uint8_t code) {
  update([&](OxeStatus& s) { s.preset = code; });
}

namespace {

std::uint64_t unix_ns(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which would turn into a huge number when cast.
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// Drops the fraction: 12.9 becomes 12 and 0.6 becomes 0.
std::uint64_t whole_ms(float ms) {
  if (!(ms > 0.0f)) return 0; // negative and NaN
  // As a float this limit rounds up to 2 to the power of 64, the first value that no longer fits;
  // casting it or anything above would be undefined.
  if (ms >= 18446744073709551615.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

} // namespace

float OxeStatusCell::record_seek_latency(std::uint64_t requested_at_unix_ns) {
  const std::uint64_t now = unix_ns(clock_.now());
  // If the clock was set back since the request, the latency counts as zero instead of wrapping
  // around.
  return record_seek_latency_ns(now > requested_at_unix_ns ? now - requested_at_unix_ns : 0);
}

float OxeStatusCell::record_seek_latency_ns(std::uint64_t latency_ns) {
  // Divided as a double, since a float cannot hold large nanosecond counts exactly.
  const float latency_ms = static_cast<float>(static_cast<double>(latency_ns) / 1'000'000.0);
  const std::uint64_t add = whole_ms(latency_ms);
  // Saturating: the total of a whole process life never wraps into a small mean.
  std::uint64_t total = seek_latency_total_ms_.load();
  // A failed exchange reloads total, so the saturated sum is worked out again from the current
  // value and no other thread's addition is lost.
  while (!seek_latency_total_ms_.compare_exchange_weak(
      total, total > std::numeric_limits<std::uint64_t>::max() - add ? std::numeric_limits<std::uint64_t>::max() : total + add)) {
  }
  seek_latency_count_.fetch_add(1);
  // The total holds whole milliseconds, so seeks of 12.9 and 15.2 ms give 27 over 2, a mean of
  // 13.5, while the last latency keeps its fraction.
  const float mean = mean_seek_latency_ms().value_or(0.0f);
  const bool written = update([&](OxeStatus& s) {
    s.last_seek_latency_ms = latency_ms;
    s.avg_output_latency_ms = mean;
  });
  // Zero tells the caller that the record was not written; the seek is still counted in the
  // atomics and shows up in the next mean.
  return written ? mean : 0.0f;
}

std::optional<float> OxeStatusCell::mean_seek_latency_ms() const {
  const std::uint64_t count = seek_latency_count_.load();
  // No seeks yet is reported as no value, which also avoids dividing by zero.
  if (count == 0) return std::nullopt;
  return static_cast<float>(static_cast<double>(seek_latency_total_ms_.load()) / static_cast<double>(count));
}

// One count for every named worker of the process: the engine's threads and the workers' frame.
std::atomic<std::uint64_t>& named_worker_count() { return running_worker_threads(); }

std::atomic<std::uint64_t>& playback_activity_ms() {
  static std::atomic<std::uint64_t> ms{0};
  return ms;
}

void touch_playback_activity(const Clock& clock) {
  playback_activity_ms().store(unix_ns(clock.now()) / 1'000'000);
}

// ---- report --------------------------------------------------------------------------------------

float oxe_output_peak(const OxeStatus& s) {
  if (!s.active) return 0.0f;
  const double f = s.position_secs - std::trunc(s.position_secs);
  const float sine = static_cast<float>(std::abs(std::sin(2.0 * std::numbers::pi * f)));
  // The peak is computed from gain and position, not measured from samples. At 10.25 s with gain 1
  // the sine is 1 and the level 0.80; a running crossfade lifts it to 1.08, which is clamped to 1.
  const float level = s.gain_linear * 0.62f + sine * 0.18f + (s.crossfading ? 0.28f : 0.0f);
  // clamp would return NaN unchanged, so a NaN gain or position is caught here.
  if (std::isnan(level)) return 0.0f;
  return std::clamp(level, 0.0f, 1.0f);
}

OxeStatusReport build_oxe_status_report(const OxeStatus& s, const OxeReportInputs& in) {
  OxeStatusReport r;
  r.active = s.active;
  r.current_path = s.current_path;
  r.preset = std::string(oxe_preset_name(s.preset));
  r.last_error = s.last_error;
  r.position_secs = s.position_secs;
  r.duration_secs = s.duration_secs;
  r.gain_linear = s.gain_linear;
  r.last_seek_latency_ms = s.last_seek_latency_ms;
  r.avg_output_latency_ms = s.avg_output_latency_ms;
  r.last_tta_ms = s.last_tta_ms;
  r.crossfading = s.crossfading;
  r.output_device_id = s.output_device_id;
  r.device_switching = s.device_switching;
  r.spatial_active = in.spatial_enabled && !in.spatial_bit_perfect;
  // Codes other than 1 and 2 fall back to the open profile, the same choice spatial_profile makes
  // for the sound itself.
  r.spatial_profile = in.spatial_profile == 2 ? "in_ear" : in.spatial_profile == 1 ? "over_ear_closed" : "over_ear_open";
  r.exclusive_active = in.exclusive;
  r.exclusive_backend = in.backend_label;
  r.named_workers = static_cast<std::uint32_t>(in.named_workers);
  const std::uint64_t hits = in.caches.hits;
  // The sum saturates, so very large counters cannot wrap to a small divisor and push the rate
  // above 1.
  const std::uint64_t sum = hits > std::numeric_limits<std::uint64_t>::max() - in.caches.misses
                                ? std::numeric_limits<std::uint64_t>::max()
                                : hits + in.caches.misses;
  // Before the first lookup the rate reads 1.0; 90 hits and 10 misses give 0.9.
  r.cache_hit_rate = sum == 0 ? 1.0f : static_cast<float>(static_cast<double>(hits) / static_cast<double>(sum));
  r.cache_entries = static_cast<std::uint32_t>(in.caches.entries);
  r.vornix_ram_mb = static_cast<float>(in.ram_mb);
  r.output_peak = oxe_output_peak(s);
  r.play_requested_at_ms = s.play_requested_at_ms;
  r.first_audio_at_ms = s.first_audio_at_ms;
  r.track_serial = s.track_serial;
  r.current_tag = s.current_tag;
  r.next_tag = s.next_tag;
  return r;
}

} // namespace vornix

template <>
struct vornix::json::Record<vornix::OxeStatusReport> {
  using R = vornix::OxeStatusReport;
  static constexpr std::string_view name = "OxeStatusReport";
  // The strings are the JSON keys that readers depend on. A new report field also needs an entry
  // here, or it will not be written. engine, version and estimated_latency_ms are not set by
  // build_oxe_status_report and keep the report's own initial values.
  static constexpr auto fields = std::tuple{json::member("engine", &R::engine),
                                            json::member("version", &R::version),
                                            json::member("active", &R::active),
                                            json::member("current_path", &R::current_path),
                                            json::member("preset", &R::preset),
                                            json::member("estimated_latency_ms", &R::estimated_latency_ms),
                                            json::member("last_error", &R::last_error),
                                            json::member("position_secs", &R::position_secs),
                                            json::member("duration_secs", &R::duration_secs),
                                            json::member("gain_linear", &R::gain_linear),
                                            json::member("last_seek_latency_ms", &R::last_seek_latency_ms),
                                            json::member("avg_output_latency_ms", &R::avg_output_latency_ms),
                                            json::member("last_tta_ms", &R::last_tta_ms),
                                            json::member("crossfading", &R::crossfading),
                                            json::member("output_device_id", &R::output_device_id),
                                            json::member("device_switching", &R::device_switching),
                                            json::member("spatial_active", &R::spatial_active),
                                            json::member("spatial_profile", &R::spatial_profile),
                                            json::member("exclusive_active", &R::exclusive_active),
                                            json::member("exclusive_backend", &R::exclusive_backend),
                                            json::member("named_workers", &R::named_workers),
                                            json::member("cache_hit_rate", &R::cache_hit_rate),
                                            json::member("cache_entries", &R::cache_entries),
                                            json::member("vornix_ram_mb", &R::vornix_ram_mb),
                                            json::member("output_peak", &R::output_peak),
                                            json::member("play_requested_at_ms", &R::play_requested_at_ms),
                                            json::member("first_audio_at_ms", &R::first_audio_at_ms),
                                            json::member("track_serial", &R::track_serial),
                                            json::member("current_tag", &R::current_tag),
                                            json::member("next_tag", &R::next_tag)};
};

namespace vornix {

std::string oxe_status_report_json(const OxeStatusReport& r) { return json::to_text(r); }

} // namespace vornix
