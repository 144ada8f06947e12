// Lyrics commands: the stored lyrics, a fetch (async), the prefetch of a list, typed lyrics, an LRC file
// import, the display offset by hand and corrected from the timing. Each answers the lyrics payload.

#include "handlers.hpp"
#include "hidden_tracks.hpp"
#include "vornix/commands/dispatcher.hpp"
#include "vornix/commands/invocation.hpp"
#include "vornix/commands/page_access.hpp"
#include "vornix/core/ipc_checks.hpp"
#include "vornix/db/lyrics_store.hpp"
#include "vornix/library/track_filter.hpp"
#include "vornix/lyrics/idle.hpp"
#include "vornix/lyrics/manual.hpp"
#include "vornix/lyrics/prefetch.hpp"
#include "vornix/lyrics/worker.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/setup.hpp"

namespace vornix {
namespace {

// The lyrics' answer for an id the library does not hold, and so for a track the locked vault hides.
constexpr std::string_view kUnknownTrackText = "pista no encontrada";

struct LyricsTrackArgs {
  std::string track_id;
};
struct FetchLyricsArgs {
  std::string track_id;
  std::optional<bool> force_fetch;
};
struct PrefetchLyricsArgs {
  std::vector<std::string> track_ids;
};
// The page asks for the next two tracks of the queue; each id may become a lookup online.
constexpr std::size_t kMaxLyricsPrefetch = 32;
struct SaveLyricsArgs {
  std::string track_id;
  std::string plain_lyrics;
  std::optional<std::string> synced_lyrics;
};
struct ImportLrcArgs {
  std::string track_id;
  std::string file_path;
};
struct LyricsOffsetArgs {
  std::string track_id;
  std::int32_t offset_ms = 0;
};

} // namespace

template <>
struct json::Record<LyricsTrackArgs> {
  static constexpr std::string_view name = "LyricsTrackArgs";
  static constexpr auto fields = std::tuple{
      json::required("trackId", &LyricsTrackArgs::track_id, json::text_at_most(kMaxIdBytes))};
};
template <>
struct json::Record<FetchLyricsArgs> {
  static constexpr std::string_view name = "FetchLyricsArgs";
  static constexpr auto fields = std::tuple{json::required("trackId", &FetchLyricsArgs::track_id,
                                                           json::text_at_most(kMaxIdBytes)),
                                            json::member("forceFetch", &FetchLyricsArgs::force_fetch)};
};
template <>
struct json::Record<PrefetchLyricsArgs> {
  static constexpr std::string_view name = "PrefetchLyricsArgs";
  static constexpr auto fields = std::tuple{
      json::required("trackIds", &PrefetchLyricsArgs::track_ids, json::at_most(kMaxLyricsPrefetch).each_text(kMaxIdBytes))};
};
template <>
struct json::Record<SaveLyricsArgs> {
  static constexpr std::string_view name = "SaveLyricsArgs";
  static constexpr auto fields = std::tuple{json::required("trackId", &SaveLyricsArgs::track_id, json::text_at_most(kMaxIdBytes)),
                                            json::required("plainLyrics", &SaveLyricsArgs::plain_lyrics),
                                            json::member("syncedLyrics", &SaveLyricsArgs::synced_lyrics)};
};
template <>
struct json::Record<ImportLrcArgs> {
  static constexpr std::string_view name = "ImportLrcArgs";
  static constexpr auto fields = std::tuple{json::required("trackId", &ImportLrcArgs::track_id, json::text_at_most(kMaxIdBytes)),
                                            json::required("filePath", &ImportLrcArgs::file_path,
                                                           json::text_at_most(kMaxPathBytes))};
};
template <>
struct json::Record<LyricsOffsetArgs> {
  static constexpr std::string_view name = "LyricsOffsetArgs";
  static constexpr auto fields = std::tuple{json::required("trackId", &LyricsOffsetArgs::track_id,
                                                           json::text_at_most(kMaxIdBytes)),
                                            json::required("offsetMs", &LyricsOffsetArgs::offset_ms)};
};

namespace {

// The services of the invoking state, announcing through the application when there is one; or nothing
// after answering the failure.
std::optional<LyricsServices> services(Invocation& in) {
  AppState* state = in.state();
  if (!state) return std::nullopt;
  auto app = command_application();
  auto s = lyrics_services_for(*state, app ? &app->events() : nullptr);
  if (!s) {
    in.fail_text(s.error().to_string());
    return std::nullopt;
  }
  return std::move(*s);
}

// Errors reach the page as their outermost message.
void answer_lyrics(Invocation& in, const Result<TrackLyrics>& r) {
  if (!r) return in.fail_text(r.error().message());
  in.ok(*r);
}

} // namespace

namespace cmd {

void get_track_lyrics(Invocation& in) {
  auto args = in.args<LyricsTrackArgs>();
  if (!args) return;
  auto id = validate_ipc_id("track_id", args->track_id);
  if (!id) return in.fail_text(id.error().message());
  auto s = services(in);
  if (!s) return;
  // A track the locked vault hides has no lyrics to show.
  auto hidden = is_track_hidden(*in.state(), *id);
  if (!hidden) return in.fail_text(hidden.error().message());
  if (*hidden) return in.ok_null();
  auto row = load_stored_lyrics(*s, *id);
  if (!row) return in.fail_text(row.error().message());
  if (!*row) return in.ok_null();
  in.ok(**row);
}

void fetch_track_lyrics(Invocation& in) {
  auto args = in.args<FetchLyricsArgs>();
  if (!args) return;
  auto s = services(in);
  if (!s) return;
  // A track the locked vault hides is as one the library does not hold.
  auto hidden = is_track_hidden(*in.state(), args->track_id);
  if (!hidden) return in.fail_text(hidden.error().message());
  if (*hidden) return in.fail_text(kUnknownTrackText);
  const bool force = args->force_fetch.value_or(false);
  if (!force) {
    // Lyrics already stored answer at once, from the library alone.
    auto standing = load_standing_lyrics(*s, args->track_id);
    if (!standing) return in.fail_text(standing.error().message());
    if (*standing) return in.ok(**standing);
  }
  // The sources are asked on the lyrics worker, never on the commands' runtime; without a worker (a tool, a
  // module's tests) here.
  auto reply = std::make_shared<CommandReply>(in.defer());
  const auto give = [reply](const Result<TrackLyrics>& r) {
    if (r) (*reply)(true, json::to_text(*r));
    else (*reply)(false, json::quote(r.error().message()));
  };
  LyricsTask task{.run = [services = *s, id = args->track_id, force,
                          give] { give(load_or_fetch_track_lyrics(services, id, force)); },
                  .refused = [reply] { (*reply)(false, json::quote(kLyricsBusyText)); }};
  if (!spawn_lyrics_task(LyricsLane::Page, task)) task.run();
}

void prefetch_track_lyrics(Invocation& in) {
  auto args = in.args<PrefetchLyricsArgs>();
  if (!args) return;
  if (!args->track_ids.empty()) spawn_lyrics_prefetch(command_application(), std::move(args->track_ids));
  in.ok_null();
}

void save_track_lyrics(Invocation& in) {
  auto args = in.args<SaveLyricsArgs>();
  if (!args || answered_for_hidden_track(in, args->track_id, kUnknownTrackText)) return;
  auto s = services(in);
  if (!s) return;
  answer_lyrics(in, save_manual_lyrics(*s, args->track_id, std::move(args->plain_lyrics), std::move(args->synced_lyrics)));
}

void import_lrc_file(Invocation& in) {
  auto args = in.args<ImportLrcArgs>();
  if (!args || answered_for_hidden_track(in, args->track_id, kUnknownTrackText)) return;
  auto s = services(in);
  if (!s) return;
  auto file = page_path(*in.state(), args->file_path, assets::PageUse::ReadText);
  if (!file) return in.fail_text(std::string(kUnreadableFilePrefix) + file.error());
  answer_lyrics(in, import_lrc_lyrics(*s, args->track_id, *file));
}

void set_track_lyrics_offset(Invocation& in) {
  auto args = in.args<LyricsOffsetArgs>();
  if (!args || answered_for_hidden_track(in, args->track_id, kUnknownTrackText)) return;
  auto s = services(in);
  if (!s) return;
  answer_lyrics(in, set_lyrics_offset(*s, args->track_id, args->offset_ms));
}

void auto_correct_lyrics_offset(Invocation& in) {
  auto args = in.args<LyricsTrackArgs>();
  if (!args || answered_for_hidden_track(in, args->track_id, kUnknownTrackText)) return;
  auto s = services(in);
  if (!s) return;
  answer_lyrics(in, vornix::auto_correct_lyrics_offset(*s, args->track_id));
}

void install_lyrics_workers() {
  set_setup_worker("idle_worker", [](const std::shared_ptr<Application>& app) {
    if (auto started = start_lyrics_worker(*app); !started)
      record_breadcrumb("thread_spawn", "vornix-lyrics: " + started.error().to_string());
    if (auto started = spawn_music_idle_thread(app); !started)
      record_breadcrumb("thread_spawn", std::string(kMusicIdleThreadName) + ": " + started.error().to_string());
  });
}

} // namespace cmd
} // namespace vornix
