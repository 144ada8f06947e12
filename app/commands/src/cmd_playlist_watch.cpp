// Polling watched playlists on demand: one playlist by id, or all of them (which also stamps the
// scheduler's last run). Both run on the async runtime: yt-dlp may take minutes.

#include "handlers.hpp"
#include "vornix/commands/invocation.hpp"
#include "vornix/playlist_watch/playlist_watch.hpp"
#include "vornix/shell/app_state.hpp"

namespace vornix {
namespace {

struct PollPlaylistArgs {
  std::string playlist_id;
};

} // namespace

template <>
struct json::Record<PollPlaylistArgs> {
  static constexpr std::string_view name = "PollPlaylistArgs";
  static constexpr auto fields = std::tuple{json::required("playlistId", &PollPlaylistArgs::playlist_id)};
};

namespace cmd {

void poll_watched_playlist(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<PollPlaylistArgs>();
  if (!args) return;
  answer(in, poll_watched_playlist(*state, args->playlist_id, playlist_poll_env(command_application())));
}

void poll_all_watched_playlists(Invocation& in) {
  if (!in.no_args()) return;
  AppState* state = in.state();
  if (!state) return;
  in.ok(poll_watched_playlists(*state, playlist_poll_env(command_application())));
}

} // namespace cmd
} // namespace vornix
