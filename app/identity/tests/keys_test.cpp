/*
 * Walks an identity's keys through creation in a data folder, signing, verifying, and travelling
 * in a footer behind the signed bytes. The tests get their signing key by calling ensure_identity
 * on a fresh temporary folder and feed it to the other functions. Two outcomes are kept apart:
 * malformed input is an error, while a well-formed key that does not fit the signature gives a
 * plain false.
 */
#include <gtest/gtest.h>

#include <array>
#include <filesystem>

#include "vornix/base/ids.hpp"
#include "vornix/identity/keys.hpp"
#include "vornix/identity/store.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {
using testing::TempDir;

std::string b64(std::span<const std::uint8_t> b) { return base64_encode(b); }

// Encodes a 32-byte public key with one low byte set. The coordinate is stored little-endian, so y
// equals that byte, and the sign bit of x in the last byte stays 0.
std::string key_with_y(std::uint8_t y) {
  std::array<std::uint8_t, 32> k{};
  k[0] = y;
  return b64(k);
}

TEST(IdentityKeys, NewIdentityShape) {
  TempDir dir;
  auto doc = ensure_identity(dir.path(), "  Ana María \t");
  ASSERT_TRUE(doc) << doc.error().to_string();
  EXPECT_EQ(doc->schema_version, 2u);
  // 13 is the 7 characters of `vornix_` plus 6 hex digits; the search below starts at 7 to skip
  // the prefix.
  ASSERT_EQ(doc->id.size(), 13u);
  EXPECT_TRUE(doc->id.starts_with("vornix_"));
  EXPECT_EQ(doc->id.find_first_not_of("0123456789abcdef", 7), std::string::npos);
  EXPECT_EQ(doc->name, "Ana María");
  ASSERT_EQ(doc->created.size(), 10u);
  EXPECT_EQ(doc->created[4], '-');
  // 32 bytes are ten groups of 3 and 2 bytes left over, which makes 11 groups of 4 characters, the
  // last with one padding sign.
  EXPECT_EQ(doc->public_key.size(), 44u);
  EXPECT_EQ(doc->private_key.size(), 44u);
  EXPECT_EQ(doc->recovery, IdentityRecoveryState{});
  // The second call must load the stored identity and ignore the new name. Making a new key here
  // would orphan whatever the old one had signed.
  auto again = ensure_identity(dir.path(), "Otro nombre");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->name, "Ana María");
  EXPECT_EQ(again->private_key, doc->private_key);
}

TEST(IdentityKeys, InvalidFileIsNeverReplaced) {
  TempDir dir;
  testing::write_file(identity_file_path(dir.path()), "{broken");
  auto r = ensure_identity(dir.path(), "Ana");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "parse identity");
  // The unreadable file has to survive byte for byte, because overwriting it would destroy the
  // private key it may still hold.
  EXPECT_EQ(testing::read_file(identity_file_path(dir.path())), "{broken");
}

TEST(IdentityKeys, SignAndVerify) {
  TempDir dir;
  auto doc = *ensure_identity(dir.path(), "Ana");
  auto s1 = sign_with_identity_key("datos", doc.private_key);
  auto s2 = sign_with_identity_key("datos", doc.private_key);
  ASSERT_TRUE(s1 && s2);
  // 64 signature bytes give 88 characters. Signing is deterministic, so the same data and key give
  // the same text twice.
  EXPECT_EQ(s1->size(), 88u);
  EXPECT_EQ(*s1, *s2);
  EXPECT_EQ(verify_identity_signature("datos", doc.public_key, *s1), Result<bool>(true));
  EXPECT_EQ(verify_identity_signature("datoS", doc.public_key, *s1), Result<bool>(false));
  auto other = TempDir();
  auto doc2 = *ensure_identity(other.path(), "B");
  EXPECT_EQ(verify_identity_signature("datos", doc2.public_key, *s1), Result<bool>(false));
}

