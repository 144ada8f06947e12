#pragma once

// What happens to a freshly ingested track once it is playable: analysis when the job asks for it,
// filing by the folder template, the feature vector and the user's script, then the job is closed.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vornix/analysis/audio_pass.hpp"
#include "vornix/base/error.hpp"
#include "vornix/db/track.hpp"

namespace vornix {

class Application;

inline constexpr std::string_view kDefaultOrganizeTemplate = "{artist}/{album}/{track}.{ext}";

// What an ingest measures of a track's file in its one decode: every figure, with the silent lead and tail and the
// high band only for what is not a TikTok clip, and the high band only of a lossless file.
[[nodiscard]] AudioPassRequest ingest_analysis_request(const std::optional<std::string>& format,
                                                       const std::filesystem::path& file, bool tiktok);

// A pass made before the install, on the download whose audio the install copies, with what it was asked.
struct EarlyAnalysis {
  AudioPassRequest request;
  AudioPass pass;
};

// Whether `early` stands for the installed file, whose stream digest is `installed`: asked what the file needs, read
// whole, and of the same stream.
[[nodiscard]] bool early_analysis_stands(const EarlyAnalysis& early, const AudioPassRequest& needed,
                                         std::optional<std::uint64_t> installed);

// Analysis when asked (`early` standing for it where it can), filing by the folder template, the feature vector, the
// user's script; the track as it now stands.
[[nodiscard]] Result<Track> post_process_track(Application& app, Track track, const std::string& url, bool analyze,
                                               std::optional<EarlyAnalysis> early = std::nullopt);
// Runs post_process_track and closes the job: complete / ready / 100 and "Añadida a tu biblioteca",
// or the job failed with a notice "Importación incompleta…". Never fails.
void ingest_post_playable(const std::shared_ptr<Application>& app, Track track, std::string url, std::string job_id, bool analyze,
                          std::optional<EarlyAnalysis> early = std::nullopt);
[[nodiscard]] Status mark_ingest_job_failed(Application& app, std::string_view job_id, const std::string& text);

// Post-processing and the album's tag writing run detached; they are counted with the queue's workers
// so that shutdown and tests can wait for them.
void start_detached_ingest_task(std::function<void()> task);

} // namespace vornix
