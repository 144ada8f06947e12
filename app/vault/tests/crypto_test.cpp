#include <argon2.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vornix/base/ids.hpp"
#include "vornix/vault/crypto.hpp"

namespace vornix {
namespace {

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

VaultKey key_of(std::uint8_t first) {
  std::array<std::uint8_t, kVaultKeyBytes> raw{};
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(first + i);
  return VaultKey(raw);
}

std::string unpadded_base64(std::span<const std::uint8_t> bytes) {
  std::string text = base64_encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

TEST(VaultCrypto, SaltsAreSixteenRandomBytesInPaddedBase64) {
  const std::string a = generate_kdf_salt();
  const std::string b = fill_random_bytes();
  EXPECT_EQ(a.size(), 24u);
  EXPECT_TRUE(a.ends_with("==")) << a;
  ASSERT_TRUE(base64_decode(a).has_value());
  EXPECT_EQ(base64_decode(a)->size(), 16u);
  EXPECT_NE(a, b);
}

// The parameters are a stored format: the derived key must be what an independent Argon2id run with
// m=19456, t=2, p=1 accepts as the hash of the secret under the same salt.
TEST(VaultCrypto, DerivationUsesTheStoredFormatParameters) {
  const std::string salt = generate_kdf_salt();
  auto key = derive_kdf_key("1234", salt);
  ASSERT_TRUE(key.has_value()) << key.error().to_string();
  const std::string phc = "$argon2id$v=19$m=19456,t=2,p=1$" + unpadded_base64(*base64_decode(salt)) + "$" +
                          unpadded_base64(key->bytes());
  EXPECT_EQ(argon2id_verify(phc.c_str(), "1234", 4), ARGON2_OK);

  auto again = decode_kdf_salt("1234", salt);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(*again == *key);
  auto other_salt = derive_kdf_key("1234", generate_kdf_salt());
  ASSERT_TRUE(other_salt.has_value());
  EXPECT_FALSE(*other_salt == *key);
  auto other_secret = derive_kdf_key("1235", salt);
  ASSERT_TRUE(other_secret.has_value());
  EXPECT_FALSE(*other_secret == *key);
}

TEST(VaultCrypto, BadSaltsAreRefused) {
  struct Case {
    std::string_view salt;
    std::string_view outer; // empty: Argon2id's own refusal
  };
  const Case cases[] = {
      {"AAAAAAAAAAAAAAAAAAAAAA", kBadKdfSalt},   // 22 characters, no padding
      {"AAAAAAAAAAAAAAAAAAAAAB==", kBadKdfSalt}, // pad bits set: not canonical
      {"AAAA AAAAAAAAAAAAAAAAA==", kBadKdfSalt},
      {"", ""},         // decodes to nothing: too short for Argon2id
      {"AAAAAAAA", ""}, // 6 bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.salt);
    auto key = derive_kdf_key("secret", c.salt);
    ASSERT_FALSE(key.has_value());
    if (!c.outer.empty()) {
      EXPECT_EQ(key.error().message(), c.outer);
      EXPECT_GE(key.error().chain().size(), 2u); // the decoder's fault stays below
    } else {
      EXPECT_EQ(key.error().message(), argon2_error_message(ARGON2_SALT_TOO_SHORT));
    }
  }
  // 8 bytes is the least Argon2id takes (libsodium's crypto_pwhash would demand 16).
  EXPECT_TRUE(derive_kdf_key("secret", base64_encode(std::string(8, 'x'))).has_value());
}

// XChaCha20-Poly1305 with the extended-nonce draft's key, nonce and plaintext, no associated data;
// the expected bytes come from a separate HChaCha20 + ChaCha20-Poly1305 computation whose tag with the
// draft's associated data matches the draft's published one.
TEST(VaultCrypto, OpensAKnownSeal) {
  const std::string plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
      "it.";
  std::vector<std::uint8_t> nonce;
  for (int i = 0x40; i < 0x58; ++i) nonce.push_back(static_cast<std::uint8_t>(i));
  const auto sealed_body = from_hex(
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c216"
      "cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da9768812f615c68b"
      "13b52ef7e62efbf45089db18f9c8a3f0e41e5f");
  std::vector<std::uint8_t> blob = bytes_of("VRNX");
  blob.insert(blob.end(), nonce.begin(), nonce.end());
  blob.insert(blob.end(), sealed_body.begin(), sealed_body.end());
  auto opened = decrypt_bytes(key_of(0x80), blob);
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  EXPECT_EQ(std::string(opened->begin(), opened->end()), plain);
}

TEST(VaultCrypto, SealLayoutAndRoundTrip) {
  const VaultKey key = key_of(1);
  for (std::string_view text : {std::string_view(""), std::string_view("x"), std::string_view("audio bytes \0 here", 18)}) {
    SCOPED_TRACE(text.size());
    auto sealed = encrypt_bytes(key, text_bytes(text));
    ASSERT_TRUE(sealed.has_value());
    ASSERT_EQ(sealed->size(), text.size() + 44);
    EXPECT_EQ(std::string(sealed->begin(), sealed->begin() + 4), "VRNX");
    EXPECT_TRUE(looks_sealed(*sealed));
    auto opened = decrypt_bytes(key, *sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(std::string(opened->begin(), opened->end()), text);
  }
  // Fresh nonces: the same plaintext never seals the same way twice.
  EXPECT_NE(*encrypt_bytes(key, text_bytes("same")), *encrypt_bytes(key, text_bytes("same")));
  // The caller's key is untouched by the wipe of the working copy.
  EXPECT_TRUE(key == key_of(1));
}

TEST(VaultCrypto, PlainDataPassesThroughAndDamageIsRefused) {
  const VaultKey key = key_of(7);
  EXPECT_TRUE(decrypt_bytes(key, {})->empty());
  std::vector<std::uint8_t> short_magic = bytes_of("VRNX");
  short_magic.resize(43, 0xAB);
  EXPECT_EQ(*decrypt_bytes(key, short_magic), short_magic);
  const std::vector<std::uint8_t> audio = bytes_of(std::string(100, 'A') + "ID3 not sealed");
  EXPECT_EQ(*decrypt_bytes(key, audio), audio);

  const auto sealed = *encrypt_bytes(key, text_bytes("private track bytes"));
  auto wrong = decrypt_bytes(key_of(8), sealed);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().message().starts_with("descifrado: ")) << wrong.error().message();
  for (std::size_t at : {std::size_t{4}, std::size_t{27}, std::size_t{28}, sealed.size() - 1}) {
    SCOPED_TRACE(at);
    auto altered = sealed;
    altered[at] ^= 1;
    auto r = decrypt_bytes(key, altered);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("descifrado: "));
  }
}

TEST(VaultCrypto, KeysWipeWhenMovedOrDropped) {
  VaultKey a = key_of(9);
  VaultKey b = std::move(a);
  EXPECT_TRUE(a == VaultKey{}); // NOLINT(bugprone-use-after-move): the moved-from key is zeros
  EXPECT_TRUE(b == key_of(9));
  b.wipe();
  EXPECT_TRUE(b == VaultKey{});
}

} // namespace
} // namespace vornix
