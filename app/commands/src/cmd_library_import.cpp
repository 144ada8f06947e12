// Library scan and import commands: each runs on the async runtime, reports its progress as
// "library-import-progress" events and answers with the import summary.

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "handlers.hpp"
#include "vornix/commands/open_files.hpp"
#include "vornix/commands/page_access.hpp"
#include "vornix/core/path_guard.hpp"
#include "vornix/db/track_store.hpp"
#include "vornix/emit/emit.hpp"
#include "vornix/identity/store.hpp"
#include "vornix/library/import.hpp"
#include "vornix/library/import_commands.hpp"
#include "vornix/logging/log.hpp"
#include "vornix/runtime/health_metrics.hpp"
#include "vornix/sentinel/library_roots.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/telemetry/telemetry.hpp"
#include "vornix/workers/workers.hpp"

namespace fs = std::filesystem;

namespace vornix {
namespace {

struct ImportFolderArgs {
  std::string folder_path;
  // The user typed the folder in the window rather than picking it in the dialog.
  std::optional<bool> typed;
};
struct ImportFilesArgs {
  std::vector<std::string> paths;
};
// Files picked at once in the open dialog; a whole folder has its own import.
constexpr std::size_t kMaxImportFiles = 10'000;

// How long an import waits for the watcher to follow its folder before it walks it.
constexpr std::chrono::milliseconds kImportWatchWait{3000};

// Progress goes to the page through the application's event hub; without one it is dropped.
ImportProgressSink progress_events() {
  return [app = command_application()](const ImportProgress& p) {
    if (app) (void)emit_json(app->events(), kLibraryImportProgressEvent, p);
  };
}

} // namespace

template <>
struct json::Record<OpenedSkip> {
  static constexpr std::string_view name = "OpenedSkip";
  static constexpr auto fields = std::tuple{json::required("path", &OpenedSkip::path),
                                            json::required("reason", &OpenedSkip::reason)};
};
template <>
struct json::Record<OpenedBatch> {
  static constexpr std::string_view name = "OpenedBatch";
  static constexpr auto fields = std::tuple{json::required("trackIds", &OpenedBatch::track_ids),
                                            json::required("handed", &OpenedBatch::handed),
                                            json::required("added", &OpenedBatch::added),
                                            json::required("skipped", &OpenedBatch::skipped),
                                            json::required("skippedFiles", &OpenedBatch::skipped_files),
                                            json::member("error", &OpenedBatch::error)};
};
template <>
struct json::Record<ImportFolderArgs> {
  static constexpr std::string_view name = "ImportFolderArgs";
  static constexpr auto fields = std::tuple{json::required("folderPath", &ImportFolderArgs::folder_path),
                                            json::member("typed", &ImportFolderArgs::typed)};
};
template <>
struct json::Record<ImportFilesArgs> {
  static constexpr std::string_view name = "ImportFilesArgs";
  static constexpr auto fields = std::tuple{
      json::required("paths", &ImportFilesArgs::paths, json::at_most(kMaxImportFiles).each_text(kMaxPathBytes))};
};

namespace {

// Tracks came into the library: the identity counts it. Its failure never fails the import.
template <class T>
const Result<T>& imported(AppState& state, const Result<T>& r) {
  if (r) (void)mark_identity_changed(state.data_dir, IdentityChangeReason::TrackImported);
  return r;
}

// The handed files' tracks in the order handed, each once; a file already in the library counts too. A folder
// gives its audio files in the order of their paths, as an album's numbered names sort.
Result<std::vector<std::string>> opened_track_ids(AppState& state, const std::vector<std::filesystem::path>& files) {
  std::vector<std::filesystem::path> audio;
  for (const auto& file : files) {
    if (std::error_code ec; !std::filesystem::is_directory(file, ec)) {
      audio.push_back(file);
      continue;
    }
    auto inside = collect_import_audio_files(std::span(&file, 1));
    std::sort(inside.begin(), inside.end());
    audio.insert(audio.end(), inside.begin(), inside.end());
  }
  auto db = TRY(lock_db(state.db));
  std::vector<std::string> ids;
  for (const auto& file : audio) {
    auto track = TRY(get_track_by_file_path(*db, file.string()));
    if (track && std::find(ids.begin(), ids.end(), track->id) == ids.end()) ids.push_back(track->id);
  }
  return ids;
}

} // namespace

void OpenedFilesStore::put(OpenedBatch batch) {
  std::lock_guard lock(mutex_);
  if (pending_.size() >= kMaxPending) pending_.erase(pending_.begin());
  pending_.push_back(std::move(batch));
}

std::vector<OpenedBatch> OpenedFilesStore::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(pending_, {});
}

