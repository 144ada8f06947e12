#pragma once

// The identity's Ed25519 key pair: making the identity on first use, signing the SHA-256 digest of
// data, strict verification, and the signature footer ("QIRE") that follows signed bytes. Keys and
// signatures travel as standard base64, decoded strictly (padding present, trailing bits zero).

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

using Bytes = std::vector<std::uint8_t>;

// Standard base64 that refuses missing or wrong padding, stray characters and non-zero trailing bits.
[[nodiscard]] Result<Bytes> decode_base64_strict(std::string_view text);

// The stored identity, or a new one (fresh key pair, id "vornix_" + six hex digits, the trimmed name,
// today's UTC date) saved first. A file that does not load is never replaced: its error is returned.
[[nodiscard]] Result<VornixIdentityDocument> ensure_identity(const std::filesystem::path& data_dir,
                                                             std::string_view display_name);

struct IdentityKeyPair {
  std::string public_key;  // base64 of 32 bytes
  std::string private_key; // base64 of the 32-byte seed
};
// A fresh pair from the operating system's random source.
[[nodiscard]] IdentityKeyPair generate_identity_key_pair();

// The Ed25519 signature over SHA-256(data), as base64 (88 characters).
[[nodiscard]] Result<std::string> sign_with_identity_key(std::span<const std::uint8_t> data, std::string_view private_key);
[[nodiscard]] Result<std::string> sign_with_identity_key(std::string_view data, std::string_view private_key);
// True when the signature holds for the data under the key; false when it does not (small-order key or R,
// non-canonical S included); an error when a text does not decode, has the wrong size, or the key is
// not a curve point.
[[nodiscard]] Result<bool> verify_identity_signature(std::span<const std::uint8_t> data, std::string_view public_key,
                                                     std::string_view signature);
[[nodiscard]] Result<bool> verify_identity_signature(std::string_view data, std::string_view public_key,
                                                     std::string_view signature);

inline constexpr std::string_view kSignatureFooterMarker = "QIRE";

[[nodiscard]] Result<Bytes> append_signature_footer(Bytes content, std::string_view signature, std::string_view public_key);

struct SplitSignature {
  Bytes content;
  std::optional<std::string> signature;  // base64
  std::optional<std::string> public_key; // base64
};
// Data without a footer comes back whole with no signature; a malformed footer is an error.
[[nodiscard]] Result<SplitSignature> split_signature_footer(std::span<const std::uint8_t> data);

} // namespace vornix
