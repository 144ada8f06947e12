#pragma once

// The encrypted account container: "QUOB", a version, the Argon2id salt, then a sealed blob whose
// plaintext is the signed bundle. Version 1 holds a key derived from the password and the salt. A file
// sealed under the export key is version 2 and also carries the export key's two wraps (u32 length,
// JSON), so its password or recovery key opens it on an installation that never had that key. The
// layout before version 1 (salt at offset 4) still reads. Anything not starting "QUOB" is no container.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/identity/document.hpp"

namespace vornix {

inline constexpr std::string_view kContainerMagic = "QUOB";
inline constexpr std::string_view kCorruptAccountFile = "archivo de cuenta corrupto";

// Seals the signed bundle for the export: version 2 with the identity's wraps when a password wrap
// exists (the password must unwrap it), else version 1 under the key derived from password and salt.
[[nodiscard]] Result<std::vector<std::uint8_t>> seal_account_container(const IdentityRecoveryState& recovery,
                                                                       std::string_view password,
                                                                       std::span<const std::uint8_t> signed_bundle);

// The plaintext of an account file (the bytes unchanged when it is no container). Every key the secrets
// can reach is tried (this identity's wraps, the container's own wraps, the password's derived key)
// before failing with the first decryption error.
[[nodiscard]] Result<std::vector<std::uint8_t>> open_account_container_bytes(const std::filesystem::path& data_dir,
                                                                             std::vector<std::uint8_t> file,
                                                                             const std::optional<std::string>& password,
                                                                             const std::optional<std::string>& recovery_key);
[[nodiscard]] Result<std::vector<std::uint8_t>> open_account_container(const std::filesystem::path& data_dir,
                                                                       const std::filesystem::path& path,
                                                                       const std::optional<std::string>& password,
                                                                       const std::optional<std::string>& recovery_key);

} // namespace vornix
