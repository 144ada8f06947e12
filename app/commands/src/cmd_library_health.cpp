// Commands of the library's health: the database check, the health summary, the music root and its
// relink, one track's file (verify, delete), the benchmark and synthetic seed, and the repair.

#include <chrono>
#include <set>

#include "handlers.hpp"
#include "hidden_tracks.hpp"
#include "vornix/base/guarded.hpp"
#include "vornix/base/text.hpp"
#include "vornix/commands/page_access.hpp"
#include "vornix/config/config.hpp"
#include "vornix/core/ipc_checks.hpp"
#include "vornix/db/check_repair.hpp"
#include "vornix/db/search.hpp"
#include "vornix/db/track_listings.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/db/track_visibility.hpp"
#include "vornix/fs_util/track_turn.hpp"
#include "vornix/library/health_files.hpp"
#include "vornix/library/health_repair.hpp"
#include "vornix/library/health_running_jobs.hpp"
#include "vornix/library/health_summary.hpp"
#include "vornix/library/library_cache.hpp"
#include "vornix/library/synthetic_library.hpp"
#include "vornix/logging/log.hpp"
#include "vornix/profiles/rating.hpp"
#include "vornix/sentinel/library_roots.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/shell/references.hpp"
#include "vornix/shell/setup.hpp"

