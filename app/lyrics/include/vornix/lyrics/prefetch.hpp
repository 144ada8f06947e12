#pragma once

// The lyrics prefetch: tracks fetched in the background before anyone asks, one at a time through the
// orchestrator, those the page names and every freshly ingested one. A process-wide in-flight set keeps
// a track from being fetched by two prefetches at once.

#include <chrono>
#include <cstdint>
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

// A lyrics task: `run` where lyrics work runs, or `refused` instead when it is turned away after it was
// taken (the worker stopped first); exactly one of them is called for a task that was taken.
struct LyricsTask {
  std::function<void()> run;
  std::function<void()> refused;
};
// The page's requests go before the background's.
enum class LyricsLane : std::uint8_t { Page, Background };

// Where lyrics tasks run: the lyrics worker (vornix/lyrics/worker.hpp), installed at start-up; never the
// commands' shared runtime. The spawner answers whether it took the task. A process without one (a tool, a
// module's tests) runs none: spawn_lyrics_task then answers false and calls nothing.
using LyricsTaskSpawner = std::function<bool(LyricsLane, LyricsTask)>;
void set_lyrics_task_spawner(LyricsTaskSpawner spawner);
[[nodiscard]] bool spawn_lyrics_task(LyricsLane lane, LyricsTask task);

// The task body: the ids in order, each skipped while another prefetch holds it, announced with
// "vornix-lyrics-prefetch-start" unless its stored lyrics are current, fetched without force (a failure
// announced as "vornix-lyrics-ready" with no content and source "none"), then the pause.
void lyrics_prefetch_task(const LyricsServices& services, const std::vector<std::string>& track_ids,
                          std::chrono::milliseconds pause = kLyricsPrefetchPause);
// Queues one background task per id without waiting; an empty list queues nothing, and ids past the queue's
// bound are dropped (a prefetch is a courtesy).
void spawn_lyrics_prefetch(const std::shared_ptr<Application>& app, std::vector<std::string> track_ids);
void queue_lyrics_prefetch(const std::shared_ptr<Application>& app, std::string track_id);

// What an ingest job does about a track it has just filed: the subtitles it downloaded become the
// track's lyrics when they can; otherwise (and without subtitles) the track goes to the prefetch.
// Failures are ignored.
void lyrics_after_ingest(const std::shared_ptr<Application>& app, const Track& track,
                         const std::optional<SubtitleLyrics>& subtitles);

} // namespace vornix
