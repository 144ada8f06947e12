#pragma once

// The lyrics prefetch: tracks fetched in the background before anyone asks, one at a time through the
// orchestrator, those the page names and every freshly ingested one. A process-wide in-flight set keeps
// a track from being fetched by two prefetches at once.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/lyrics/lyrics.hpp"
#include "vornix/lyrics/subs.hpp"

namespace vornix {

inline constexpr std::string_view kLyricsPrefetchStartEvent = "vornix-lyrics-prefetch-start";
inline constexpr std::chrono::milliseconds kLyricsPrefetchPause{180};

// Whether stored lyrics need no new fetch: engine "2" with trusted timing beside the plain text, or
// timed text alone.
[[nodiscard]] bool is_lyrics_current(const std::optional<TrackLyrics>& lyrics);

// Where background lyrics tasks run: the commands' shared async runtime, installed at start-up. A
// process without it (a tool, a module's tests) starts none: spawn_lyrics_task then drops the task and
// answers false.
using LyricsTaskSpawner = std::function<void(std::function<void()>)>;
void set_lyrics_task_spawner(LyricsTaskSpawner spawner);
bool spawn_lyrics_task(std::function<void()> task);

// The task body: the ids in order, each skipped while another prefetch holds it, announced with
// "vornix-lyrics-prefetch-start" unless its stored lyrics are current, fetched without force (a failure
// announced as "vornix-lyrics-ready" with no content and source "none"), then the pause.
void lyrics_prefetch_task(const LyricsServices& services, const std::vector<std::string>& track_ids,
                          std::chrono::milliseconds pause = kLyricsPrefetchPause);
// Starts the task on the shared runtime without waiting; an empty list starts nothing.
void spawn_lyrics_prefetch(const std::shared_ptr<Application>& app, std::vector<std::string> track_ids);
void queue_lyrics_prefetch(const std::shared_ptr<Application>& app, std::string track_id);

// What an ingest job does about a track it has just filed: the subtitles it downloaded become the
// track's lyrics when they can; otherwise (and without subtitles) the track goes to the prefetch.
// Failures are ignored.
void lyrics_after_ingest(const std::shared_ptr<Application>& app, const Track& track,
                         const std::optional<SubtitleLyrics>& subtitles);

} // namespace vornix
