/*
 * Turns user requests into changes to the ingest queue: new jobs from links, cancelling, retrying,
 * pausing, the worker limit, the exchange of discoveries and audio upgrades. Requests that add or
 * free work change the stored state first and then call ingest_dispatch, with the database lock
 * already released, because a dispatch pass locks the same handle. Links are normalised and looked
 * up in several variants, against the library and the active jobs, to avoid fetching the same
 * thing twice. Lookups and previews only read.
 */
#include "vornix/ingest_queue/requests.hpp"

#include <algorithm>
#include <chrono>

#include "vornix/base/ids.hpp"
#include "vornix/base/text.hpp"
#include "vornix/base/time.hpp"
#include "vornix/config/ingest_rules.hpp"
#include "vornix/db/database.hpp"
#include "vornix/db/health.hpp"
#include "vornix/db/track.hpp"
#include "vornix/db/track_listings.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/emit/emit.hpp"
#include "vornix/ingest_queue/dispatch.hpp"
#include "vornix/ingest_queue/job_progress.hpp"
#include "vornix/ingest_queue/job_writes.hpp"
#include "vornix/pipeline/link_platform.hpp"
#include "vornix/pipeline/links.hpp"
#include "vornix/profiles/profile_transfer.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/process_tree.hpp"
#include "vornix/sidecar/sidecar.hpp"

