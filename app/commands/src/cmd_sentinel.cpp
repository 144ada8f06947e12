// Sentinel commands: its start and status, and the folders its watcher follows.

#include "handlers.hpp"
#include "vornix/base/text.hpp"
#include "vornix/core/path_guard.hpp"
#include "vornix/sentinel/sentinel.hpp"
#include "vornix/shell/app_state.hpp"

namespace fs = std::filesystem;

namespace vornix {
namespace {

struct WatchRootsArgs {
  std::vector<std::string> roots;
};

} // namespace

template <>
struct json::Record<WatchRootsArgs> {
  static constexpr std::string_view name = "WatchRootsArgs";
  static constexpr auto fields = std::tuple{json::required("roots", &WatchRootsArgs::roots)};
};

namespace {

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
  for (const auto& given : args->roots) {
    const fs::path p(std::string(trim_white_space(given)));
    // A folder the music root could not be is no watch root either ("/", system folders, the data's).
    if (p.empty() || is_forbidden_music_root(p, state->data_dir)) continue;
    roots.push_back(p);
  }
  set_sentinel_watch_roots(roots);
  in.ok(build_sentinel_status());
}

} // namespace cmd
} // namespace vornix
