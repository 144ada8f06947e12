#pragma once

// Checks shared by the update Parts about full packages: the package that fits the user's language,
// whether a file is a package at all, and whether it has the promised SHA-256.
// On Linux the full package is a ZIP archive: the "MSI" test looks for at least 512 KiB beginning
// with "PK\3\4".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vornix/base/error.hpp"
#include "vornix/update/manifest.hpp"

namespace vornix::updates {

inline constexpr std::uint64_t kMinPackageBytes = 524'288;

struct LocaleArtifact {
  std::string locale; // "es-ES" or "en-US"
  std::string url;    // may be empty
  std::optional<std::string> sha256;
};

// "es-ES" when the UI language (LC_ALL, else LC_MESSAGES, else LANG) is Spanish, else "en-US".
[[nodiscard]] std::string user_ui_locale();
[[nodiscard]] std::optional<LocaleArtifact> select_locale_artifact(const update::UpdateManifest& m);
[[nodiscard]] std::optional<LocaleArtifact> select_locale_artifact(const update::UpdateManifest& m, std::string_view locale);

// "instalador no encontrado: {}", "paquete ZIP inválido o corrupto ({} bytes). …", then the digest.
[[nodiscard]] Status preflight_installer(const std::filesystem::path& path, const std::optional<std::string>& expected);
[[nodiscard]] bool is_msi_package(const std::filesystem::path& path);
// "hash SHA256 inválido en manifiesto", "hashear {}", "integridad del instalador no coincide (esperado {}, obtenido {})".
[[nodiscard]] Status verify_installer_sha256(const std::filesystem::path& path, std::string_view expected);
[[nodiscard]] Result<std::string> sha256_file_hex(const std::filesystem::path& path);

// The name test of pending files: the part after the last dot is exactly "zip".
[[nodiscard]] bool names_package_file(const std::filesystem::path& path);

} // namespace vornix::updates
