// Library commands that rewrite what the library holds about its files: the tags written into a track's file
// and the organise template with its preview and move.

#include "handlers.hpp"
#include "vornix/commands/invocation.hpp"
#include "vornix/library/tag_editing.hpp"
#include "vornix/shell/app_state.hpp"
#include "vornix/sidecar/sidecar.hpp"

namespace vornix {
namespace {

struct UpdateTrackMetadataArgs {
  std::string id;
  TrackMetadataUpdate fields;
};

} // namespace

template <>
struct json::Record<TrackMetadataUpdate> {
  static constexpr std::string_view name = "TrackMetadataUpdate";
  static constexpr auto fields = std::tuple{json::member("title", &TrackMetadataUpdate::title),
                                            json::member("artist", &TrackMetadataUpdate::artist),
                                            json::member("album", &TrackMetadataUpdate::album),
                                            json::member("genre", &TrackMetadataUpdate::genre),
                                            json::member("year", &TrackMetadataUpdate::year)};
};
template <>
struct json::Record<UpdateTrackMetadataArgs> {
  static constexpr std::string_view name = "UpdateTrackMetadataArgs";
  static constexpr auto fields = std::tuple{json::required("id", &UpdateTrackMetadataArgs::id),
                                            json::required("fields", &UpdateTrackMetadataArgs::fields)};
};

namespace cmd {

void update_track_metadata(Invocation& in) {
  AppState* state = in.state();
  if (!state) return;
  auto args = in.args<UpdateTrackMetadataArgs>();
  if (!args) return;
  auto updated = vornix::update_track_metadata(*state->db, args->id, args->fields, SidecarLookup::for_this_process());
  if (!updated) return in.fail_text(updated.error().to_string());
  in.ok_json(serialize_track(*updated));
}

} // namespace cmd
} // namespace vornix
