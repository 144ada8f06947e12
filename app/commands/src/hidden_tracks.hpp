#pragma once

// A track the locked vault hides is, to a command asked about it by id, a track the library does not hold: the
// command answers as it answers an unknown id, and neither reads, writes nor names the track.

#include <string>
#include <string_view>

#include "vornix/commands/invocation.hpp"
#include "vornix/library/track_filter.hpp"

namespace vornix::cmd {

// True when the call is answered: with `unknown` as its error text, or null when `unknown` is empty; also when the
// vault could not be asked (its error). False while the vault leaves the track in sight.
[[nodiscard]] inline bool answered_for_hidden_track(Invocation& in, std::string_view track_id, std::string_view unknown = {}) {
  AppState* state = in.state();
  if (!state) return true;
  auto hidden = is_track_hidden(*state, track_id);
  if (!hidden) {
    in.fail_text(hidden.error().to_string());
    return true;
  }
  if (!*hidden) return false;
  if (unknown.empty()) in.ok_null();
  else in.fail_text(unknown);
  return true;
}

} // namespace vornix::cmd
