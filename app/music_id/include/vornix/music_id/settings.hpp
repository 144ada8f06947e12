#pragma once

// The settings of identification, read in one place: the AcoustID service's base address, the
// MusicBrainz site whose recording pages the links point at, the video service's short-link host,
// the contact address sent in the User-Agent, and the AcoustID client key. Each comes from its
// environment variable when that is set to a non-blank valid text, else from its built-in value.
// Read afresh at every call; any thread.

#include <optional>
#include <string>
#include <string_view>

#include "vornix/shell/setup.hpp" // EnvLookup, process_env

namespace vornix {

inline constexpr std::string_view kAcoustIdBaseEnv = "VORNIX_ACOUSTID_BASE";
inline constexpr std::string_view kMusicBrainzSiteEnv = "VORNIX_MUSICBRAINZ_SITE";
inline constexpr std::string_view kYoutubeShortHostEnv = "VORNIX_YOUTUBE_SHORT_HOST";
inline constexpr std::string_view kContactAddressEnv = "VORNIX_CONTACT_ADDRESS";
inline constexpr std::string_view kAcoustIdClientEnv = "VORNIX_ACOUSTID_CLIENT";

inline constexpr std::string_view kDefaultAcoustIdBase = "https://api.acoustid.org";
inline constexpr std::string_view kDefaultMusicBrainzSite = "https://musicbrainz.org";
inline constexpr std::string_view kDefaultYoutubeShortHost = "youtu.be";

using SettingsEnv = EnvLookup;

// A setting that is set to a valid, non-blank text, trimmed; else nothing.
[[nodiscard]] std::optional<std::string> read_setting(const SettingsEnv& env, std::string_view name);
// A base address setting as read_setting gives it, without trailing "/" (a lone "/" stays).
[[nodiscard]] std::optional<std::string> read_base_setting(const SettingsEnv& env, std::string_view name);

struct MusicIdSettings {
  std::string acoustid_base{kDefaultAcoustIdBase}; // no trailing "/"
  std::string musicbrainz_site{kDefaultMusicBrainzSite};
  std::string youtube_short_host{kDefaultYoutubeShortHost};
  std::string contact_address;
  // Where the client key is read from at each request (the key itself is never kept here, so a
  // copy of the settings can be logged).
  SettingsEnv env = process_env;
};

[[nodiscard]] MusicIdSettings read_music_id_settings(const SettingsEnv& env = process_env);

// VORNIX_ACOUSTID_CLIENT trimmed when it is valid UTF-8 and not blank, else the build's key; empty
// when neither exists, and then no request is made. Never log or show it.
[[nodiscard]] std::string acoustid_client_key(const SettingsEnv& env = process_env);

} // namespace vornix
