#pragma once

// The native updater route: an update document at the manifest's `updater_json_url` (HTTPS only)
// names a version, a package URL and the package's minisign signature; the package is downloaded
// with an event per chunk, checked with libsodium against the configured minisign key, and
// installed by unpacking it into the program's folder through the updater's swap.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/update/manifest.hpp"
#include "vornix/updates/settings.hpp"

namespace vornix {
class EventSink;
}

namespace vornix::updates {

// The plug-in's update document: {"version": …, "url": …, "signature": <minisign .minisig text>}.
struct NativeUpdateDocument {
  std::string version;
  std::string url;
  std::string signature;
};
[[nodiscard]] Result<NativeUpdateDocument> read_native_update_document(std::string_view text);

// Checks a minisign signature (Ed25519, the "Ed" and prehashed "ED" forms, trusted comment
// included) of `data` against a public key given as Base64 of the two-line key file or of the
// bare key line.
[[nodiscard]] Status verify_minisign(std::span<const std::uint8_t> data, std::string_view signature_text,
                                     std::string_view public_key);

struct NativeInstallHooks {
  // Installs the checked package; by default unpacks it into the program's folder.
  std::function<Status(std::span<const std::uint8_t> package)> install;
};

// The marker path ("vornix-updates/pending/vornix-<version>.native") or the route's failure.
[[nodiscard]] Result<std::string> run_native_update(EventSink& app, const std::filesystem::path& data_dir,
                                                    const update::UpdateManifest& m, const UpdateSettings& settings,
                                                    const NativeInstallHooks& hooks = {});

} // namespace vornix::updates