namespace vornix {
namespace {

constexpr std::uint32_t kMaxIngestWorkers = 8;

Result<std::shared_ptr<AppState>> state_of(Application& app) {
  auto state = app.try_state();
  if (!state) return fail("estado de la aplicación no disponible");
  return state;
}

// The active profile, checked only while dual profiles are on (jobs then belong to it).
Status check_profile(AppState& state) {
  if (!state.profile_manager || !is_dual_profile_mode(*state.profile_manager)) return {};
  TRY(check_ingest_profile(*state.profile_manager, std::nullopt));
  return {};
}

// A stored link may be written differently from the one asked for, so each variant is tried and
// the first hit wins. An empty result means that none matched; queued_job_for works the same way
// on active jobs.
Result<std::optional<std::string>> library_track_for(Database& db, std::string_view link) {
  for (const auto& variant : ingest_url_variants(link)) {
    if (auto id = TRY(find_track_id_by_source_url(db, variant))) return id;
  }
  return std::optional<std::string>{};
}

Result<std::optional<IngestJob>> queued_job_for(Database& db, std::string_view link) {
  for (const auto& variant : ingest_url_variants(link)) {
    if (auto job = TRY(find_active_ingest_job_by_url(db, variant))) return job;
  }
  return std::optional<IngestJob>{};
}

// The track's own link, else the link of the job that brought it in.
Result<std::optional<std::string>> upgrade_link(Database& db, const Track& t) {
  // A link made only of white space counts as missing and falls through to the job lookup.
  if (t.source_url && !trim_white_space(*t.source_url).empty())
    return std::optional<std::string>(std::string(trim_white_space(*t.source_url)));
  return find_completed_ingest_url_for_track(db, t.id);
}

// track_id is passed only for an upgrade, where the job belongs to a track already in the library.
IngestJob new_job(std::string url, const IngestRuleOutcome& choices, std::optional<std::string> track_id = std::nullopt) {
  return IngestJob{.id = uuid_v4(),
                   .url = std::move(url),
                   .track_id = std::move(track_id),
                   .normalize_on_ingest = choices.normalize,
                   .ingest_quality = choices.quality,
                   .analyze_on_ingest = choices.analyze};
}

} // namespace

// Returns the first job that stands for the request, whether new or already queued. For a playlist
// of A (in the library), B (queued) and C (new), only C is inserted and B's job is returned.
Result<IngestJob> queue_ingest_request(Application& app, const IngestRequest& request, const PlaylistExpander& expand_playlist) {
  auto state = TRY(state_of(app));
  std::string link(trim_white_space(request.url));
  TRY(validate_http_url(link));
  auto rules = get_ingest_rules_cmd(state->data_dir);
  // The rule is matched against the trimmed link as given, before normalisation. Normalising and
  // analysing default to true when the request leaves them open.
  auto choices = apply_ingest_rule(match_ingest_rule(rules, link), IngestChoices{.quality = request.quality,
                                                                                 .normalize = request.normalize.value_or(true),
                                                                                 .analyze = request.analyze.value_or(true)});
  TRY(check_profile(*state));
  auto platform = TRY(detect_link_platform(link));

  std::vector<std::string> links;
  // Without an expander, a playlist link is treated as a single link.
  const bool playlist = is_playlist_link(platform.normalized_url) && expand_playlist;
  if (playlist) {
    // Expansion comes before the database lock is taken, so other users of the handle do not wait
    // for it.
    auto entries = TRY(expand_playlist(platform.normalized_url));
    for (const auto& entry : entries) {
      if (is_http_url(entry)) links.push_back(normalize_ingest_url(entry));
    }
    if (links.empty()) return fail("La lista no tiene elementos que se puedan descargar");
  } else {
    links.push_back(platform.normalized_url);
  }

  std::optional<IngestJob> first;
  {
    auto db = TRY(lock_db(state->db));
    for (const auto& url : links) {
      if (TRY(library_track_for(*db, url))) {
        if (!playlist) return fail(std::string(kAlreadyInLibrary));
        continue; // a playlist queues only what the library lacks
      }
      // Not an error: the waiting job answers the request. This also catches an entry repeated
      // within one playlist, whose first copy was inserted a moment earlier.
      if (auto queued = TRY(queued_job_for(*db, url))) {
        if (!first) first = std::move(*queued);
        continue;
      }
      IngestJob job = new_job(url, choices);
      TRY(insert_ingest_job(*db, job));
      if (!first) first = std::move(job);
    }
  }
  // Reached when each entry of a playlist is already in the library.
  if (!first) return fail(std::string(kAlreadyInLibrary));
  if (choices.eq_preset) {
    (void)emit_app_event(app.events(), kIngestRuleEqEvent, json::Value::object({{"eqPreset", *choices.eq_preset}}));
  }
  // Sits outside the block above so that the handle is unlocked by the time a pass wants it.
  ingest_dispatch(app);
  return std::move(*first);
}

// A link that does not validate gives "none" instead of an error. The library is asked before the
// queue, so a track that is both owned and queued reports "library".
Result<IngestUrlLookup> lookup_ingest_url(AppState& state, std::string_view url) {
  std::string link(trim_white_space(url));
  if (!validate_http_url(link)) return IngestUrlLookup{.state = "none"};
  std::string normalized = normalize_ingest_url(link);
  auto db = TRY(lock_db(state.db));
  if (auto track = TRY(library_track_for(*db, normalized)))
    return IngestUrlLookup{.state = "library", .track_id = std::move(*track)};
  if (auto job = TRY(queued_job_for(*db, normalized))) return IngestUrlLookup{.state = "queued", .job_id = std::move(job->id)};
  return IngestUrlLookup{.state = "none"};
}

Status cancel_ingest_job(Application& app, std::string_view job_id) {
  auto state = TRY(state_of(app));
  std::string id(job_id);
  // The mark must be set before the program is killed. The worker may see the program die at once,
  // and without the mark it would treat that as a download failure and schedule a retry.
  TRY(state->cancelled_ingest_jobs.with([&](auto& set) { set.insert(id); }));
  std::uint32_t pid = 0;
  // Only the process id is copied out under the lock; zero means that no program is registered for
  // this job.
  TRY(state->child_processes.with([&](auto& children) {
    if (auto it = children.find(id); it != children.end()) pid = it->second;
  }));
  // The worker sees the dead program and the mark, and closes the job with the cancel text.
  if (pid != 0) kill_process_tree(pid);

  std::optional<IngestJob> job;
  {
    auto db = TRY(lock_db(state->db));
    job = TRY(get_ingest_job(*db, id));
  }
  if (!job) return fail("Trabajo de ingesta no encontrado");
  // A pending job has no worker to close it, so its row is closed here. The lock was released
  // above because the retrying write takes it again.
  if (job->status == IngestJobStatus::Pending) {
    job->status = IngestJobStatus::Error;
    job->stage = IngestStage::Error;
    job->error = std::string(kIngestCancelled);
    TRY(update_ingest_job_with_retry(app, *job));
  }
  // Listeners hear of the cancel at once, even if a worker has yet to close the row. A completed
  // job stays as it is and sends no event.
  if (job->status != IngestJobStatus::Complete) {
    report_ingest_progress(app, {.job_id = id,
                                 .stage = "error",
                                 .progress = job->progress,
                                 .message = std::string(kIngestCancelled),
                                 .title = job->title,
                                 .url = job->url});
  }
  return {};
}

Status retry_ingest_job(Application& app, std::string_view job_id) {
  auto state = TRY(state_of(app));
  std::string id(job_id);
  bool reset = false;
  {
    auto db = TRY(lock_db(state->db));
    reset = TRY(reset_ingest_job_for_retry(*db, id));
  }
  if (!reset) return fail("Solo se puede reintentar una ingesta con error");
  // A mark left from an earlier cancel would make record_outcome close the new run as cancelled if
  // it failed, so it is cleared before the dispatch.
  TRY(state->cancelled_ingest_jobs.with([&](auto& set) { set.erase(id); }));
  ingest_dispatch(app);
  return {};
}

// Pausing stops further claims but leaves running jobs alone. Resuming dispatches straight away
// instead of waiting for the next poll.
Status set_ingest_paused(Application& app, bool paused) {
  auto state = TRY(state_of(app));
  state->ingest_paused = paused;
  if (!paused) ingest_dispatch(app);
  return {};
}

Status set_ingest_max_workers(Application& app, std::uint32_t max_workers) {
  auto state = TRY(state_of(app));
  // A request for 0 becomes 1 and one for 20 becomes 8. Lowering the limit stops no running job;
  // passes claim nothing until the running count falls below it.
  const std::uint32_t n = std::clamp<std::uint32_t>(max_workers, 1, kMaxIngestWorkers);
  TRY(state->max_ingest_workers.with([&](auto& v) { v = n; }));
  ingest_dispatch(app);
  return {};
}

IngestQueueState ingest_queue_state(AppState& state) {
  return {.paused = state.ingest_paused.load(), .max_workers = max_ingest_workers(state)};
}

// A refused link is an ordinary result here, with the reason in error.
LinkClassification classify_link(std::string_view url) {
  auto platform = detect_link_platform(url);
  if (platform) {
    return {.platform = std::string(ingest_platform_id(platform->platform)),
            .display_name = platform->display_name,
            .normalized_url = platform->normalized_url};
  }
  const std::string& text = platform.error().message();
  LinkClassification refused{.error = text};
  // The service is recognised by comparing the whole message, so these constants must stay
  // identical to the texts that detect_link_platform returns.
  if (text == kSpotifyRefusal) refused.refused_service = "spotify";
  if (text == kAppleMusicRefusal) refused.refused_service = "apple_music";
  if (text == kDeezerRefusal) refused.refused_service = "deezer";
  return refused;
}

Result<DiscoveriesPack> export_discoveries(AppState& state) {
  std::vector<DiscoveryEntry> rows;
  {
    // The lock covers only the query; the pack is built from the rows afterwards.
    auto db = TRY(lock_db(state.db));
    rows = TRY(list_recent_discoveries(*db, kDiscoveriesExportLimit));
  }
  DiscoveriesPack pack{.exported_at = rfc3339(std::chrono::system_clock::now())};
  for (auto& r : rows) {
    pack.entries.push_back({.title = std::move(r.title),
                            .artist = std::move(r.artist),
                            .source_url = std::move(r.url),
                            .track_id = std::move(r.track_id),
                            .ingested_at = std::move(r.created_at)});
  }
  return pack;
}

// Handles entries one at a time: a refused link is counted as skipped, while a failing lookup ends
// the import. One new link, one already in the library and one malformed give queued 1 and skipped
// 2.
Result<DiscoveriesImport> import_discoveries(Application& app, const DiscoveriesPack& pack) {
  auto state = TRY(state_of(app));
  if (pack.version != 1) return fail("Versión de paquete de descubrimientos no admitida");
  DiscoveriesImport out;
  for (const auto& entry : pack.entries) {
    auto known = TRY(lookup_ingest_url(*state, entry.source_url));
    // Playlists are not expanded here: a pack lists single links.
    if (known.state == "none" && queue_ingest_request(app, IngestRequest{.url = entry.source_url})) {
      ++out.queued;
    } else {
      ++out.skipped;
    }
  }
  return out;
}

Result<std::vector<UpgradeableTrack>> preview_library_audio_upgrade(AppState& state) {
  auto db = TRY(lock_db(state.db));
  auto tracks = TRY(list_upgradeable_tracks(*db, kAudioUpgradeLimit));
  std::vector<UpgradeableTrack> out;
  out.reserve(tracks.size());
  for (auto& t : tracks) {
    // Must run before the moves below, which empty the track's fields.
    auto link = TRY(upgrade_link(*db, t));
    out.push_back({.id = std::move(t.id),
                   .title = std::move(t.title),
                   .artist = t.artist.str(),
                   .source_url = link.value_or(""),
                   .codec = std::move(t.format),
                   .bitrate_kbps = t.bitrate});
  }
  return out;
}

// Uses fixed choices and does not consult the ingest rules. The library lookup is left out on
// purpose here, as these tracks are in the library by definition.
Result<std::uint32_t> start_library_audio_upgrade(Application& app) {
  auto state = TRY(state_of(app));
  TRY(check_profile(*state));
  const IngestRuleOutcome choices{.quality = "max", .normalize = true, .analyze = true};
  std::uint32_t queued = 0;
  {
    auto db = TRY(lock_db(state->db));
    auto tracks = TRY(list_upgradeable_tracks(*db, kAudioUpgradeLimit));
    for (const auto& t : tracks) {
      auto link = TRY(upgrade_link(*db, t));
      if (!link || !is_http_url(*link)) continue;
      // A track with an active job is passed over, so a second start does not queue it again while
      // the first job is unfinished.
      if (TRY(count_active_ingest_jobs_for_track(*db, t.id))) continue;
      TRY(insert_ingest_job(*db, new_job(normalize_ingest_url(*link), choices, t.id)));
      ++queued;
    }
  }
  if (queued > 0) ingest_dispatch(app);
  return queued;
}

RuntimeIntegrityReport check_runtime_integrity(Application& app, bool /*at_startup*/) {
  auto state = app.try_state();
  if (!state) return RuntimeIntegrityReport{.healthy = false, .problems = {"estado de la aplicación no disponible"}};
  std::filesystem::path db_path;
  // If the handle cannot be locked, the path stays empty and the check still runs with it.
  if (auto db = lock_db(state->db)) db_path = (*db)->path;
  return check_runtime_integrity(state->data_dir, db_path);
}

} // namespace vornix
