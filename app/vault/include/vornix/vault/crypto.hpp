#pragma once

// The program's symmetric cryptography, shared by the vault, crate envelopes and the identity's account
// export: key-derivation salts, Argon2id keys, and sealed blobs ("VRNX", 24-byte nonce, XChaCha20-Poly1305
// ciphertext and its 16-byte tag, no associated data). The parameters are part of stored formats.
//
// Any thread; nothing shared. One derivation costs about 19 MiB and tens of milliseconds.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"

namespace vornix {

inline constexpr std::size_t kVaultKeyBytes = 32;
inline constexpr std::size_t kSealNonceBytes = 24;
inline constexpr std::size_t kSealTagBytes = 16;
inline constexpr std::string_view kSealMagic = "VRNX";
// Magic, nonce and tag: what a seal adds to its plaintext.
inline constexpr std::size_t kSealOverhead = 4 + kSealNonceBytes + kSealTagBytes;

inline constexpr std::string_view kBadKdfSalt = "salt KDF inválido";

// A 32-byte key that overwrites itself with zeros when replaced or dropped.
class VaultKey {
public:
  VaultKey() = default;
  explicit VaultKey(std::span<const std::uint8_t, kVaultKeyBytes> bytes);
  VaultKey(const VaultKey& other) = default;
  VaultKey(VaultKey&& other) noexcept;
  VaultKey& operator=(const VaultKey& other);
  VaultKey& operator=(VaultKey&& other) noexcept;
  ~VaultKey();

  [[nodiscard]] const std::uint8_t* data() const { return bytes_.data(); }
  [[nodiscard]] std::uint8_t* data() { return bytes_.data(); }
  [[nodiscard]] std::span<const std::uint8_t, kVaultKeyBytes> bytes() const { return bytes_; }
  void wipe();

  // Constant time.
  friend bool operator==(const VaultKey& a, const VaultKey& b);

private:
  std::array<std::uint8_t, kVaultKeyBytes> bytes_{};
};

// A text's bytes as a span (secrets and payloads are often texts).
[[nodiscard]] inline std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// 16 random bytes as padded standard base64: 24 characters ending in "==". Never fails.
[[nodiscard]] std::string generate_kdf_salt();

// Argon2id v0x13, 19456 KiB, 2 passes, 1 lane, 32-byte output over the secret's bytes and the decoded
// salt. A salt that is not canonical padded base64 fails with kBadKdfSalt (the decoder's fault below
// it); Argon2id's own refusal (a salt under 8 bytes, for one) comes back with its description.
[[nodiscard]] Result<VaultKey> derive_kdf_key(std::span<const std::uint8_t> secret, std::string_view salt);
[[nodiscard]] inline Result<VaultKey> derive_kdf_key(std::string_view secret, std::string_view salt) {
  return derive_kdf_key(text_bytes(secret), salt);
}

// The names the identity code knows these two by.
[[nodiscard]] inline std::string fill_random_bytes() { return generate_kdf_salt(); }
[[nodiscard]] inline Result<VaultKey> decode_kdf_salt(std::span<const std::uint8_t> secret, std::string_view salt) {
  return derive_kdf_key(secret, salt);
}
[[nodiscard]] inline Result<VaultKey> decode_kdf_salt(std::string_view secret, std::string_view salt) {
  return derive_kdf_key(text_bytes(secret), salt);
}

// Seals the plaintext under a fresh random nonce: 44 bytes longer than the plaintext. The key is taken
// by value and wiped before returning. Fails only past the cipher's length limit ("cifrado: ...").
[[nodiscard]] Result<std::vector<std::uint8_t>> encrypt_bytes(VaultKey key, std::span<const std::uint8_t> plain);

// Opens sealed data. Empty in, empty out; anything shorter than 44 bytes or without the magic is plain
// data and comes back as a copy (one call reads plain and sealed payloads). A wrong key or altered
// bytes fail with "descifrado: ..." and release no plaintext.
[[nodiscard]] Result<std::vector<std::uint8_t>> decrypt_bytes(VaultKey key, std::span<const std::uint8_t> data);

// Whether the bytes are laid out as sealed data (long enough and starting with the magic).
[[nodiscard]] bool looks_sealed(std::span<const std::uint8_t> data);

} // namespace vornix
