#pragma once

// The release manifest: its record, the reader and the two written forms (pretty for the file the
// manifest tool signs, compact inside the check result).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"

namespace vornix::update {

// A release's texts and artefacts: far more than a release ever lists.
inline constexpr std::size_t kMaxManifestNotes = 256;
inline constexpr std::size_t kMaxManifestLocales = 64;
inline constexpr std::size_t kMaxManifestPatches = 64;

struct UpdateChangelog {
  std::vector<std::string> features;
  std::vector<std::string> improvements;
  std::vector<std::string> fixes;
  friend bool operator==(const UpdateChangelog&, const UpdateChangelog&) = default;
};

struct UpdatePatchArtifact {
  std::string from_version;
  std::string url;
  double size_mb = 0;
  std::optional<std::string> sha256;
  std::optional<std::string> output_sha256;
  std::optional<std::string> target; // none, empty or blank: the main program
  std::optional<std::string> format;
  friend bool operator==(const UpdatePatchArtifact&, const UpdatePatchArtifact&) = default;
};

struct UpdateManifest {
  std::string version;
  std::string channel;
  bool critical = false;
  double size_mb = 0;
  std::string release_date;
  std::vector<std::string> notes;
  std::optional<UpdateChangelog> changelog;
  std::optional<std::string> download_url;
  std::optional<bool> simulate_download;
  std::optional<std::string> differential_url;
  std::optional<double> differential_size_mb;
  std::optional<std::string> base_version;
  std::optional<bool> native_install;
  std::optional<std::string> updater_json_url;
  std::optional<std::string> updater_pubkey;
  std::optional<std::string> sha256;
  std::optional<std::map<std::string, std::string>> download_urls;
  std::optional<std::map<std::string, std::string>> sha256_by_locale;
  std::optional<std::vector<UpdatePatchArtifact>> patches;
  std::optional<std::string> signature;
  std::optional<std::string> manifest_sig;
  friend bool operator==(const UpdateManifest&, const UpdateManifest&) = default;
};

// One JSON document (object or positional array) and nothing but white space after it; messages
// carry " at line L column C".
[[nodiscard]] Result<UpdateManifest> read_update_manifest(std::string_view text);
// The same rules over a value parsed already (a command argument), without positions.
[[nodiscard]] Result<UpdateManifest> update_manifest_from_json_value(const json::Value& value);

// All 21 keys in order, absent values as null; pretty: two-space indents, no line feed at the end.
[[nodiscard]] std::string write_update_manifest_pretty(const UpdateManifest& m);
[[nodiscard]] std::string write_update_manifest_compact(const UpdateManifest& m);
// The compact text of a patch list, the bytes the signature digests.
[[nodiscard]] std::string write_patch_list_json(const std::vector<UpdatePatchArtifact>& patches);
// Shortest round-trip decimal, ".0" on whole values, exponent with its sign ("1e+16", "1.5e-7").
[[nodiscard]] std::string format_manifest_number(double v);

} // namespace vornix::update

template <>
struct vornix::json::Record<vornix::update::UpdateChangelog> {
  using T = vornix::update::UpdateChangelog;
  static constexpr std::string_view name = "UpdateChangelog";
  static constexpr auto fields =
      std::tuple{json::member("features", &T::features, json::at_most(update::kMaxManifestNotes).each_text(4096)),
                 json::member("improvements", &T::improvements, json::at_most(update::kMaxManifestNotes).each_text(4096)),
                 json::member("fixes", &T::fixes, json::at_most(update::kMaxManifestNotes).each_text(4096))};
};

template <>
struct vornix::json::Record<vornix::update::UpdatePatchArtifact> {
  using T = vornix::update::UpdatePatchArtifact;
  static constexpr std::string_view name = "UpdatePatchArtifact";
  static constexpr auto fields = std::tuple{json::required("from_version", &T::from_version),
                                            json::required("url", &T::url),
                                            json::required("size_mb", &T::size_mb),
                                            json::member("sha256", &T::sha256),
                                            json::member("output_sha256", &T::output_sha256),
                                            json::member("target", &T::target),
                                            json::member("format", &T::format)};
};

template <>
struct vornix::json::Record<vornix::update::UpdateManifest> {
  using T = vornix::update::UpdateManifest;
  static constexpr std::string_view name = "UpdateManifest";
  static constexpr auto fields = std::tuple{
      json::required("version", &T::version),
      json::required("channel", &T::channel),
      json::member("critical", &T::critical),
      json::required("size_mb", &T::size_mb),
      json::required("release_date", &T::release_date),
      json::member("notes", &T::notes, json::at_most(update::kMaxManifestNotes).each_text(4096)),
      json::member("changelog", &T::changelog),
      json::member("download_url", &T::download_url),
      json::member("simulate_download", &T::simulate_download),
      json::member("differential_url", &T::differential_url),
      json::member("differential_size_mb", &T::differential_size_mb),
      json::member("base_version", &T::base_version),
      json::member("native_install", &T::native_install),
      json::member("updater_json_url", &T::updater_json_url),
      json::member("updater_pubkey", &T::updater_pubkey),
      json::member("sha256", &T::sha256),
      json::member("download_urls", &T::download_urls, json::at_most(update::kMaxManifestLocales).each_text(8192)),
      json::member("sha256_by_locale", &T::sha256_by_locale, json::at_most(update::kMaxManifestLocales).each_text(8192)),
      json::member("patches", &T::patches, json::at_most(update::kMaxManifestPatches)),
      json::member("signature", &T::signature),
      json::member("manifest_sig", &T::manifest_sig)};
};