namespace vornix {
namespace {
namespace fs = std::filesystem;

// An absent `fix` repairs just as true does; only an explicit false asks for the check alone.
struct CheckDbArgs {
  std::optional<bool> fix;
};
struct RelinkArgs {
  std::string new_root;
};
struct HealthTrackArgs {
  std::string track_id;
};
// An absent or blank `query` is measured with the search text "a".
struct BenchmarkArgs {
  std::optional<std::string> query;
};
// `count` is clamped rather than refused when it is out of range. An absent `prefix` becomes
// "bench", while an empty one is passed on as it is.
struct SeedArgs {
  std::uint64_t count = 0;
  std::optional<std::string> prefix;
};

struct BenchmarkResult {
  std::uint64_t total_tracks = 0;
  // How many tracks the first page held, not how many pages the library has.
  std::uint64_t page_count = 0;
  std::uint64_t get_track_count_ms = 0;
  std::uint64_t get_tracks_page_ms = 0;
  // Set only when the library holds more tracks than one page: absent with 200 tracks, measured
  // with 201.
  std::optional<std::uint64_t> get_tracks_page_2_ms;
  std::uint64_t search_tracks_page_ms = 0;
  std::string library_rating;
  std::string search_rating;
};
struct SeedResult {
  std::uint64_t inserted = 0;
  std::uint64_t elapsed_ms = 0;
  std::string prefix;
};

} // namespace

// A specialization has to stand in a namespace that encloses the template's own, so the unnamed
// namespace is closed above for these records and opened again after them. Each must also come
// before the handler that reads or answers its type.
template <>
struct json::Record<CheckDbArgs> {
  static constexpr std::string_view name = "CheckDbArgs";
  static constexpr auto fields = std::tuple{json::member("fix", &CheckDbArgs::fix)};
};
template <>
struct json::Record<RelinkArgs> {
  static constexpr std::string_view name = "RelinkArgs";
  static constexpr auto fields = std::tuple{json::required("newRoot", &RelinkArgs::new_root)};
};
template <>
struct json::Record<HealthTrackArgs> {
  static constexpr std::string_view name = "HealthTrackArgs";
  static constexpr auto fields = std::tuple{json::required("trackId", &HealthTrackArgs::track_id)};
};
template <>
struct json::Record<BenchmarkArgs> {
  static constexpr std::string_view name = "BenchmarkArgs";
  static constexpr auto fields = std::tuple{json::member("query", &BenchmarkArgs::query)};
};
template <>
struct json::Record<SeedArgs> {
  static constexpr std::string_view name = "SeedArgs";
  static constexpr auto fields = std::tuple{json::required("count", &SeedArgs::count), json::member("prefix", &SeedArgs::prefix)};
};
// The page reads these keys as spelled here: results use snake_case, while the argument `trackId`
// and `newRoot` keys are camelCase. Renaming a C++ field leaves the key as it was.
template <>
struct json::Record<BenchmarkResult> {
  static constexpr std::string_view name = "BenchmarkResult";
  static constexpr auto fields = std::tuple{json::required("total_tracks", &BenchmarkResult::total_tracks),
                                            json::required("page_count", &BenchmarkResult::page_count),
                                            json::required("get_track_count_ms", &BenchmarkResult::get_track_count_ms),
                                            json::required("get_tracks_page_ms", &BenchmarkResult::get_tracks_page_ms),
                                            json::member("get_tracks_page_2_ms", &BenchmarkResult::get_tracks_page_2_ms),
                                            json::required("search_tracks_page_ms", &BenchmarkResult::search_tracks_page_ms),
                                            json::required("library_rating", &BenchmarkResult::library_rating),
                                            json::required("search_rating", &BenchmarkResult::search_rating)};
};
template <>
struct json::Record<SeedResult> {
  static constexpr std::string_view name = "SeedResult";
  static constexpr auto fields = std::tuple{json::required("inserted", &SeedResult::inserted),
                                            json::required("elapsed_ms", &SeedResult::elapsed_ms),
                                            json::required("prefix", &SeedResult::prefix)};
};

namespace {

// Starts with a space because the count is put straight before it, as in "3 pista(s) siguen sin
// archivo…".
constexpr std::string_view kMissingFilesWarning =
    " pista(s) siguen sin archivo en disco — re-descarga desde el enlace o reubica la carpeta de música";
constexpr std::uint64_t kMaxSyntheticTracks = 300000;
constexpr std::string_view kSyntheticSeedRefusedText =
    "La biblioteca sintética solo se siembra en los modos de prueba y de medición";
// Both the size of each page read and the threshold above which a second page is timed.
constexpr std::uint64_t kBenchmarkPage = 200;

// Whole milliseconds, rounded down: 0.9 ms gives 0. The steady clock keeps a change of the
// system's time out of the figure.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

// Jobs this process is running: marked by their workers, or with a download program of theirs alive.
std::vector<std::string> jobs_running_here(AppState& state) {
  // A job may be both marked by its worker and have a live child process; the set keeps its id
  // once, and the list comes out sorted.
  std::set<std::string> ids;
  for (auto& id : running_ingest_job_ids()) ids.insert(std::move(id));
  // When the process table cannot be locked, the list holds the marked jobs alone.
  if (auto children = state.child_processes.lock())
    for (const auto& [id, pid] : **children) ids.insert(id);
  return {ids.begin(), ids.end()};
}

// A path's bytes need not be valid UTF-8, and those that are not get replaced. The text is for the
// page to show: such a path cannot be rebuilt from it.
std::string text_of(const fs::path& p) { return utf8_lossy(p.native(), Utf8Replace::EachByte); }

// The checked, trimmed `trackId`, or nothing after answering the refusal.
std::optional<std::string> checked_track_id(Invocation& in) {
  auto args = in.args<HealthTrackArgs>();
  if (!args) return std::nullopt;
  auto id = validate_ipc_id("track_id", args->track_id);
  if (!id) {
    in.fail_text(id.error().to_string());
    return std::nullopt;
  }
  // Returned as a string of its own, since `args` ends with this function.
  return std::string(*id);
}

} // namespace

namespace cmd {

// Works in two passes, each with its own lock: first the database check, then, unless `fix` is an
// explicit false, the comparison of the tracks with the files on disk. Both fill the same report.
void vornix_check_db(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<CheckDbArgs>();
  if (!args) return;
  const bool fix = args->fix.value_or(true);

  DatabaseCheckReport report;
  {
    // The block ends the lock before the music root and the organize template are read, so the
    // library is free between the two passes.
    auto db = lock_db(state->db);
    if (!db) return in.fail_text(kPoisonedLock);
    // The running jobs are gathered here, under the database lock, so that the check gets the list
    // as it stands when it starts.
    auto checked = check_and_repair_database(**db, CheckOptions{.repair = fix, .running_ingest_jobs = jobs_running_here(*state)});
    if (!checked) return in.fail_text(checked.error().to_string());
    report = std::move(*checked);
  }
  // The check alone ends here: no file is looked for, no path is changed and the caches stay.
  if (args->fix.has_value() && !*args->fix) return in.ok_json(serialize_database_check_report(report));

  auto root = music_root(*state);
  if (!root) return in.fail_text(root.error().to_string());
  const std::string organize_template = load_organize_template(state->data_dir);

  auto db = lock_db(state->db);
  if (!db) return in.fail_text(kPoisonedLock);
  auto verified = reconcile_missing_files(**db, *root, organize_placement(organize_template));
  if (!verified) return in.fail_text(verified.error().to_string());
  // Replaces whatever count the check left with the one taken after the files were reconciled.
  report.missing_files = verified->files_still_missing;
  if (report.missing_files > 0)
    report.warnings.push_back(std::to_string(report.missing_files) + std::string(kMissingFilesWarning));
  // Done even when no file is missing, since the repair of the first pass may have changed rows
  // that cached pages show.
  invalidate_library_caches();
  in.ok_json(serialize_database_check_report(report));
}

void get_library_health(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  answer(in, library_health_summary(*state, HealthSummaryRead::Fresh));
}

void get_music_root(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto root = music_root(*state);
  if (!root) return in.fail_text(root.error().to_string());
  in.ok(text_of(*root));
}

// The order matters: the folder is resolved, then accepted by the configuration, then the tracks
// are pointed into it, then it is saved, and last it becomes the root in memory. A refusal before
// the relink leaves tracks and settings untouched.
void relink_library_root(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<RelinkArgs>();
  if (!args) return;
  auto old_root = music_root(*state);
  if (!old_root) return in.fail_text(old_root.error().to_string());
  // The library's new folder is one the user chose in the folder dialog.
  auto chosen = page_path(*state, args->new_root, assets::PageUse::Folder);
  // Text that names nothing gets the message about a missing folder; any other refusal keeps its
  // own reason.
  if (!chosen) return in.fail_text(page_text_names_nothing(args->new_root) ? std::string(kNewRootMissing) : chosen.error());
  // Kept in the form the tracks are pointed into: resolved, without "..", "." or a trailing separator.
  std::error_code ec;
  // canonical() follows symbolic links and needs the folder to exist.
  fs::path new_root = fs::canonical(*chosen, ec);
  // Where the folder cannot be resolved, the path is only tidied as text: "/music/a/../b/" becomes
  // "/music/b/", with links left as they are.
  if (ec) new_root = fs::absolute(*chosen, ec).lexically_normal();
  // "/music/b/" has an empty file name, so its parent, "/music/b", is the same folder without the
  // separator. "/" has no relative part and is kept.
  if (!new_root.has_filename() && new_root.has_relative_path()) new_root = new_root.parent_path();

  // Declared outside the block so that the answer can be given after the lock is released.
  std::optional<RelinkReport> report;
  {
    auto db = lock_db(state->db);
    if (!db) return in.fail_text(kPoisonedLock);
    // The folder must be one the configuration takes before any track is pointed into it.
    if (auto refused = music_root_refusal(state->data_dir, new_root); !refused) return in.fail_text(refused.error().to_string());
    auto relinked = relink_library_paths(**db, *old_root, new_root);
    if (!relinked) return in.fail_text(relinked.error().to_string());
    report = std::move(*relinked);
    // Before the configuration is saved, because a failed save returns early and the cached pages
    // would then keep the old paths.
    if (report->relinked > 0) invalidate_library_caches();
    // The file comes before the value in memory: when saving fails, the running application keeps
    // its former root.
    if (auto saved = set_config_music_root(state->data_dir, new_root); !saved) return in.fail_text(saved.error().to_string());
    auto slot = state->music_root.lock();
    if (!slot) return in.fail_text(kPoisonedLock);
    **slot = new_root;
  }
  // The watcher leaves the former folder for the new one (it reads the library's folders: after the lock).
  if (auto followed = follow_library_roots(*state); !followed) log_error("relink_library_root", followed.error().to_string());
  in.ok(*report);
}

// Answers with the track when its file is found, at its stored path or after the library is
// reconciled, and otherwise marks it missing and fails. The lock is held from the first read to
// the answer, so no other holder changes the row in between.
void verify_track_file(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto id = checked_track_id(in);
  if (!id) return;
  auto db = lock_db(state->db);
  if (!db) return in.fail_text(kPoisonedLock);

  // Called again after each change to the rows, so the page gets the track as it is now stored and
  // not the copy read at first.
  auto read = [&]() -> Result<Track> {
    auto track = TRY(get_track_by_id(**db, *id));
    // A track the locked vault hides is as one the library does not hold.
    const auto vault = TRY(vault_filter_for(*state, **db));
    if (track && vault && !TRY(list_hidden_among(**db, *vault, std::span(&track->id, 1))).empty()) track.reset();
    if (!track) return fail("pista no encontrada");
    return std::move(*track);
  };
  auto track = read();
  if (!track) return in.fail_text(track.error().to_string());
  std::error_code ec;
  // With `ec` the test does not throw; a path that cannot be examined counts as not found.
  if (fs::is_regular_file(track->file_path, ec)) {
    // An absent mark counts as present, so a file in its place with no mark needs no write.
    if (!track->file_missing.value_or(false)) return in.ok_json(serialize_track(*track));
    // The file is back: the old mark is cleared and the cached pages that show it are dropped.
    if (auto marked = set_track_file_missing(**db, *id, false); !marked) return in.fail_text(marked.error().to_string());
    invalidate_library_caches();
    auto again = read();
    if (!again) return in.fail_text(again.error().to_string());
    return in.ok_json(serialize_track(*again));
  }
  auto root = music_root(*state);
  if (!root) return in.fail_text(root.error().to_string());
  // This goes over the library's missing files, not this track alone, and may point the track at
  // the place its file moved to.
  auto verified = reconcile_missing_files(**db, *root, organize_placement(load_organize_template(state->data_dir)));
  if (!verified) return in.fail_text(verified.error().to_string());
  if (verified->paths_remapped > 0) invalidate_library_caches();
  // `track` still holds the path from before the reconciliation, so the second look on disk needs
  // the row read anew.
  auto again = read();
  if (!again) return in.fail_text(again.error().to_string());
  if (fs::is_regular_file(again->file_path, ec)) return in.ok_json(serialize_track(*again));
  // The mark stays stored although the command answers with a failure.
  if (auto marked = set_track_file_missing(**db, *id, true); !marked) return in.fail_text(marked.error().to_string());
  // Cached pages would still show the file as present.
  invalidate_library_caches();
  in.fail_text("Archivo no encontrado en disco");
}

void delete_track(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto id = checked_track_id(in);
  // `!id` is tested first, so an empty id is never dereferenced. In both cases the answer has
  // already been given.
  if (!id || answered_for_hidden_track(in, *id, "Pista no encontrada")) return;

  // The track's turn before the lock: a rewrite of its file finishes before the file goes.
  const TrackTurn turn = take_track_turn(*id);
  auto db = lock_db(state->db);
  if (!db) return in.fail_text(kPoisonedLock);
  auto track = get_track_by_id(**db, *id);
  if (!track) return in.fail_text(track.error().to_string());
  // The outer result tells of a failed read, the inner optional of a track that is not there.
  if (!*track) return in.fail_text("Pista no encontrada");
  // The files go first and only where nothing else needs them; the rows go even when a file stays.
  if (auto root = canonical_music_root(*state)) {
    // The other libraries' databases are consulted because they may list the same file.
    const auto others = other_library_databases(state->data_dir, (*db)->path);
    (void)remove_track_files(**db, **track, *root, others);
  }
  // Taken by its arguments, a database and an id, this is the store's function and not the command
  // around it.
  if (auto st = delete_track(**db, *id); !st) return in.fail_text(st.error().to_string());
  invalidate_library_caches();
  in.ok_null();
}

// The lock is taken before the first clock starts and kept to the end, so waiting for the library
// is in none of the figures, and other commands that need it wait until the run is over.
void benchmark_library(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<BenchmarkArgs>();
  if (!args) return;
  auto db = lock_db(state->db);
  if (!db) return in.fail_text(kPoisonedLock);

  auto run = [&]() -> Result<BenchmarkResult> {
    BenchmarkResult r;
    auto t0 = std::chrono::steady_clock::now();
    r.total_tracks = TRY(count_tracks(**db));
    r.get_track_count_ms = elapsed_ms(t0);
    t0 = std::chrono::steady_clock::now();
    auto first = TRY(get_library_page(**db, 0, kBenchmarkPage));
    r.get_tracks_page_ms = elapsed_ms(t0);
    r.page_count = first.tracks.size();
    if (r.total_tracks > kBenchmarkPage) {
      t0 = std::chrono::steady_clock::now();
      (void)TRY(get_library_page(**db, kBenchmarkPage, kBenchmarkPage));
      r.get_tracks_page_2_ms = elapsed_ms(t0);
    }
    // Blankness is judged on the trimmed text, but a query that has any is searched as given, with
    // its outer spaces.
    const std::string query = args->query && !trim_white_space(*args->query).empty() ? *args->query : std::string("a");
    t0 = std::chrono::steady_clock::now();
    (void)TRY(search_library_tracks(**db, query, 0, kBenchmarkPage));
    r.search_tracks_page_ms = elapsed_ms(t0);
    // The ratings rest on the first page and the search alone; the times of the count and the
    // second page are only reported.
    r.library_rating = classify_benchmark_ms(r.get_tracks_page_ms);
    r.search_rating = classify_benchmark_ms(r.search_tracks_page_ms);
    return r;
  };
  answer(in, run());
}

void seed_synthetic_library(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<SeedArgs>();
  if (!args) return;
  // Its rows are permanent and look like the user's: only the test and benchmark runs (which run in the test
  // mode) may ask for them.
  if (!read_e2e_settings().enabled) return in.fail_text(kSyntheticSeedRefusedText);
  // 0 becomes 1 and 500000 becomes 300000.
  const std::uint64_t count = std::clamp<std::uint64_t>(args->count, 1, kMaxSyntheticTracks);
  const std::string prefix = args->prefix.value_or("bench");
  const auto start = std::chrono::steady_clock::now();
  // Off the command thread (an async command), and in short turns: the window's commands get the library between
  // them, however large the seed.
  // A quit ends it between turns.
  auto inserted = seed_synthetic_library(state->db, prefix, count, [] { return is_shutting_down(); });
  if (!inserted) return in.fail_text(inserted.error().to_string());
  invalidate_library_caches();
  // The time includes the pauses between turns and the dropping of the caches.
  in.ok(SeedResult{.inserted = *inserted, .elapsed_ms = elapsed_ms(start), .prefix = prefix});
}

void repair_library(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  // Qualified to name the library's function, since this command has the same name.
  answer(in, vornix::repair_library(*state, default_repair_tools()));
}

} // namespace cmd
} // namespace vornix
