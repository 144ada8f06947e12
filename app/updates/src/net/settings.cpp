/*
 * Builds the update settings from a lookup function, or from the process environment when none is
 * given. Blank values count as unset, so the defaults of UpdateSettings stay in place.
 */
#include "vornix/updates/settings.hpp"

#include <cstdlib>

#include "vornix/base/text.hpp"
#include "vornix/update/manifest_sig.hpp"

namespace vornix::updates {

namespace {

std::optional<std::string> from_environment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Returns the trimmed value, so " x " gives "x" and "  " gives nothing.
std::optional<std::string> non_blank(const SettingLookup& lookup, std::string_view name) {
  auto value = lookup(name);
  if (!value) return std::nullopt;
  std::string trimmed(trim_ascii_space(*value));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

} // namespace

UpdateSettings read_update_settings(const SettingLookup& given) {
  // An empty std::function tests as false, and calling it would throw, hence the fallback.
  const SettingLookup lookup = given ? given : SettingLookup(from_environment);
  UpdateSettings s;
  if (auto base = non_blank(lookup, kFeedBaseSetting)) s.default_feed_base = *base;
  if (auto ca = non_blank(lookup, kUpdateCaSetting)) s.ca_file = *ca;
  if (auto key = non_blank(lookup, kNativePubkeySetting)) s.native_pubkey = *key;
  // The release key is set first, so a run without a usable test key keeps it.
  s.manifest_key_hex = std::string(update::kReleaseVerificationKeyHex);
  // The end-to-end runs sign their releases with a key of their own; nothing else may swap the key.
  if (lookup("VORNIX_E2E") == std::optional<std::string>("1"))
    if (auto key = non_blank(lookup, kTestManifestKeySetting)) s.manifest_key_hex = *key;
  return s;
}

} // namespace vornix::updates
