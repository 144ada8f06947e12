#pragma once

// What happens to a freshly ingested track once it is playable: analysis when the job asks for it,
// filing by the folder template, the feature vector and the user's script, then the job is closed.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "vornix/base/error.hpp"
#include "vornix/db/track.hpp"

namespace vornix {

class Application;

inline constexpr std::string_view kDefaultOrganizeTemplate = "{artist}/{album}/{track}.{ext}";

// Analysis when asked, filing by the folder template, the feature vector, the user's script; the
// track as it now stands.
[[nodiscard]] Result<Track> post_process_track(Application& app, Track track, const std::string& url, bool analyze);
// Runs post_process_track and closes the job: complete / ready / 100 and "Añadida a tu biblioteca",
// or the job failed with a notice "Importación incompleta…". Never fails.
void ingest_post_playable(const std::shared_ptr<Application>& app, Track track, std::string url, std::string job_id,
                          bool analyze);
[[nodiscard]] Status mark_ingest_job_failed(Application& app, std::string_view job_id, const std::string& text);

// Post-processing and the album's tag writing run detached; they are counted with the queue's workers
// so that shutdown and tests can wait for them.
void start_detached_ingest_task(std::function<void()> task);

} // namespace vornix
