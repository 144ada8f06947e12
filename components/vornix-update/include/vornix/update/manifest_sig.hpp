#pragma once

// The manifest's canonical signed text and its Ed25519 signature (RFC 8032), for the application's
// check and for vornix-manifest-tool alike.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/base/error.hpp"
#include "vornix/update/manifest.hpp"

namespace vornix::update {

// The release verification key, a build setting (64 lower-case hex digits).
extern const std::string_view kReleaseVerificationKeyHex;
inline constexpr std::string_view kManifestDomainTag = "vornix-manifest-v2";

using PublicKey = std::array<std::uint8_t, 32>;
using Seed = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

// Ten fields joined by "|": tag, version, channel, critical, size_mb with four decimals,
// release_date, download_url, lower-case sha256, the SHA-256 of the patch list sorted by
// from_version (empty without patches), and the SHA-256 of the other fields that steer a download
// (download_urls, sha256_by_locale, differential_url and size, base_version, native_install,
// simulate_download, updater_json_url, updater_pubkey, signature) as one compact JSON object with
// absent values as null. Only the notes and the changelog, which are shown and never followed, stay
// outside. A manifest signed with the older nine-field text ("vornix-manifest-v1") no longer verifies.
[[nodiscard]] std::string build_manifest_signing_text(const UpdateManifest& m);

// Hex text trimmed of white space: "hex impar" for an odd length, "hex inválido" for a bad pair.
[[nodiscard]] Result<std::vector<std::uint8_t>> decode_hex(std::string_view text);

// "clave pública manifest inválida" (hex), "longitud clave pública", "VerifyingKey manifest" (no point).
[[nodiscard]] Result<PublicKey> parse_manifest_verifying_key(std::string_view text);
// The signature check against one key (the message table of the check; see the source).
[[nodiscard]] Status verify_manifest_sig(const UpdateManifest& m, const PublicKey& key);
// Decodes the key first, then checks; the built-in release key unless another is given.
[[nodiscard]] Status verify_manifest_signature(const UpdateManifest& m, std::string_view key_hex = kReleaseVerificationKeyHex);

// A fresh seed from the system's random source.
[[nodiscard]] Result<Seed> generate_seed();
[[nodiscard]] Result<PublicKey> derive_public_key(const Seed& seed);
// Deterministic: the same seed and text give the same signature.
[[nodiscard]] Result<Signature> sign_text(const Seed& seed, std::string_view text);
// Signs the record's signing text and stores the Base64 signature in manifest_sig.
[[nodiscard]] Status sign_manifest(UpdateManifest& m, const Seed& seed);

// The seed from VORNIX_MANIFEST_SECRET_KEY_HEX, else VORNIX_MANIFEST_PRIVATE_KEY_HEX.
[[nodiscard]] Result<Seed> load_signing_key();

} // namespace vornix::update
