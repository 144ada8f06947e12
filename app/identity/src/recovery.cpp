/*
 * Manages a random export key that the identity stores only in encrypted form, once under the
 * export password and once under a recovery key. Either secret opens the same key, so a forgotten
 * password can be replaced without changing the export key. Setup writes both wraps and returns
 * the recovery key, of which the identity keeps the last four characters as a hint; reset opens
 * the recovery wrap and rewrites the password wrap. Both go through update_identity, so a failed
 * step saves nothing.
 */
#include "vornix/identity/recovery.hpp"

#include <sodium.h>

#include <array>

#include "vornix/base/ids.hpp"
#include "vornix/base/text.hpp"
#include "vornix/identity/keys.hpp"
#include "vornix/identity/store.hpp"

namespace vornix {

namespace {
constexpr std::string_view kNoIdentity = "identidad no encontrada";
constexpr std::string_view kTooShort = "contraseña de exportación demasiado corta";

VaultKey random_export_key() {
  std::array<std::uint8_t, kVaultKeyBytes> raw{};
  randombytes_buf(raw.data(), raw.size());
  VaultKey key(raw);
  sodium_memzero(raw.data(), raw.size());
  return key;
}
} // namespace

// Each wrap draws its own salt and stores it beside the ciphertext, since unwrapping needs it to
// derive the same key again.
Result<ExportKeyWrap> wrap_export_key(const VaultKey& export_key, std::string_view secret) {
  std::string salt = fill_random_bytes();
  auto kek = TRY(decode_kdf_salt(secret, salt));
  auto blob = TRY(encrypt_bytes(std::move(kek), export_key.bytes()));
  return ExportKeyWrap{.salt = std::move(salt), .ciphertext = base64_encode(std::span<const std::uint8_t>(blob))};
}

Result<VaultKey> unwrap_export_key(const ExportKeyWrap& wrap, std::string_view secret) {
  auto kek = TRY(decode_kdf_salt(secret, wrap.salt));
  auto blob = TRY(decode_base64_strict(wrap.ciphertext));
  auto plain = TRY(decrypt_bytes(std::move(kek), blob));
  // The length must be checked first, because the fixed-size span below would read past a shorter
  // buffer.
  if (plain.size() != kVaultKeyBytes) {
    sodium_memzero(plain.data(), plain.size());
    return fail("clave export inválida");
  }
  VaultKey key(std::span<const std::uint8_t, kVaultKeyBytes>(plain.data(), kVaultKeyBytes));
  sodium_memzero(plain.data(), plain.size());
  return key;
}

// Case, outer white space and inner spaces are forgiven; hyphens are neither added nor removed.
std::string normalize_recovery_key(std::string_view typed) {
  std::string upper = unicode_upper(trim_white_space(typed));
  std::erase(upper, ' ');
  return upper;
}

// Setup wraps this text as it is while typed input is normalised, so the alphabet must hold only
// characters that normalize_recovery_key leaves unchanged.
std::string generate_recovery_key() {
  std::array<std::uint8_t, 12> raw{};
  randombytes_buf(raw.data(), raw.size());
  std::string key = "VORNIX-RK";
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (i == 4 || i == 8) key.push_back('-');
    // Masking to 5 bits picks one of 32 characters evenly, as 256 is a multiple of 32: byte 0x25
    // gives index 5. The hyphens before characters 4 and 8 make three groups of four.
    key.push_back(kRecoveryKeyAlphabet[raw[i] & 0x1f]);
  }
  sodium_memzero(raw.data(), raw.size());
  return key;
}

// salt matters only for an identity without a password wrap, where the key comes straight from the
// password.
Result<VaultKey> resolve_export_key(const IdentityRecoveryState& recovery, std::string_view password, std::string_view salt) {
  if (recovery.export_key_wrap_password) return unwrap_export_key(*recovery.export_key_wrap_password, password);
  return decode_kdf_salt(password, salt);
}

// Running it again makes a new export key and replaces both wraps, so the earlier recovery key
// stops working.
Result<std::string> setup_identity_export_encryption(const std::filesystem::path& data_dir, std::string_view export_password) {
  std::string recovery_key;
  auto found = TRY(update_identity(data_dir, [&](VornixIdentityDocument& doc) -> Status {
    if (export_password.size() < kMinExportPasswordBytes) return fail(std::string(kTooShort));
    const VaultKey export_key = random_export_key();
    auto by_password = TRY(wrap_export_key(export_key, export_password));
    recovery_key = generate_recovery_key();
    auto by_recovery = TRY(wrap_export_key(export_key, recovery_key));
    doc.recovery.export_key_wrap_password = std::move(by_password);
    doc.recovery.export_key_wrap_recovery = std::move(by_recovery);
    doc.recovery.recovery_key_hint = recovery_key.substr(recovery_key.size() - 4);
    return {};
  }));
  if (!found) return fail(std::string(kNoIdentity));
  return recovery_key;
}

Status reset_identity_export_password(const std::filesystem::path& data_dir, std::string_view recovery_key,
                                      std::string_view new_password) {
  auto found = TRY(update_identity(data_dir, [&](VornixIdentityDocument& doc) -> Status {
    if (!doc.recovery.export_key_wrap_recovery) return fail("no hay clave de recuperación configurada");
    if (new_password.size() < kMinExportPasswordBytes) return fail(std::string(kTooShort));
    auto export_key = TRY(unwrap_export_key(*doc.recovery.export_key_wrap_recovery, normalize_recovery_key(recovery_key)));
    doc.recovery.export_key_wrap_password = TRY(wrap_export_key(export_key, new_password));
    return {};
  }));
  if (!found) return fail(std::string(kNoIdentity));
  return {};
}

Result<bool> verify_identity_recovery_key(const std::filesystem::path& data_dir, std::string_view recovery_key) {
  auto doc = TRY(load_identity(data_dir));
  if (!doc) return fail(std::string(kNoIdentity));
  if (!doc->recovery.export_key_wrap_recovery) return false;
  // Any unwrap failure counts as false, a damaged wrap included.
  return unwrap_export_key(*doc->recovery.export_key_wrap_recovery, normalize_recovery_key(recovery_key)).has_value();
}

} // namespace vornix
