/*
 * Checks how read_update_settings turns named values into update settings, with a map standing in
 * for wherever the values come from. A table of cases settles which manifest key is used, then two
 * more reads cover surrounding spaces, a blank value and the default feed base.
 */
#include "vornix/updates/settings.hpp"

#include <gtest/gtest.h>

#include <map>

#include "vornix/update/manifest_sig.hpp"

namespace vornix::updates {
namespace {

// The map moves into the returned closure, so the lookup stays valid after the caller's temporary
// is gone. A name that is not in the map gives nullopt, not an empty string.
SettingLookup lookup_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    if (auto it = values.find(std::string(name)); it != values.end()) return it->second;
    return std::nullopt;
  };
}

TEST(UpdateSettings, TheTestKeyCountsOnlyInEndToEndRuns) {
  // The last case accepts this same text, so the earlier cases refuse it because of VORNIX_E2E and
  // not its form.
  const std::string test_key(64, 'a');
  struct Case {
    const char* name;
    std::map<std::string, std::string> values;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"release key by default", {}, std::string(update::kReleaseVerificationKeyHex)},
      {"test key ignored outside end-to-end runs",
       {{"VORNIX_E2E_MANIFEST_KEY_HEX", test_key}},
       std::string(update::kReleaseVerificationKeyHex)},
      {"test key ignored unless VORNIX_E2E is exactly 1",
       {{"VORNIX_E2E", "true"}, {"VORNIX_E2E_MANIFEST_KEY_HEX", test_key}},
       std::string(update::kReleaseVerificationKeyHex)},
      {"end-to-end run", {{"VORNIX_E2E", "1"}, {"VORNIX_E2E_MANIFEST_KEY_HEX", test_key}}, test_key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_update_settings(lookup_of(c.values)).manifest_key_hex, c.key);
  }
  const auto s = read_update_settings(lookup_of({{"VORNIX_UPDATE_FEED_BASE", " https://mirror.example/releases/update "},
                                                 {"VORNIX_UPDATE_CA_BUNDLE", "/etc/ca.pem"},
                                                 {"VORNIX_UPDATER_PUBKEY", "   "}}));
  EXPECT_EQ(s.default_feed_base, "https://mirror.example/releases/update");
  EXPECT_EQ(s.ca_file, "/etc/ca.pem");
  EXPECT_TRUE(s.native_pubkey.empty());
  EXPECT_EQ(read_update_settings(lookup_of({})).default_feed_base, kDefaultFeedBase);
}

} // namespace
} // namespace vornix::updates
