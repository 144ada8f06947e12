/*
 * Gathers the engine record, spatial settings, output mode, worker count, cache figures and memory
 * use into one status report. The cache figures come from a function that another part registers.
 */
#include <mutex>

#include "vornix/hardware/hardware.hpp"
#include "vornix/oxe/output.hpp"
#include "vornix/oxe_engine/spatial_stage.hpp"
#include "vornix/oxe_engine/status.hpp"

namespace vornix {

namespace {

struct CacheFiguresSource {
  std::mutex mutex;
  std::function<OxeCacheFigures()> read;
};

CacheFiguresSource& cache_figures_source() {
  static CacheFiguresSource source;
  return source;
}

OxeCacheFigures read_cache_figures() {
  std::function<OxeCacheFigures()> read;
  {
    std::lock_guard lock(cache_figures_source().mutex);
    // The function is copied under the lock and called after it is released, so a slow reader does
    // not block registration and may itself register a new one.
    read = cache_figures_source().read;
  }
  // Until a source is registered, the figures are default-constructed.
  return read ? read() : OxeCacheFigures{};
}

} // namespace

void set_oxe_cache_figures_source(std::function<OxeCacheFigures()> source) {
  std::lock_guard lock(cache_figures_source().mutex);
  cache_figures_source().read = std::move(source);
}

OxeStatusReport oxe_status_snapshot() {
  // The engine record is one consistent copy, but the other values are read one after another and
  // may be slightly newer.
  const OxeStatus s = snapshot_engine_status();
  const SpatialSettings& spatial = spatial_settings();
  const OutputMode mode = output_mode();
  OxeReportInputs in;
  in.spatial_enabled = spatial.enabled.load();
  in.spatial_bit_perfect = spatial.bit_perfect.load();
  in.spatial_profile = spatial.profile.load();
  in.exclusive = exclusive_output_active();
  in.backend_label = mode.backend;
  in.named_workers = named_worker_count().load();
  in.caches = read_cache_figures();
  // Read on its own: the whole sample spans a 280 ms window every 20 s, which a status poll would wait out.
  in.ram_mb = process_memory_mb();
  return build_oxe_status_report(s, in);
}

std::string get_oxe_status_cmd() { return oxe_status_report_json(oxe_status_snapshot()); }

} // namespace vornix
