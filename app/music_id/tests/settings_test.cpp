/*
 * Checks how the music identification settings are read from environment variables, with a map
 * standing in for the real environment so that the tests neither change nor depend on the process
 * they run in.
 */
#include "vornix/music_id/settings.hpp"

#include <gtest/gtest.h>

#include <map>

namespace vornix {
namespace {

// The map is captured by copy, so the returned function stays valid after the argument is gone. A
// name not in the map gives nullopt, which is distinct from a variable set to an empty text.
SettingsEnv env_of(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(MusicIdSettingsTest, BuiltInValuesUnlessTheEnvironmentGivesOthers) {
  const MusicIdSettings defaults = read_music_id_settings(env_of({}));
  EXPECT_EQ(defaults.acoustid_base, "https://api.acoustid.org");
  EXPECT_EQ(defaults.musicbrainz_site, "https://musicbrainz.org");
  EXPECT_EQ(defaults.youtube_short_host, "youtu.be");
  EXPECT_FALSE(defaults.contact_address.empty());

  // The address loses its outer blanks and its final slash, so that a path can be appended without
  // doubling it. A host of blanks alone counts as not given and keeps the built-in value.
  const MusicIdSettings custom = read_music_id_settings(env_of({{"VORNIX_ACOUSTID_BASE", " http://127.0.0.1:8080/ "},
                                                                {"VORNIX_MUSICBRAINZ_SITE", "https://mb.example"},
                                                                {"VORNIX_YOUTUBE_SHORT_HOST", "   "},
                                                                {"VORNIX_CONTACT_ADDRESS", "me@example.org"}}));
  EXPECT_EQ(custom.acoustid_base, "http://127.0.0.1:8080");
  EXPECT_EQ(custom.musicbrainz_site, "https://mb.example");
  EXPECT_EQ(custom.youtube_short_host, "youtu.be");
  EXPECT_EQ(custom.contact_address, "me@example.org");
}

TEST(MusicIdSettingsTest, TheClientKeyIsTrimmedAndBlankMeansUnset) {
  struct Case {
    std::optional<std::string> value;
    std::string key;
  };
  // The last value is not valid UTF-8, as the bytes FF and FE never occur in it, and is treated as
  // if no key were set.
  for (const Case& c :
       {Case{"  abc123  ", "abc123"}, Case{"   ", ""}, Case{std::nullopt, ""}, Case{std::string("\xff\xfe"), ""}}) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    std::map<std::string, std::string> vars;
    // Leaving the name out of the map is what tests an unset variable; storing an empty text would
    // test a blank one.
    if (c.value) vars["VORNIX_ACOUSTID_CLIENT"] = *c.value;
    // The build of the tests carries no key of its own.
    EXPECT_EQ(acoustid_client_key(env_of(vars)), c.key);
  }
}

} // namespace
} // namespace vornix