TEST(IdentityKeys, DecodingAndSizeFaults) {
  TempDir dir;
  auto doc = *ensure_identity(dir.path(), "Ana");
  const std::string sig = *sign_with_identity_key("x", doc.private_key);
  // Each size is one off: 31 and 33 around the 32 bytes of a key, 63 below the 64 of a signature.
  // All encode as correct base64, so the length check has to refuse them.
  std::array<std::uint8_t, 31> b31{};
  std::array<std::uint8_t, 33> b33{};
  std::array<std::uint8_t, 63> b63{};
  struct SignCase {
    std::string_view name;
    std::string key;
    std::string_view message_start;
  };
  // The first two rows fail while decoding, so their message goes on after the colon; the third
  // decodes and fails on its length. Cutting to 43 characters removes just the padding sign.
  const SignCase sign_cases[] = {
      {"43 characters", doc.private_key.substr(0, 43), "clave privada inválida: "},
      {"stray character", "*" + doc.private_key.substr(1), "clave privada inválida: "},
      {"31 bytes", b64(b31), "clave privada debe ser 32 bytes"},
  };
  for (const auto& c : sign_cases) {
    SCOPED_TRACE(c.name);
    auto r = sign_with_identity_key("x", c.key);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.message_start)) << r.error().message();
  }
  auto k33 = verify_identity_signature("x", b64(b33), sig);
  ASSERT_FALSE(k33);
  EXPECT_EQ(k33.error().message(), "public key inválida");
  auto s63 = verify_identity_signature("x", doc.public_key, b64(b63));
  ASSERT_FALSE(s63);
  EXPECT_EQ(s63.error().message(), "firma inválida");
  // Non-zero trailing bits are refused, though a lax decoder takes them.
  EXPECT_TRUE(decode_base64_strict("QQ==").has_value());
  // Q is 16 and R is 17 in the alphabet. Both texts give the byte 0x41, but R leaves a 1 among the
  // four unused bits, so accepting it would let two texts stand for the same bytes.
  EXPECT_FALSE(decode_base64_strict("QR==").has_value());
  EXPECT_FALSE(decode_base64_strict("QQ").has_value());
  EXPECT_FALSE(decode_base64_strict("QQ==\n").has_value());
}

TEST(IdentityKeys, NonPointIsAnErrorSmallOrderIsFalse) {
  TempDir dir;
  auto doc = *ensure_identity(dir.path(), "Ana");
  const std::string sig = *sign_with_identity_key("x", doc.private_key);
  // y = 2 has no x on the curve: not a key at all.
  auto not_point = verify_identity_signature("x", key_with_y(2), sig);
  ASSERT_FALSE(not_point);
  // y = 1 is the neutral point: a valid encoding of small order, refused by the strict check.
  EXPECT_EQ(verify_identity_signature("x", key_with_y(1), sig), Result<bool>(false));
  // y = 3 is a point of full order that simply did not sign.
  EXPECT_EQ(verify_identity_signature("x", key_with_y(3), sig), Result<bool>(false));
}

TEST(IdentityKeys, FooterRoundTripAndFaults) {
  TempDir dir;
  auto doc = *ensure_identity(dir.path(), "Ana");
  Bytes content(100, 0x41);
  const std::string sig = *sign_with_identity_key(content, doc.private_key);
  auto signed_bytes = append_signature_footer(content, sig, doc.public_key);
  ASSERT_TRUE(signed_bytes);
  // The footer adds 112 bytes: a 4-byte marker, 4 bytes that begin with the version, two 4-byte
  // lengths, 64 of signature and 32 of key.
  EXPECT_EQ(signed_bytes->size(), 212u);
  auto split = split_signature_footer(*signed_bytes);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->content, content);
  EXPECT_EQ(split->signature, sig);
  EXPECT_EQ(split->public_key, doc.public_key);
  EXPECT_EQ(verify_identity_signature(split->content, *split->public_key, *split->signature), Result<bool>(true));

  auto bytes = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
  struct Case {
    std::string_view name;
    Bytes data;
    std::optional<std::string_view> error; // nothing: returned whole, unsigned
  };
  Bytes v2 = *signed_bytes;
  // Index 104 is the version, right behind 100 content bytes and the 4-byte marker.
  v2[104] = 2;
  Bytes cut_sig(signed_bytes->begin(), signed_bytes->begin() + 150);
  Bytes cut_pk(signed_bytes->begin(), signed_bytes->end() - 5);
  // The signature length reads 0xFFFFFFFF. Added to an offset in 32-bit arithmetic it would wrap
  // to a small number and pass the truncation check.
  Bytes huge = bytes("ABCDEFGHQIRE");
  for (std::uint8_t b : {1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}) huge.push_back(b);
  // A marker near the start does not make a footer: at 0 or 3 the data comes back whole. The
  // 15-byte row holds a marker at 8, as the last row does, but is too short to be split.
  const Case cases[] = {
      {"15 bytes", bytes("QIREQIREQIREQIR"), std::nullopt},
      {"marker at 0", bytes("QIRExxxxxxxxxxxxxxxxxxx"), std::nullopt},
      {"marker at 3", bytes("abcQIRExxxxxxxxxxxxxxxxxxx"), std::nullopt},
      {"no marker", Bytes(40, 7), std::nullopt},
      {"version 2", v2, "formato de firma no soportado"},
      {"cut in signature", cut_sig, "footer truncado (sig)"},
      {"cut in key", cut_pk, "footer truncado (pk)"},
      {"two bytes after marker", bytes("0123456789abQIRE\x01\x00"), "footer truncado"},
      {"length near 2^32", huge, "footer truncado (sig)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = split_signature_footer(c.data);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), *c.error);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->content, c.data);
      EXPECT_FALSE(r->signature);
    }
  }
}

} // namespace
} // namespace vornix
