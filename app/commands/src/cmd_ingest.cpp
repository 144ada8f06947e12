// The ingest commands: the link check and lookup, queueing a link, the job list and its controls
// (cancel, retry, pause, worker limit and their reading), the post-ingest script, discoveries, the
// audio upgrade and the tools check. start_ingest and check_link_metadata_cmd run on the async runtime: yt-dlp may take minutes.

#include <chrono>

#include "handlers.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/commands/invocation.hpp"
#include "vornix/commands/page_access.hpp"
#include "vornix/config/config.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/ingest_jobs.hpp"
#include "vornix/db/track_visibility.hpp"
#include "vornix/ingest_queue/requests.hpp"
#include "vornix/library/track_filter.hpp"
#include "vornix/pipeline/preflight.hpp"
#include "vornix/playlist_watch/playlist_watch.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/references.hpp"
#include "vornix/sidecar/sidecar.hpp"

namespace vornix {
namespace {

struct UrlArgs {
  std::string url;
};
// Everything but the link may be left out. check_link_metadata fills the gaps: both limits fall
// back to the defaults of LinkCheck, and autoAdaptPlaylist counts as true, so only an explicit
// false turns it off.
struct LinkCheckArgs {
  std::string url;
  std::optional<std::uint32_t> max_playlist_entries;
  std::optional<double> max_duration_secs;
  std::optional<bool> auto_adapt_playlist;
};
// The three choices stay optional all the way into IngestRequest, so "not given" remains distinct
// from false and start_ingest picks no default of its own.
struct StartIngestArgs {
  std::string url;
  std::optional<std::string> quality;
  std::optional<bool> normalize;
  std::optional<bool> analyze;
};
struct JobIdArgs {
  std::string job_id;
};
struct PausedArgs {
  bool paused = false;
};
struct MaxWorkersArgs {
  std::uint32_t max_workers = 1;
};
// A missing script and a blank one mean the same to set_post_ingest_script: the stored script is
// cleared.
struct ScriptArgs {
  std::optional<std::string> script;
};
struct PackArgs {
  DiscoveriesPack pack;
};

// Both defaults are read from a default-built LinkCheck, so a change to its initializers reaches
// the command without a second copy of the numbers. LinkCheck must stay constructible in a
// constant expression for this to compile.
inline constexpr std::uint32_t kDefaultMaxPlaylistEntries = LinkCheck{}.max_playlist_entries;
inline constexpr double kDefaultMaxDurationSecs = LinkCheck{}.max_duration_secs;

} // namespace

// The unnamed namespace is closed before these specializations, because an explicit specialization
// has to stand in a namespace that encloses its template. They also have to come before the
// handlers below, whose in.args calls name these types.
template <>
struct json::Record<UrlArgs> {
  static constexpr std::string_view name = "UrlArgs";
  static constexpr auto fields = std::tuple{json::required("url", &UrlArgs::url, json::handler_refuses_nul())};
};
template <>
struct json::Record<LinkCheckArgs> {
  static constexpr std::string_view name = "LinkCheckArgs";
  static constexpr auto fields = std::tuple{json::required("url", &LinkCheckArgs::url, json::handler_refuses_nul()),
                                            json::member("maxPlaylistEntries", &LinkCheckArgs::max_playlist_entries),
                                            json::member("maxDurationSecs", &LinkCheckArgs::max_duration_secs),
                                            json::member("autoAdaptPlaylist", &LinkCheckArgs::auto_adapt_playlist)};
};
template <>
struct json::Record<StartIngestArgs> {
  static constexpr std::string_view name = "StartIngestArgs";
  static constexpr auto fields = std::tuple{json::required("url", &StartIngestArgs::url, json::handler_refuses_nul()),
                                            json::member("quality", &StartIngestArgs::quality),
                                            json::member("normalize", &StartIngestArgs::normalize),
                                            json::member("analyze", &StartIngestArgs::analyze)};
};
template <>
struct json::Record<JobIdArgs> {
  static constexpr std::string_view name = "JobIdArgs";
  static constexpr auto fields = std::tuple{json::required("jobId", &JobIdArgs::job_id)};
};
template <>
struct json::Record<PausedArgs> {
  static constexpr std::string_view name = "PausedArgs";
  static constexpr auto fields = std::tuple{json::required("paused", &PausedArgs::paused)};
};
template <>
struct json::Record<MaxWorkersArgs> {
  static constexpr std::string_view name = "MaxWorkersArgs";
  static constexpr auto fields = std::tuple{json::required("maxWorkers", &MaxWorkersArgs::max_workers)};
};
template <>
struct json::Record<ScriptArgs> {
  static constexpr std::string_view name = "ScriptArgs";
  static constexpr auto fields = std::tuple{json::member("script", &ScriptArgs::script)};
};
template <>
struct json::Record<PackArgs> {
  static constexpr std::string_view name = "PackArgs";
  static constexpr auto fields = std::tuple{json::required("pack", &PackArgs::pack)};
};

namespace cmd {
namespace {

// The application the ingest side emits and dispatches through; rejects the call when unset.
std::shared_ptr<Application> ingest_application(Invocation& in) {
  auto app = command_application();
  // The failure is answered here, so a caller that gets a null pointer just returns; a second
  // answer from it would be one too many.
  if (!app) in.fail_text("aplicación no disponible");
  return app;
}

// Builds the callback that queue_ingest_request is given for turning a playlist link into entries,
// with kPlaylistExpansionLimit as the bound handed to each fetch.
PlaylistExpander playlist_expander(const std::filesystem::path& data_dir) {
  // The lookup is made once, now, and stored in the closure. The closure does not capture the
  // data_dir reference, which may be gone by the time it is called.
  return [lookup = SidecarLookup::for_data_dir(data_dir)](std::string_view link) {
    return fetch_playlist_entries(lookup, link, kPlaylistExpansionLimit);
  };
}

} // namespace

// Passes state->db on as it is, without locking it here, so this handler holds no library lock of
// its own while the check runs.
void check_link_metadata(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<LinkCheckArgs>();
  if (!args) return;
  // Tested before the dereference below; without an open database the command ends with this text
  // and no settings are read.
  if (!state->db) return in.fail_text("db lock: no hay base de datos abierta");
  const auto settings = preflight_settings_for(state->data_dir);
  // An absent field takes its default through value_or, while a sent value is kept:
  // autoAdaptPlaylist false stays false, and absent becomes true.
  auto result = check_link_with_cache(*state->db, settings, state->data_dir,
                                      LinkCheck{.url = args->url,
                                                .max_playlist_entries = args->max_playlist_entries.value_or(
                                                    kDefaultMaxPlaylistEntries),
                                                .max_duration_secs = args->max_duration_secs.value_or(kDefaultMaxDurationSecs),
                                                .auto_adapt_playlist = args->auto_adapt_playlist.value_or(true)},
                                      settings.ytdlp.refresh_program);
  if (!result) return in.fail_text(result.error().to_string());
  // Writing the result as text can fail on its own, so it has its own check after the one for the
  // link check.
  auto text = serialize_link_preflight_result(*result);
  if (!text) return in.fail_text(text.error().to_string());
  in.ok_json(std::move(*text));
}

void lookup_ingest_url(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<UrlArgs>();
  if (!args) return;
  // A failed lookup is not answered at once: the block below is skipped for it, and answer
  // receives the error.
  auto found = vornix::lookup_ingest_url(*state, args->url);
  // The link is known, but a track the locked vault hides is not named.
  if (found && found->track_id) {
    // When the visibility check itself fails, the whole command fails, so the track id is not sent
    // while it is unknown whether it may be shown.
    auto hidden = is_track_hidden(*state, *found->track_id);
    if (!hidden) return in.fail_text(hidden.error().to_string());
    // Just the id is dropped; the rest of the lookup result still reaches the page.
    if (*hidden) found->track_id.reset();
  }
  answer(in, found);
}

void classify_link(Invocation& in) {
  auto args = in.args<UrlArgs>();
  if (!args) return;
  // The vornix:: prefix is required. Inside this function the plain name finds the handler itself,
  // and a std::string argument does not bring the vornix namespace into the lookup.
  in.ok(vornix::classify_link(args->url));
}

// Needs both the state, for the data directory of the playlist expander, and the application,
// through which the job is queued. The reply is the queued job, not the finished download.
void start_ingest(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<StartIngestArgs>();
  if (!args) return;
  auto app = ingest_application(in);
  if (!app) return;
  auto job = vornix::queue_ingest_request(
      *app, IngestRequest{.url = args->url, .quality = args->quality, .normalize = args->normalize, .analyze = args->analyze},
      playlist_expander(state->data_dir));
  if (!job) return in.fail_text(job.error().to_string());
  in.ok_json(serialize_ingest_job(*job));
}

// One guard is held from the listing to the end of the function, so the jobs, the vault filter and
// the hidden ids are read under the same lock.
void get_ingest_jobs(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto db = lock_db(state->db);
  if (!db) return in.fail_text(db.error().to_string());
  auto jobs = list_ingest_jobs(**db);
  if (!jobs) return in.fail_text(jobs.error().to_string());
  // A job whose track the locked vault hides is not shown.
  auto vault = vault_filter_for(*state, **db);
  if (!vault) return in.fail_text(vault.error().to_string());
  // A null filter means there is nothing to hide, and the list goes out as read.
  if (*vault) {
    std::vector<std::string> ids;
    for (const auto& job : *jobs)
      if (job.track_id) ids.push_back(*job.track_id);
    auto hidden = list_hidden_among(**db, **vault, ids);
    if (!hidden) return in.fail_text(hidden.error().to_string());
    // Jobs without a track id stay, since there is no track to hide. With jobs A (no track), B
    // (t1) and C (t2) and t2 hidden, A and B remain, in their old order.
    std::erase_if(*jobs, [&](const IngestJob& job) { return job.track_id && hidden->contains(*job.track_id); });
  }
  json::Writer w;
  w.begin_array();
  for (const auto& job : *jobs) write_ingest_job(w, job);
  w.end_array();
  in.ok_json(w.take());
}

void get_ingest_queue_state(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  in.ok(vornix::ingest_queue_state(*state));
}

// The state is tested but not used further; the work goes through the application. The same holds
// for retry, pause and the worker limit below.
void cancel_ingest_job(Invocation& in) {
  if (!in.state()) return;
  auto args = in.args<JobIdArgs>();
  if (!args) return;
  if (auto app = ingest_application(in)) answer(in, vornix::cancel_ingest_job(*app, args->job_id));
}

void retry_ingest_job(Invocation& in) {
  if (!in.state()) return;
  auto args = in.args<JobIdArgs>();
  if (!args) return;
  if (auto app = ingest_application(in)) answer(in, vornix::retry_ingest_job(*app, args->job_id));
}

void set_ingest_paused(Invocation& in) {
  if (!in.state()) return;
  auto args = in.args<PausedArgs>();
  if (!args) return;
  if (auto app = ingest_application(in)) answer(in, vornix::set_ingest_paused(*app, args->paused));
}

void set_ingest_max_workers(Invocation& in) {
  if (!in.state()) return;
  auto args = in.args<MaxWorkersArgs>();
  if (!args) return;
  if (auto app = ingest_application(in)) answer(in, vornix::set_ingest_max_workers(*app, args->max_workers));
}

void get_post_ingest_script(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  in.ok(vornix::get_post_ingest_script(state->data_dir));
}

void set_post_ingest_script(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<ScriptArgs>();
  if (!args) return;
  std::optional<std::string> script;
  if (args->script) {
    // An own copy, because the text may be replaced below by the path that page_path returns.
    std::string trimmed(trim_white_space(*args->script));
    // A program run after every download: the one already set, or one the user picked in the open dialog.
    if (!trimmed.empty() && vornix::get_post_ingest_script(state->data_dir) != trimmed) {
      // With "/opt/a.sh" stored, sending " /opt/a.sh " trims to the same text and skips this
      // check, while "/opt/b.sh" must pass it. On refusal the command returns before the
      // configuration is touched.
      auto picked = page_path(*state, trimmed, assets::PageUse::Open);
      if (!picked) return in.fail_text(picked.error());
      // From here on the path that page_path returned is what gets stored, not the text the page
      // sent.
      trimmed = path_to_text(*picked);
    }
    // Blank text leaves script empty, so "   " has the same effect as null.
    if (!trimmed.empty()) script = std::move(trimmed);
  }
  // The callback changes one field of the configuration it is handed, and an empty script is
  // written too: that is how the setting is removed.
  answer(in, update_config(state->data_dir, [&](VornixConfig& c) -> Status {
           c.post_ingest_script = script;
           return {};
         }));
}

void verify_runtime_integrity(Invocation& in) {
  if (!in.state()) return;
  if (auto app = ingest_application(in)) in.ok(vornix::check_runtime_integrity(*app, false));
}

void export_discoveries(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  // The steps sit in a lambda called on the spot, so that TRY can leave early with an error and
  // answer handles both outcomes in one place.
  answer(in, [&]() -> Result<DiscoveriesPack> {
    auto pack = TRY(vornix::export_discoveries(*state));
    // The tracks the locked vault hides do not travel in the pack.
    std::vector<std::string> ids;
    for (const auto& e : pack.entries)
      if (e.track_id) ids.push_back(*e.track_id);
    // If the hidden ids cannot be read, the export fails as a whole instead of sending an
    // unfiltered pack.
    const auto hidden = TRY(hidden_track_ids(*state, ids));
    // Entries without a track id are kept, as they point to no track in this library.
    std::erase_if(pack.entries, [&](const DiscoveryPackEntry& e) { return e.track_id && hidden.contains(*e.track_id); });
    return pack;
  }());
}

void import_discoveries(Invocation& in) {
  if (!in.state()) return;
  auto args = in.args<PackArgs>();
  if (!args) return;
  if (auto app = ingest_application(in)) answer(in, vornix::import_discoveries(*app, args->pack));
}

void preview_library_audio_upgrade(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  answer(in, vornix::preview_library_audio_upgrade(*state));
}

// Unlike the preview, which needs just the state, starting the upgrade goes through the
// application.
void start_library_audio_upgrade(Invocation& in) {
  if (!in.state()) return;
  auto app = ingest_application(in);
  if (!app) return;
  auto queued = vornix::start_library_audio_upgrade(*app);
  if (!queued) return in.fail_text(queued.error().to_string());
  // The count is cast to a fixed-width type for the JSON value; three queued tracks give
  // {"queued":3}.
  in.ok_json(json::to_text(json::Value::object({{"queued", static_cast<std::uint64_t>(*queued)}})));
}

} // namespace cmd
} // namespace vornix
