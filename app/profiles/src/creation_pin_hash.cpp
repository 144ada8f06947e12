/*
 * Checks the form of a profile PIN, hashes and verifies it with Argon2id, and reaches a profile's
 * vault settings through callbacks installed at run time. The callbacks sit in one guarded
 * process-wide slot: until set_profile_vault_access fills it, settings load just for a folder
 * without vault.json, and storing a PIN fails. verify_profile_pin joins the parts: form check,
 * settings load, hash comparison.
 */
#include "vornix/profiles/creation_pin_hash.hpp"

#include <system_error>

#include "vornix/base/guarded.hpp"
#include "vornix/config/argon2.hpp"

namespace vornix {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBadPinHash = "hash de PIN no válido";

} // namespace

Status check_pin_rules(std::string_view pin) {
  if (pin.size() < 4 || pin.size() > 8) return fail(std::string(kPinLengthRule));
  for (char c : pin)
    if (c < '0' || c > '9') return fail(std::string(kPinDigitsRule));
  return {};
}

Result<std::string> hash_profile_pin(std::string_view pin) { return argon2id_phc_hash(pin); }

Result<bool> verify_profile_pin_hash(std::string_view phc, std::string_view pin) {
  return argon2_phc_verify(phc, pin, kBadPinHash);
}

namespace {

Guarded<ProfileVaultAccess>& profile_vault_access() {
  static Guarded<ProfileVaultAccess> access;
  return access;
}

// Hands out a copy, so the slot is unlocked again before a callback runs. If the lock cannot be
// had, the result is an empty set, which callers treat as nothing installed.
ProfileVaultAccess installed_access() {
  if (auto slot = profile_vault_access().lock()) return **slot;
  return {};
}

} // namespace

void set_profile_vault_access(ProfileVaultAccess access) {
  if (auto slot = profile_vault_access().lock()) **slot = std::move(access);
}

Result<ProfileVaultSettings> load_profile_vault_config(const fs::path& profile_folder) {
  if (auto reader = installed_access().read) return reader(profile_folder);
  std::error_code ec;
  // The link itself is looked at, not its target, so a dangling vault.json link counts as present
  // and ends in the error below rather than passing for a profile without settings.
  if (fs::symlink_status(profile_folder / "vault.json", ec).type() == fs::file_type::not_found) return ProfileVaultSettings{};
  return fail(std::string(kNoVaultReaderText));
}

Status store_profile_pin(const fs::path& profile_folder, std::string_view pin) {
  if (auto writer = installed_access().store_pin) return writer(profile_folder, pin);
  return fail(std::string(kNoVaultReaderText));
}

Result<bool> verify_profile_pin(const fs::path& profile_folder, std::string_view pin) {
  TRY(check_pin_rules(pin));
  auto settings = TRY(load_profile_vault_config(profile_folder));
  if (!settings.has_pin()) return true;
  return verify_profile_pin_hash(*settings.pin_hash, pin);
}

} // namespace vornix
