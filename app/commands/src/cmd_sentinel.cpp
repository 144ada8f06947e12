// Sentinel commands: its start and status, the folders its watcher follows and the semantic-tag backfill.

#include <algorithm>

#include "handlers.hpp"
#include "vornix/base/text.hpp"
#include "vornix/commands/page_access.hpp"
#include "vornix/core/path_guard.hpp"
#include "vornix/sentinel/library_roots.hpp"
#include "vornix/sentinel/sentinel.hpp"
#include "vornix/sentinel/upkeep.hpp"
#include "vornix/shell/app_state.hpp"

namespace fs = std::filesystem;

namespace vornix {
namespace {

struct WatchRootsArgs {
  std::vector<std::string> roots;
};
// Folders the user adds one by one in the dialog, each with its own watches.
constexpr std::size_t kMaxWatchRoots = 64;
struct BackfillArgs {
  std::optional<std::uint32_t> batch_size;
};

} // namespace

template <>
struct json::Record<WatchRootsArgs> {
  static constexpr std::string_view name = "WatchRootsArgs";
  static constexpr auto fields = std::tuple{
      json::required("roots", &WatchRootsArgs::roots, json::at_most(kMaxWatchRoots).each_text(kMaxPathBytes))};
};

template <>
struct json::Record<BackfillArgs> {
  static constexpr std::string_view name = "BackfillArgs";
  static constexpr auto fields = std::tuple{json::member("batchSize", &BackfillArgs::batch_size)};
};

namespace {

constexpr std::chrono::milliseconds kWatchRootsFollowWait{3000};

void start_sentinel() {
  if (auto app = command_application()) ensure_sentinel_started(app);
}

} // namespace

namespace cmd {

void get_sentinel_status(Invocation& in) {
  start_sentinel();
  in.ok(build_sentinel_status());
}

void ensure_sentinel_started(Invocation& in) {
  start_sentinel();
  in.ok_null();
}

void sentinel_set_watch_roots(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<WatchRootsArgs>();
  if (!args) return;
  start_sentinel();
  auto music = music_root(*state);
  if (!music) return in.fail_text(music.error().to_string());
  std::vector<fs::path> roots{*music};
  const std::vector<fs::path> watched = watch_roots_snapshot();
  for (const auto& given : args->roots) {
    const fs::path p(std::string(trim_white_space(given)));
    if (p.empty()) continue;
    // A folder already watched stays, out of reach or not (a disk unplugged keeps its place); a new one is a
    // folder the user chose in the dialog (or one inside the music folder), which the music root could also
    // be: never "/", a system folder or the data's.
    if (std::ranges::find(watched, p) != watched.end()) {
      roots.push_back(p);
      continue;
    }
    auto folder = page_path(*state, given, assets::PageUse::Source);
    std::error_code ec;
    if (!folder || !fs::is_directory(*folder, ec) || is_forbidden_music_root(*folder, state->data_dir))
      return in.fail_text(folder ? std::string(kProtectedReadText) : folder.error());
    roots.push_back(std::move(*folder));
  }
  // Kept in the library, so that they are watched again after a restart; a folder left out is no longer watched
  // and its tracks stay.
  auto version = keep_library_roots(*state, roots);
  if (!version) return in.fail_text(version.error().to_string());
  // The answer lists the roots the watcher follows: a file made right after it is seen.
  (void)wait_watch_roots_followed(*version, kWatchRootsFollowWait);
  in.ok(build_sentinel_status());
}

void run_semantic_backfill(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<BackfillArgs>();
  if (!args) return;
  auto app = command_application();
  if (app) ensure_sentinel_started(app);
  if (!app) return in.fail_text("aplicación no disponible");
  const std::uint32_t batch = std::clamp<std::uint32_t>(args->batch_size.value_or(50), 1, 500);
  answer(in, backfill_semantic_tags(app->events(), active_data_dir(*state), *state->db, batch, 0));
}

} // namespace cmd
} // namespace vornix
