#pragma once

// The export key: 32 random bytes that seal password-protected account files, kept in the identity
// only wrapped (Argon2id over the secret and a fresh salt, then a sealed blob): once under the export
// password and once under a recovery key shown to the user once ("VORNIX-RK" + three groups of four).

#include <filesystem>
#include <string>
#include <string_view>

#include "vornix/base/error.hpp"
#include "vornix/identity/document.hpp"
#include "vornix/vault/crypto.hpp"

namespace vornix {

inline constexpr std::size_t kMinExportPasswordBytes = 4;
inline constexpr std::string_view kRecoveryKeyAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";

[[nodiscard]] Result<ExportKeyWrap> wrap_export_key(const VaultKey& export_key, std::string_view secret);
// "descifrado: ..." for a wrong secret or damaged wrap; "clave export inválida" when it holds no 32 bytes.
[[nodiscard]] Result<VaultKey> unwrap_export_key(const ExportKeyWrap& wrap, std::string_view secret);
// Trimmed (Unicode white space), upper-cased (full mapping), every U+0020 removed.
[[nodiscard]] std::string normalize_recovery_key(std::string_view typed);
// A fresh recovery key: 60 random bits over the alphabet above.
[[nodiscard]] std::string generate_recovery_key();
// The export key when a password wrap exists (unwrapped with the password), else the key derived from
// the password and the container's own salt.
[[nodiscard]] Result<VaultKey> resolve_export_key(const IdentityRecoveryState& recovery, std::string_view password,
                                                  std::string_view salt);

// The three commands. Each writes nothing when it fails.
// A new export key wrapped under the password and a new recovery key; returns the recovery key.
[[nodiscard]] Result<std::string> setup_identity_export_encryption(const std::filesystem::path& data_dir,
                                                                   std::string_view export_password);
// Re-wraps the export key under a new password (at least 4 bytes) proven by the recovery key.
[[nodiscard]] Status reset_identity_export_password(const std::filesystem::path& data_dir, std::string_view recovery_key,
                                                    std::string_view new_password);
[[nodiscard]] Result<bool> verify_identity_recovery_key(const std::filesystem::path& data_dir, std::string_view recovery_key);

} // namespace vornix
