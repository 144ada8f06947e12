#pragma once

// Repairs the tags of tracks that came with placeholder metadata by copying those of another
// library track with exactly the same acoustic fingerprint; stores a fingerprint for every examined
// track whose audio gives one. One small batch per call, one track after the other; the library
// lock is never held while a fingerprint is computed. Blocks its thread.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"
#include "vornix/sidecar/sidecar.hpp"

namespace vornix {

struct AppState;

struct AcousticRepair {
  std::string track_id;
  std::string old_title;
  std::string new_title;
  std::string new_artist;
  std::string new_album;
  std::string fingerprint;

  friend bool operator==(const AcousticRepair&, const AcousticRepair&) = default;
};

struct AcousticScanReport {
  std::uint32_t scanned = 0;
  std::uint32_t matched = 0;
  std::vector<AcousticRepair> repairs;
};

// 12 when absent, 1 for 0, at most 40.
[[nodiscard]] std::uint32_t acoustic_scan_limit(std::optional<std::uint32_t> limit);

// Errors end the call (what was written stays): the poisoned lock, a database error, the music
// root's, and update_track_tags' ("pista no encontrada"). A donor's year outside 1900–2100 is not
// copied (the track keeps its own), so one such donor cannot fail every later call.
[[nodiscard]] Result<AcousticScanReport> scan_acoustic_metadata(AppState& state, std::optional<std::uint32_t> limit,
                                                                const SidecarLookup& programs, std::stop_token stop = {});

} // namespace vornix

template <>
struct vornix::json::Record<vornix::AcousticRepair> {
  using R = AcousticRepair;
  static constexpr std::string_view name = "AcousticRepair";
  static constexpr auto fields = std::tuple{json::member("track_id", &R::track_id),
                                            json::member("old_title", &R::old_title),
                                            json::member("new_title", &R::new_title),
                                            json::member("new_artist", &R::new_artist),
                                            json::member("new_album", &R::new_album),
                                            json::member("fingerprint", &R::fingerprint)};
};

template <>
struct vornix::json::Record<vornix::AcousticScanReport> {
  static constexpr std::string_view name = "AcousticScanReport";
  static constexpr auto fields = std::tuple{json::member("scanned", &AcousticScanReport::scanned),
                                            json::member("matched", &AcousticScanReport::matched),
                                            json::member("repairs", &AcousticScanReport::repairs)};
};
