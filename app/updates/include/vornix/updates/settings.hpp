#pragma once

// What the update code takes from its surroundings: the feed's address, the certificate bundle for
// the update server, the keys that releases are checked with, the running program's path and the
// pause between retried requests. Read once from the settings; tests build their own.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vornix::updates {

// The update server's origin; the feed lies below it at "/releases/update".
inline constexpr std::string_view kUpdateOrigin = "https://updates.vornix.app";
inline constexpr std::string_view kDefaultFeedBase = "https://updates.vornix.app/releases/update";

// Setting names (environment of the process, as every other setting of the program).
inline constexpr std::string_view kFeedBaseSetting = "VORNIX_UPDATE_FEED_BASE";
inline constexpr std::string_view kUpdateCaSetting = "VORNIX_UPDATE_CA_BUNDLE";
inline constexpr std::string_view kNativePubkeySetting = "VORNIX_UPDATER_PUBKEY";
// Read only while VORNIX_E2E is "1": the end-to-end runs sign their releases with a key of their own.
inline constexpr std::string_view kTestManifestKeySetting = "VORNIX_E2E_MANIFEST_KEY_HEX";

struct UpdateSettings {
  std::string default_feed_base{kDefaultFeedBase};
  std::string ca_file;                // PEM bundle trusted instead of the system store; empty: the system's
  std::string manifest_key_hex;       // the Ed25519 key manifests are verified with
  std::string native_pubkey;          // the minisign public key of the native route (Base64, 152 characters)
  std::filesystem::path program_path; // the running program; empty: /proc/self/exe
  // Where the system's package manager lists the files it owns (an install it owns is updated by it).
  std::filesystem::path package_lists{"/var/lib/dpkg/info"};
  // The pause between attempts of a request; sleeps by default.
  std::function<void(std::chrono::milliseconds)> pause;
};

using SettingLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The settings as the process sees them (its environment unless another lookup is given).
[[nodiscard]] UpdateSettings read_update_settings(const SettingLookup& lookup = {});

} // namespace vornix::updates
