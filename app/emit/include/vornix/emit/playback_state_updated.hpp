#pragma once

// The now-playing payload of "vornix-playback-state-updated"; the back-end's own listeners of that
// event (media keys, presence) receive the same text.

#include <optional>
#include <string>

#include "vornix/base/json.hpp"

namespace vornix {

struct PlaybackStateUpdated {
  std::optional<std::string> track_id;
  std::string title;
  std::string artist;
  std::optional<std::string> album;
  std::optional<std::string> cover_path;
  double position_secs = 0; // written null when not finite
  double duration_secs = 0; // written null when not finite
  bool is_playing = false;
  std::optional<double> volume; // the player's volume, 0..1 (0 while muted); absent from older pages
  // True after a stop (nothing playing, back at the start): the desktop shows Stopped, not Paused. Absent
  // from pages that cannot stop.
  std::optional<bool> stopped;
};

template <> struct json::Record<PlaybackStateUpdated> {
  static constexpr std::string_view name = "PlaybackStateUpdated";
  static constexpr auto fields = std::tuple{json::member("trackId", &PlaybackStateUpdated::track_id),
                                            json::required("title", &PlaybackStateUpdated::title),
                                            json::required("artist", &PlaybackStateUpdated::artist),
                                            json::member("album", &PlaybackStateUpdated::album),
                                            json::member("coverPath", &PlaybackStateUpdated::cover_path),
                                            json::required("positionSecs", &PlaybackStateUpdated::position_secs),
                                            json::required("durationSecs", &PlaybackStateUpdated::duration_secs),
                                            json::required("isPlaying", &PlaybackStateUpdated::is_playing),
                                            json::member("volume", &PlaybackStateUpdated::volume, json::kOmitEmpty),
                                            json::member("stopped", &PlaybackStateUpdated::stopped, json::kOmitEmpty)};
};

// Object or array of eight to ten values; unknown keys skipped, a repeated key, a wrong type, null for a required
// text or anything but white space after the value is an error. The listeners drop such a payload.
[[nodiscard]] inline Result<PlaybackStateUpdated> parse_playback_state_updated(std::string_view payload) {
  return json::from_text<PlaybackStateUpdated>(payload);
}

} // namespace vornix
