#pragma once

// Identifying a library track: the stored identification while it is still valid; otherwise a
// 20-second Chromaprint fingerprint matched against the library, then a 120-second one against the
// library again and the AcoustID service; the best candidate is scored and recorded. Background
// identifications obey the governor's budget and defer while audio plays. The library lock is held
// only around single database steps, never while fpcalc or the service works. Blocks its thread.

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string_view>

#include "vornix/base/error.hpp"
#include "vornix/db/database.hpp"
#include "vornix/music_id/acoustid.hpp"
#include "vornix/music_id/identification.hpp"
#include "vornix/music_id/settings.hpp"
#include "vornix/sidecar/sidecar.hpp"

namespace vornix {

struct IdentifyEnv {
  SidecarLookup programs = SidecarLookup::for_this_process(); // where fpcalc is found
  MusicIdSettings settings = read_music_id_settings();
  AcoustIdLookup lookup; // empty: lookup_acoustid
  std::stop_token stop;
};

struct IdentifyOptions {
  bool force = false;       // skip the stored identification
  bool interactive = false; // neither the budget nor playback defers it
};

// Errors: "poisoned lock: another task failed inside", a database error's text, "track not found",
// and the recording steps' errors. Every other outcome is a result (status codes included).
[[nodiscard]] Result<IdentificationResult> identify_track(const IdentifyEnv& env, const SharedDatabase& db,
                                                          const std::filesystem::path& music_root, std::string_view track_id,
                                                          IdentifyOptions options);

// The identification proper, without the stored one and without timing.
[[nodiscard]] Result<IdentificationResult> run_identification(const IdentifyEnv& env, const SharedDatabase& db,
                                                              const std::filesystem::path& music_root, std::string_view track_id,
                                                              bool interactive);

// The stored identification, when it may still be served: not marked incorrect, engine "1", with
// a tier, and made for the track's current fingerprint. The caller holds the library lock.
[[nodiscard]] Result<std::optional<IdentificationResult>> load_cached_identity(Database& db, std::string_view track_id);

// The length sent to the service: rounded half away from zero, within 1..4294967295.
[[nodiscard]] std::uint32_t acoustid_lookup_duration(double secs);

// The library lock with the bare poisoned-lock text.
[[nodiscard]] Result<DbGuard> lock_library(const SharedDatabase& db);

} // namespace vornix
