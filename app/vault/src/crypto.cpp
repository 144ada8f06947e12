/*
 * Seals byte buffers with XChaCha20-Poly1305 under a key that Argon2id derives from a secret and a
 * base64 salt. A sealed buffer is the magic, the nonce, then the ciphertext with its tag, so
 * opening it needs nothing but the key. The text from generate_kdf_salt goes back into
 * derive_kdf_key, and the same secret and salt must be given again to reach the same key.
 * Encryption and decryption take their key by value and wipe that copy.
 */
#include "vornix/vault/crypto.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "vornix/base/ids.hpp"
#include "vornix/config/argon2.hpp"

namespace vornix {

namespace {

constexpr std::size_t kSaltBytes = 16;

void ensure_sodium() {
  // sodium_init is idempotent and thread-safe; it fails only without a system random source.
  static const int rc = sodium_init();
  // The result is kept, so after one failure each later call throws too; callers get an exception
  // here, not a failed Result.
  if (rc < 0) throw std::runtime_error("libsodium could not start");
}

} // namespace

VaultKey::VaultKey(std::span<const std::uint8_t, kVaultKeyBytes> bytes) { std::ranges::copy(bytes, bytes_.begin()); }

VaultKey::VaultKey(VaultKey&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }

VaultKey& VaultKey::operator=(const VaultKey& other) {
  if (this != &other) bytes_ = other.bytes_;
  return *this;
}

VaultKey& VaultKey::operator=(VaultKey&& other) noexcept {
  // Without this check a self-move would wipe the only copy of the key.
  if (this != &other) {
    bytes_ = other.bytes_;
    other.wipe();
  }
  return *this;
}

VaultKey::~VaultKey() { wipe(); }

void VaultKey::wipe() { sodium_memzero(bytes_.data(), bytes_.size()); }

// Compares in constant time, so the duration does not tell how many leading bytes agree.
bool operator==(const VaultKey& a, const VaultKey& b) {
  return sodium_memcmp(a.bytes_.data(), b.bytes_.data(), kVaultKeyBytes) == 0;
}

std::string generate_kdf_salt() {
  std::array<std::uint8_t, kSaltBytes> salt{};
  random_bytes(salt);
  return base64_encode(salt);
}

Result<VaultKey> derive_kdf_key(std::span<const std::uint8_t> secret, std::string_view salt_text) {
  auto salt = base64_decode(salt_text);
  if (!salt) return fail(Error("base64 no canónico").context(std::string(kBadKdfSalt)));
  VaultKey key;
  auto derived = argon2id_raw(secret, *salt, std::span<std::uint8_t, kVaultKeyBytes>(key.data(), kVaultKeyBytes));
  // Runs before the derivation's result is checked, so the decoded salt is cleared on failure as
  // well.
  sodium_memzero(salt->data(), salt->size());
  TRY(std::move(derived));
  return key;
}

// The size test comes first: it keeps memcmp in range and lets decrypt_bytes subtract the header
// and tag sizes without wrapping below zero. A match is no proof of authenticity; the tag decides
// that.
bool looks_sealed(std::span<const std::uint8_t> data) {
  return data.size() >= kSealOverhead && std::memcmp(data.data(), kSealMagic.data(), kSealMagic.size()) == 0;
}

Result<std::vector<std::uint8_t>> encrypt_bytes(VaultKey key, std::span<const std::uint8_t> plain) {
  ensure_sodium();
  // Subtracting from the limit, rather than adding to the size, keeps the check itself from
  // overflowing.
  if (plain.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX - kSealOverhead)
    return fail("cifrado: el mensaje supera el límite del cifrado");
  std::vector<std::uint8_t> out(kSealOverhead + plain.size());
  std::memcpy(out.data(), kSealMagic.data(), kSealMagic.size());
  std::uint8_t* nonce = out.data() + kSealMagic.size();
  // A nonce must not repeat under one key, so each call draws a new one; sealing the same bytes
  // twice gives different output.
  random_bytes(std::span(nonce, kSealNonceBytes));
  unsigned long long written = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kSealMagic.size() + kSealNonceBytes, &written,
                                                            plain.data(), plain.size(), nullptr, 0, nullptr, nonce, key.data());
  key.wipe();
  if (rc != 0) return fail("cifrado: el cifrado rechazó los datos");
  return out;
}

Result<std::vector<std::uint8_t>> decrypt_bytes(VaultKey key, std::span<const std::uint8_t> data) {
  if (!looks_sealed(data)) {
    key.wipe();
    return std::vector<std::uint8_t>(data.begin(), data.end());
  }
  ensure_sodium();
  const std::uint8_t* nonce = data.data() + kSealMagic.size();
  const std::span<const std::uint8_t> sealed = data.subspan(kSealMagic.size() + kSealNonceBytes);
  // One spare byte keeps the output pointer valid for an empty plaintext.
  std::vector<std::uint8_t> out(sealed.size() - kSealTagBytes + 1);
  unsigned long long written = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, sealed.data(), sealed.size(), nullptr,
                                                            0, nonce, key.data());
  key.wipe();
  if (rc != 0) {
    sodium_memzero(out.data(), out.size());
    return fail("descifrado: autenticación fallida (clave errónea o datos alterados)");
  }
  // Drops the spare byte: an empty plaintext has a buffer of 1 and written is 0, so the result is
  // empty.
  out.resize(written);
  return out;
}

} // namespace vornix
