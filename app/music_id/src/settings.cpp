/*
 * Reads the music identification settings through a replaceable environment lookup, falling back
 * to the process environment. Values that are unset, blank or not valid UTF-8 count as absent, so
 * the defaults stay in place.
 */
#include "vornix/music_id/settings.hpp"

#include "vornix/base/text.hpp"

#ifndef VORNIX_ACOUSTID_CLIENT_KEY
#define VORNIX_ACOUSTID_CLIENT_KEY ""
#endif
#ifndef VORNIX_CONTACT_ADDRESS
#define VORNIX_CONTACT_ADDRESS ""
#endif

namespace vornix {

std::optional<std::string> read_setting(const SettingsEnv& env, std::string_view name) {
  auto v = env ? env(name) : process_env(name);
  if (!v || !is_valid_utf8(*v)) return std::nullopt;
  const std::string_view t = trim_white_space(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> read_base_setting(const SettingsEnv& env, std::string_view name) {
  auto v = read_setting(env, name);
  if (v)
    while (v->size() > 1 && v->back() == '/') v->pop_back();
  return v;
}

MusicIdSettings read_music_id_settings(const SettingsEnv& env) {
  MusicIdSettings s;
  // The lookup is kept in the settings, and an empty one is replaced so that it can be called
  // directly.
  s.env = env ? env : SettingsEnv(process_env);
  if (auto v = read_base_setting(env, kAcoustIdBaseEnv)) s.acoustid_base = std::move(*v);
  if (auto v = read_base_setting(env, kMusicBrainzSiteEnv)) s.musicbrainz_site = std::move(*v);
  if (auto v = read_setting(env, kYoutubeShortHostEnv)) s.youtube_short_host = *v;
  s.contact_address = read_setting(env, kContactAddressEnv).value_or(VORNIX_CONTACT_ADDRESS);
  return s;
}

std::string acoustid_client_key(const SettingsEnv& env) {
  // A key from the environment wins over the one set at build time.
  if (auto v = read_setting(env, kAcoustIdClientEnv)) return *v;
  return std::string(trim_white_space(VORNIX_ACOUSTID_CLIENT_KEY));
}

} // namespace vornix
