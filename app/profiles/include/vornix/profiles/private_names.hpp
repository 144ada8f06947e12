#pragma once

// Profile names are personal: every one the program learns (a profile created, renamed, or read from
// profiles.json or a library) is handed to the privacy filter, which masks it in whatever leaves the
// machine. The filter lives above this module, so the application points a sink at it. Any thread.

#include <functional>
#include <string_view>

#include "vornix/profiles/registry.hpp"

namespace vornix {

// The sink gets every name noted so far at once, then each new one.
void set_profile_name_sink(std::function<void(std::string_view)> sink);
void note_profile_name(std::string_view name);
void note_profile_names(const ProfilesRegistry& registry);

} // namespace vornix
