/*
 * Fetches lyrics ahead of need on a background lane. Each track id becomes a task for the spawner
 * registered at run time; the task claims the id in a process-wide set, loads or fetches the
 * lyrics, then pauses. The set and the spawner slot are the shared state, each behind its own
 * lock, and tasks are refused until a spawner is registered. Ingest takes the same path unless
 * subtitles have already given lyrics that could be stored.
 */
#include "vornix/lyrics/prefetch.hpp"

#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "vornix/base/guarded.hpp"
#include "vornix/base/json.hpp"
#include "vornix/db/lyrics_store.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/emit/emit.hpp"
#include "vornix/lyrics/text.hpp"
#include "vornix/lyrics/validator.hpp"
#include "vornix/shell/app_state.hpp"

namespace vornix {
namespace {

struct InFlight {
  std::mutex mutex;
  std::set<std::string, std::less<>> ids;
};

InFlight& lyrics_prefetch_in_flight() {
  static InFlight f;
  return f;
}

// A track held by one prefetch; released however the fetch ends, a throw from the orchestrator included,
// so that no later prefetch skips the track for the rest of the run.
class InFlightClaim {
public:
  explicit InFlightClaim(const std::string& id) : id_(id) {
    auto& f = lyrics_prefetch_in_flight();
    std::lock_guard lock(f.mutex);
    held_ = f.ids.insert(id).second;
  }
  InFlightClaim(const InFlightClaim&) = delete;
  InFlightClaim& operator=(const InFlightClaim&) = delete;
  ~InFlightClaim() {
    // A claim whose insert found the id taken must not erase it, since the entry belongs to the
    // claim that got there first.
    if (!held_) return;
    auto& f = lyrics_prefetch_in_flight();
    std::lock_guard lock(f.mutex);
    f.ids.erase(id_);
  }
  [[nodiscard]] bool held() const { return held_; }

private:
  // Only a reference is kept, so the caller's string must outlive the claim; the destructor needs
  // it for the erase.
  const std::string& id_;
  bool held_ = false;
};

Guarded<LyricsTaskSpawner>& spawner_slot() {
  static Guarded<LyricsTaskSpawner> slot;
  return slot;
}

void announce(EventSink* events, std::string_view name, std::string payload) {
  if (events) (void)events->deliver(name, payload);
}

} // namespace

bool is_lyrics_current(const std::optional<TrackLyrics>& r) {
  if (!r || r->engine_version != "2") return false;
  const bool plain = !is_blank_text(r->plain_lyrics);
  const bool synced = !is_blank_text(r->synced_lyrics);
  // Plain words need real timing beside them: with engine version 2, plain text and blank synced
  // text give false, while synced text without plain words gives true.
  if (plain) return synced && !has_placeholder_timing(*r->synced_lyrics) && r->synced;
  return synced;
}

void set_lyrics_task_spawner(LyricsTaskSpawner spawner) {
  if (auto slot = spawner_slot().lock()) **slot = std::move(spawner);
}

bool spawn_lyrics_task(LyricsLane lane, LyricsTask task) {
  LyricsTaskSpawner spawner;
  // The spawner is copied and the slot released before the call, so a slow spawner does not hold
  // the lock.
  if (auto slot = spawner_slot().lock()) spawner = **slot;
  return spawner && spawner(lane, std::move(task));
}

void lyrics_prefetch_task(const LyricsServices& s, const std::vector<std::string>& track_ids, std::chrono::milliseconds pause) {
  for (const auto& id : track_ids) {
    {
      const InFlightClaim claim(id);
      if (!claim.held()) continue;
      auto stored = load_stored_lyrics(s, id);
      if (!stored || !is_lyrics_current(*stored))
        announce(s.events, kLyricsPrefetchStartEvent, fmt::format(R"({{"trackId":{}}})", json::quote(id)));
      // A failed fetch still emits an empty-handed record for the id, so the start event is not
      // left without an answer.
      if (auto fetched = load_or_fetch_track_lyrics(s, id, false); !fetched) emit_lyrics_ready(s.events, none_lyrics_record(id));
    }
    // The claim ended with the block above, so the id is free during the pause. A track held
    // elsewhere skips the pause too.
    std::this_thread::sleep_for(pause);
  }
}

void spawn_lyrics_prefetch(const std::shared_ptr<Application>& app, std::vector<std::string> track_ids) {
  if (!app) return;
  // One task per track, so that a page's request waits behind one track at most.
  for (auto& id : track_ids) {
    // The task holds a weak pointer, so a queued one does not keep the application alive and
    // returns at once if it is gone. The first refusal drops the ids still left.
    const bool taken = spawn_lyrics_task(LyricsLane::Background,
                                         {.run =
                                              [weak = std::weak_ptr<Application>(app), id = std::move(id)] {
                                                auto held = weak.lock();
                                                if (!held) return;
                                                auto services = lyrics_services_for(*held);
                                                if (!services) return;
                                                lyrics_prefetch_task(*services, {id});
                                              },
                                          .refused = {}});
    if (!taken) return;
  }
}

void queue_lyrics_prefetch(const std::shared_ptr<Application>& app, std::string track_id) {
  spawn_lyrics_prefetch(app, {std::move(track_id)});
}

void lyrics_after_ingest(const std::shared_ptr<Application>& app, const Track& track,
                         const std::optional<SubtitleLyrics>& subtitles) {
  if (!app) return;
  if (subtitles) {
    if (auto services = lyrics_services_for(*app)) {
      if (auto lyrics = lyrics_from_youtube_subtitles(*services, track, *subtitles);
          lyrics && store_track_lyrics(*services, *lyrics))
        return;
    }
  }
  // Reached without subtitles, or when the services, the conversion or the store failed.
  queue_lyrics_prefetch(app, track.id);
}

} // namespace vornix
