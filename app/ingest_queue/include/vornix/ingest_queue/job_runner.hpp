#pragma once

// One claimed ingest job from its row to a playable track, then the detached post-processing that
// analyses and files it and closes the job. The worker of the queue calls run_claimed_ingest_job and
// turns its error into the job's retried or failed state; the runner itself never writes complete or
// error.
//
// Every file is made whole in the job's work folder (conversion, loudness pass, cover embedding,
// validation) and only then moved into the music folder under a name nothing holds, so the music
// folder never sees a partial file and no track is overwritten.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/db/ingest_jobs.hpp"
#include "vornix/db/track.hpp"
#include "vornix/ingest_queue/job_finalise.hpp"
#include "vornix/pipeline/output_plan.hpp"

namespace vornix {

class Application;
struct AppState;

inline constexpr std::string_view kShortDurationError =
    "no se pudo verificar duración de audio válida; archivo parcial eliminado";
inline constexpr std::string_view kTrackMediaReplacedEvent = "track-media-replaced";

inline constexpr std::string_view kTrackImportedReason = "track_imported";

// What a new track hands to services other modules own, each given the profile's data folder:
// the listening brain's first row for a track with semantic tags, and the identity document's change
// mark. Unset hooks are skipped; their failures never fail the job.
using IngestAffinitySeeder = std::function<Status(const std::filesystem::path& data_dir, const Track& track,
                                                  const std::vector<std::string>& semantic_tags)>;
using IdentityChangeMarker = std::function<Status(const std::filesystem::path& data_dir, std::string_view reason)>;
void set_ingest_affinity_seeder(IngestAffinitySeeder seeder);
void set_ingest_identity_marker(IdentityChangeMarker marker);

// The tag dictionary's categories found in the title and the description; empty for a blank text, a
// poisoned lock or a dictionary that does not read. The lock is held only to read the dictionary.
[[nodiscard]] std::vector<std::string> infer_ingest_semantic_tags(AppState& state, std::string_view title,
                                                                  const std::optional<std::string>& description);

// The stored track, left at running / indexing / 98 with its post-processing started.
[[nodiscard]] Result<Track> run_ingest_job(const std::shared_ptr<Application>& app, IngestJob job, bool normalize_on_ingest,
                                           bool analyze_on_ingest, IngestQuality quality);
// The worker's runner: the job's stored switches (on when unset) and quality.
[[nodiscard]] Status run_claimed_ingest_job(const std::shared_ptr<Application>& app, const IngestJob& job);

} // namespace vornix
