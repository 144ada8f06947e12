#pragma once

// A profile's PIN: its form rules, its Argon2id hash (PHC text, as vault.json stores it in "pin_hash")
// and the check of a PIN against a stored hash. Also the least of the vault settings the profile
// subsystem needs, whether a profile folder's vault.json holds a PIN, read through the vault's reader.
//
// Any thread. Hashing and verifying cost about 19 MiB and a few tens of milliseconds each.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vornix/base/error.hpp"

namespace vornix {

inline constexpr std::string_view kPinLengthRule = "El PIN debe tener entre 4 y 8 dígitos";
inline constexpr std::string_view kPinDigitsRule = "El PIN solo puede contener números";

// Length in bytes 4..8 first, then ASCII digits only.
[[nodiscard]] Status check_pin_rules(std::string_view pin);

// Argon2id v19, m=19456 KiB, t=2, p=1, 16-byte salt from the system's random source, 32-byte hash:
// "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>". Hashes the PIN's bytes as given (no rule check).
[[nodiscard]] Result<std::string> hash_profile_pin(std::string_view pin);

// Verifies with the algorithm, version and parameters the PHC text names (salts of 8 bytes or more).
// true / false for a match / mismatch; an error when the text is not an Argon2 PHC string
// ("hash de PIN no válido").
[[nodiscard]] Result<bool> verify_profile_pin_hash(std::string_view phc, std::string_view pin);

// What the profile subsystem reads of {folder}/vault.json.
struct ProfileVaultSettings {
  std::optional<std::string> pin_hash;

  // A PIN counts as set when pin_hash is present and not empty.
  [[nodiscard]] bool has_pin() const { return pin_hash.has_value() && !pin_hash->empty(); }
};

inline constexpr std::string_view kNoVaultReaderText = "Vornix Vault no disponible";

// The vault module reads and writes vault.json for profiles too (it sits above them), so the gate and
// the vault never disagree on whether a PIN is set. Installed once at start-up; any thread.
struct ProfileVaultAccess {
  std::function<Result<ProfileVaultSettings>(const std::filesystem::path& profile_folder)> read;
  // Hashes the PIN (rules checked) into the folder's vault.json, every other setting kept.
  std::function<Status(const std::filesystem::path& profile_folder, std::string_view pin)> store_pin;
};
void set_profile_vault_access(ProfileVaultAccess access);

// {folder}/vault.json through the installed reader. Without one: the defaults while nothing lies at
// that path, else kNoVaultReaderText: a file nobody read never counts as "no PIN".
[[nodiscard]] Result<ProfileVaultSettings> load_profile_vault_config(const std::filesystem::path& profile_folder);
// Through the installed writer; kNoVaultReaderText without one.
[[nodiscard]] Status store_profile_pin(const std::filesystem::path& profile_folder, std::string_view pin);

// The form rules, then the folder's settings: true when no PIN is stored, else whether the PIN
// matches. Errors: the rule texts, the settings' read error, an unparsable stored hash.
[[nodiscard]] Result<bool> verify_profile_pin(const std::filesystem::path& profile_folder, std::string_view pin);

} // namespace vornix