OpenedFilesStore& opened_files() {
  static OpenedFilesStore store;
  return store;
}

namespace cmd {

void take_opened_files(Invocation& in) {
  if (!in.no_args()) return;
  in.ok(opened_files().take());
}

void scan_library(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto summary = vornix::scan_library(*state, progress_events());
  // The count of completed scans is kept for the health figures; failing to keep it is no scan failure.
  if (summary) (void)increment_library_scan_count(state->data_dir);
  else telemetry_store().count_library_scan_telemetry(summary.error().to_string());
  answer(in, imported(*state, summary));
}

void import_folder(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<ImportFolderArgs>();
  if (!args) return;
  auto folder = args->typed.value_or(false) ? page_typed_folder(*state, args->folder_path)
                                            : page_path(*state, args->folder_path, assets::PageUse::Source);
  if (!folder) {
    if (page_text_names_nothing(args->folder_path)) return in.fail_text(std::string(kImportFolderMissing) + args->folder_path);
    // A file typed where a folder goes is a slip, not a door closed on the user.
    if (std::error_code ec;
        args->typed.value_or(false) && !std::filesystem::is_directory(std::string(trim_white_space(args->folder_path)), ec))
      return in.fail_text(std::string(kImportNotAFolder) + args->folder_path);
    return in.fail_text(folder.error());
  }
  // Watched before it is walked, so that a file that comes while the import runs is not missed. A folder that
  // could not be the music folder ("/", a system folder, the data's) is imported but not watched.
  if (std::error_code ec; fs::is_directory(*folder, ec) && !is_forbidden_music_root(*folder, state->data_dir)) {
    // The page starts the watcher when it loads; without one running this does not wait.
    if (auto version = watch_library_folder(*state, *folder)) {
      (void)wait_watch_roots_followed(*version, kImportWatchWait);
    } else {
      log_error("import_folder", version.error().to_string());
    }
  }
  answer(in, imported(*state, vornix::import_folder(*state, *folder, progress_events())));
}

void import_audio_files(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<ImportFilesArgs>();
  if (!args) return;
  std::vector<std::filesystem::path> picks;
  for (const auto& given : args->paths) {
    auto pick = page_path(*state, given, assets::PageUse::Source);
    if (pick) picks.push_back(std::move(*pick));
    else if (!page_text_names_nothing(given)) return in.fail_text(pick.error());
  }
  answer(in, imported(*state, vornix::import_audio_files(*state, picks, progress_events())));
}

} // namespace cmd

void open_audio_files(Application& app, std::vector<std::filesystem::path> files, std::vector<OpenedSkip> left_out) {
  if (files.empty() && left_out.empty()) return;
  const auto state = app.try_state();
  if (!state) return log_error("open_files", "archivos abiertos antes de que Vornix esté listo; no se añaden");
  auto thread = spawn_worker_thread("vornix-open-files", [&app, state, files = std::move(files),
                                                          left_out = std::move(left_out)](std::stop_token) {
    OpenedBatch batch{.handed = files.size() + left_out.size()};
    const auto summary = imported(*state, vornix::import_audio_files(*state, files, progress_events()));
    auto ids = summary ? opened_track_ids(*state, files) : Result<std::vector<std::string>>(fail(summary.error()));
    if (ids) {
      log_info("open_files", fmt::format("{} archivos abiertos: {} añadidos, {} ya estaban, {} sin audio", files.size(),
                                         summary->added, summary->updated, summary->skipped));
      batch.track_ids = std::move(*ids);
      batch.added = summary->added;
      batch.skipped = summary->skipped + left_out.size();
      batch.skipped_files = left_out;
      for (const auto& s : summary->skipped_files) batch.skipped_files.push_back({s.path, s.reason});
    } else {
      log_error("open_files", ids.error().to_string());
      batch.error = ids.error().to_string();
    }
    opened_files().put(std::move(batch));
    // The page takes the batch itself: a page that was not listening yet takes it when it mounts.
    (void)emit_json_text(app.events(), kFilesOpenedEvent, "null");
  });
  if (!thread) return log_error("open_files", thread.error().to_string());
  app.keep_thread(std::move(*thread));
}

} // namespace vornix
