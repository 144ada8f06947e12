/*
 * Exercises the export encryption of an identity, from the text form of the recovery key to sealed
 * account files. Set-up returns a recovery key and stores two wraps of one export key, one for the
 * password and one for the recovery key; a reset uses the recovery key to replace the password.
 * The container tests seal bytes under a password alone or under that export key, then open them
 * from the sealing directory and from one without an identity. State lives on disk in temporary
 * directories, so tests reload the identity to see what a call stored.
 */
#include <gtest/gtest.h>

#include "vornix/base/ids.hpp"
#include "vornix/identity/container.hpp"
#include "vornix/identity/keys.hpp"
#include "vornix/identity/recovery.hpp"
#include "vornix/identity/store.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// Changes A to Z alone, whatever the locale, and leaves bytes of multi-byte characters as they
// are. The tests use it to imitate a recovery key typed in small letters.
std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Whitespace goes everywhere, inside the key too, and includes U+00A0 and U+3000. Upper-casing may
// lengthen the text, as ß becomes SS, and may join letters, as σ and ς both become Σ. An i
// followed by a combining dot keeps the dot, while the dotless ı becomes a plain I.
TEST(ExportKeyRecovery, NormalisationUsesFullUnicodeCase) {
  struct Case {
    std::string_view typed, normal;
  };
  const Case cases[] = {
      {"  vornix-rkabcd-efgh-jkmn \n", "VORNIX-RKABCD-EFGH-JKMN"},
      {"VORNIX-RK ABCD - EFGH", "VORNIX-RKABCD-EFGH"},
      {"\u00a0straße\u3000", "STRASSE"},
      {"σς", "ΣΣ"},
      {"i\u0307x", "I\u0307X"},
      {"\u0131x", "IX"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(normalize_recovery_key(c.typed), c.normal);
  }
}

TEST(ExportKeyRecovery, GeneratedKeyShape) {
  // The key is random, so one sample would say little about the alphabet.
  for (int i = 0; i < 50; ++i) {
    const std::string key = generate_recovery_key();
    // Nine characters of prefix, three groups of four and two dashes: 9 + 12 + 2 = 23. The groups
    // start at 9, 14 and 19.
    ASSERT_EQ(key.size(), 23u);
    EXPECT_TRUE(key.starts_with("VORNIX-RK"));
    EXPECT_EQ(key[13], '-');
    EXPECT_EQ(key[18], '-');
    for (std::size_t p : {9, 10, 11, 12, 14, 15, 16, 17, 19, 20, 21, 22})
      EXPECT_NE(kRecoveryKeyAlphabet.find(key[p]), std::string_view::npos) << key;
    // A fresh key is already in normal form, so the text shown to the user and the text typed back
    // lead to the same string.
    EXPECT_EQ(normalize_recovery_key(key), key);
  }
}

TEST(ExportKeyRecovery, CommandsWithoutIdentityOrSetup) {
  TempDir dir;
  EXPECT_EQ(setup_identity_export_encryption(dir.path(), "clave").error().message(), "identidad no encontrada");
  EXPECT_EQ(verify_identity_recovery_key(dir.path(), "x").error().message(), "identidad no encontrada");
  ASSERT_TRUE(ensure_identity(dir.path(), "Ana"));
  // With an identity but no set-up, verifying answers false rather than failing, while the reset
  // in the next check is an error.
  EXPECT_EQ(verify_identity_recovery_key(dir.path(), "VORNIX-RK2222-2222-2222"), Result<bool>(false));
  EXPECT_EQ(reset_identity_export_password(dir.path(), "VORNIX-RK2222-2222-2222", "nueva").error().message(),
            "no hay clave de recuperación configurada");
  EXPECT_EQ(setup_identity_export_encryption(dir.path(), "abc").error().message(), "contraseña de exportación demasiado corta");
  // Two characters of two bytes each make four bytes.
  EXPECT_TRUE(setup_identity_export_encryption(dir.path(), "ññ"));
}

TEST(ExportKeyRecovery, SetupVerifyResetAndSecondSetup) {
  TempDir dir;
  ASSERT_TRUE(ensure_identity(dir.path(), "Ana"));
  auto key = setup_identity_export_encryption(dir.path(), "primera");
  ASSERT_TRUE(key) << key.error().to_string();
  auto doc = **load_identity(dir.path());
  // Index 19 starts the last group, so the hint is the key's final four characters.
  EXPECT_EQ(doc.recovery.recovery_key_hint, key->substr(19));
  ASSERT_TRUE(doc.recovery.export_key_wrap_password && doc.recovery.export_key_wrap_recovery);
  // Both sizes are base64 lengths. Sixteen salt bytes give 24 characters; a 32-byte key plus the
  // 44 bytes that sealing adds is 76, which gives 104.
  EXPECT_EQ(doc.recovery.export_key_wrap_password->salt.size(), 24u);
  EXPECT_EQ(doc.recovery.export_key_wrap_password->ciphertext.size(), 104u);
  EXPECT_NE(doc.recovery.export_key_wrap_password->salt, doc.recovery.export_key_wrap_recovery->salt);

  EXPECT_EQ(verify_identity_recovery_key(dir.path(), lower_ascii(*key)), Result<bool>(true));
  // Adds spaces at both ends and one in the middle, before the dash at index 13; none of them may
  // count.
  EXPECT_EQ(verify_identity_recovery_key(dir.path(), "  " + key->substr(0, 13) + " " + key->substr(13) + " "),
            Result<bool>(true));
  std::string changed = *key;
  // Picks a digit that differs from the present one, whatever it was, so the key keeps its shape
  // but is certain to be wrong.
  changed[22] = changed[22] == '2' ? '3' : '2';
  EXPECT_EQ(verify_identity_recovery_key(dir.path(), changed), Result<bool>(false));

  // A wrong recovery key fails in decryption, and the stored recovery state must come out
  // unchanged, or one mistyped attempt could cost the user the working wraps.
  auto wrong = reset_identity_export_password(dir.path(), changed, "segunda");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().message().starts_with("descifrado: ")) << wrong.error().message();
  EXPECT_EQ((**load_identity(dir.path())).recovery, doc.recovery);
  EXPECT_EQ(reset_identity_export_password(dir.path(), *key, "abc").error().message(),
            "contraseña de exportación demasiado corta");

  ASSERT_TRUE(reset_identity_export_password(dir.path(), *key, "segunda"));
  auto after = **load_identity(dir.path());
  // Both wraps must still yield one and the same export key after the reset: the password wrap is
  // renewed around it, and the recovery key goes on working.
  auto by_password = unwrap_export_key(*after.recovery.export_key_wrap_password, "segunda");
  auto by_recovery = unwrap_export_key(*after.recovery.export_key_wrap_recovery, *key);
  ASSERT_TRUE(by_password && by_recovery);
  EXPECT_TRUE(*by_password == *by_recovery);
  EXPECT_FALSE(unwrap_export_key(*after.recovery.export_key_wrap_password, "primera"));

  auto second = setup_identity_export_encryption(dir.path(), "tercera");
  ASSERT_TRUE(second);
  // A second set-up issues a new recovery key, and the first stops verifying.
  EXPECT_EQ(verify_identity_recovery_key(dir.path(), *key), Result<bool>(false));
  EXPECT_EQ((**load_identity(dir.path())).recovery.recovery_key_hint, second->substr(19));
}

TEST(ExportKeyRecovery, ShortPlaintextIsNoExportKey) {
  std::array<std::uint8_t, 32> raw{};
  const VaultKey k(raw);
  const std::string salt = fill_random_bytes();
  auto kek = decode_kdf_salt("pw", salt);
  ASSERT_TRUE(kek);
  // One byte short of a 32-byte key. It is encrypted under the right password and salt, so
  // decryption succeeds and the length is what remains to be refused.
  std::vector<std::uint8_t> short_plain(31, 1);
  auto blob = encrypt_bytes(*kek, short_plain);
  ASSERT_TRUE(blob);
  ExportKeyWrap wrap{.salt = salt, .ciphertext = base64_encode(std::span<const std::uint8_t>(*blob))};
  EXPECT_EQ(unwrap_export_key(wrap, "pw").error().message(), "clave export inválida");
  auto good = wrap_export_key(k, "pw");
  auto again = wrap_export_key(k, "pw");
  ASSERT_TRUE(good && again);
  // Wrapping the same key with the same password twice must not give equal text, which would
  // reveal that the contents are equal.
  EXPECT_NE(good->ciphertext, again->ciphertext);
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Input without the QUOB marker comes back unchanged, even when secrets are given and the
// directory holds no identity. The three-byte and empty inputs are shorter than the marker itself.
TEST(AccountContainer, PlainFilesPassThrough) {
  TempDir dir;
  for (auto data : {bytes("PK\x03\x04 some zip"), bytes("abc"), bytes("")}) {
    auto r = open_account_container_bytes(dir.path(), data, "pw", "VORNIX-RK2222-2222-2222");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, data);
  }
}

TEST(AccountContainer, DamagedContainers) {
  TempDir dir;
  auto r31 = open_account_container_bytes(dir.path(), bytes("QUOB\x01\x00\x00\x00xxxxxxxxxxxxxxxxxxxxxxx"), "pw", std::nullopt);
  EXPECT_EQ(r31.error().message(), kCorruptAccountFile);
  // A payload that is no sealed blob would pass the cipher unchanged: refused.
  std::vector<std::uint8_t> raw = bytes("QUOB");
  // Version 1 in the four bytes after the marker. With the 24-character salt this makes a bare
  // 32-byte header with no payload behind it.
  raw.insert(raw.end(), {1, 0, 0, 0});
  const std::string salt = fill_random_bytes();
  raw.insert(raw.end(), salt.begin(), salt.end());
  EXPECT_EQ(open_account_container_bytes(dir.path(), raw, "pw", std::nullopt).error().message(), kCorruptAccountFile);
  auto with_plain = raw;
  // Sixty bytes are more than the 44 that sealing adds, so the payload cannot be turned down for
  // its length alone.
  with_plain.insert(with_plain.end(), 60, 'x');
  EXPECT_EQ(open_account_container_bytes(dir.path(), with_plain, "pw", std::nullopt).error().message(), kCorruptAccountFile);
  // Version 2 whose wraps length runs past the end.
  std::vector<std::uint8_t> v2 = bytes("QUOB");
  v2.insert(v2.end(), {2, 0, 0, 0});
  v2.insert(v2.end(), salt.begin(), salt.end());
  // Reads as 4294967295 in either byte order; an end offset computed in 32 bits would wrap and
  // seem to lie inside the file.
  v2.insert(v2.end(), {0xff, 0xff, 0xff, 0xff});
  v2.insert(v2.end(), 60, 'x');
  EXPECT_EQ(open_account_container_bytes(dir.path(), v2, "pw", std::nullopt).error().message(), kCorruptAccountFile);
  // A salt that is not UTF-8.
  auto bad_salt = with_plain;
  // Offset 8 is the first salt byte, and 0xff occurs nowhere in UTF-8. The rest equals the
  // container above, so the different message shows that the salt is judged before the payload.
  bad_salt[8] = 0xff;
  EXPECT_EQ(open_account_container_bytes(dir.path(), bad_salt, "pw", std::nullopt).error().message(), "salt inválido");
}

TEST(AccountContainer, SealedWithoutSetupOpensWithPasswordAnywhere) {
  TempDir a, fresh;
  ASSERT_TRUE(ensure_identity(a.path(), "Ana"));
  const auto bundle = bytes("signed bundle bytes");
  // An empty recovery state holds no wraps, so the key comes from the password and the salt in the
  // header. That is why a directory without an identity can open the result.
  auto sealed = seal_account_container(IdentityRecoveryState{}, "secreto", bundle);
  ASSERT_TRUE(sealed);
  // 19 bytes of content, 44 added by sealing and a 32-byte header of marker, version and salt make
  // 95.
  EXPECT_EQ(sealed->size(), bundle.size() + 44 + 32);
  EXPECT_EQ((*sealed)[4], 1);
  const std::string salt(sealed->begin() + 8, sealed->begin() + 32);
  EXPECT_TRUE(salt.ends_with("=="));
  EXPECT_EQ(open_account_container_bytes(a.path(), *sealed, "secreto", std::nullopt), Result<std::vector<std::uint8_t>>(bundle));
  EXPECT_EQ(open_account_container_bytes(fresh.path(), *sealed, "secreto", std::nullopt),
            Result<std::vector<std::uint8_t>>(bundle));
  auto wrong = open_account_container_bytes(fresh.path(), *sealed, "otro", std::nullopt);
  EXPECT_TRUE(wrong.error().message().starts_with("descifrado: "));
  // A recovery key is of no use here, as the file carries no wrap for it. The message depends on
  // the directory: this one has no identity, the next has one without set-up.
  EXPECT_EQ(open_account_container_bytes(fresh.path(), *sealed, std::nullopt, "VORNIX-RK2222-2222-2222").error().message(),
            "este archivo requiere contraseña o clave de recuperación");
  EXPECT_EQ(open_account_container_bytes(a.path(), *sealed, "", "VORNIX-RK2222-2222-2222").error().message(),
            "clave de recuperación no configurada");
  // The layout before version 1: salt at offset 4.
  std::vector<std::uint8_t> older = bytes("QUOB");
  // Leaves out bytes 4 to 7, so the salt follows the marker directly. The reader has to tell its
  // first characters from a version number.
  older.insert(older.end(), sealed->begin() + 8, sealed->end());
  EXPECT_EQ(open_account_container_bytes(fresh.path(), older, "secreto", std::nullopt),
            Result<std::vector<std::uint8_t>>(bundle));
}

TEST(AccountContainer, SealedUnderExportKeyCarriesItsWraps) {
  TempDir a, b;
  ASSERT_TRUE(ensure_identity(a.path(), "Ana"));
  auto rk = setup_identity_export_encryption(a.path(), "secreto");
  ASSERT_TRUE(rk);
  const auto recovery = (**load_identity(a.path())).recovery;
  const auto bundle = bytes("signed bundle bytes");
  // The password is checked against the stored wrap before sealing; otherwise a typing error would
  // yield a file its owner expects to open with another password.
  EXPECT_FALSE(seal_account_container(recovery, "otra", bundle));
  auto sealed = seal_account_container(recovery, "secreto", bundle);
  ASSERT_TRUE(sealed);
  EXPECT_EQ((*sealed)[4], 2);
  const Result<std::vector<std::uint8_t>> expected(bundle);
  EXPECT_EQ(open_account_container_bytes(a.path(), *sealed, "secreto", std::nullopt), expected);
  EXPECT_EQ(open_account_container_bytes(a.path(), *sealed, std::nullopt, lower_ascii(*rk) + " "), expected);
  // A new installation, and the same one after a new set-up, still open it with either secret.
  EXPECT_EQ(open_account_container_bytes(b.path(), *sealed, "secreto", std::nullopt), expected);
  EXPECT_EQ(open_account_container_bytes(b.path(), *sealed, std::nullopt, *rk), expected);
  // Replaces the export key and both wraps stored in a. The file sealed earlier must keep opening
  // with the old secrets through the wraps it carries.
  ASSERT_TRUE(setup_identity_export_encryption(a.path(), "nueva"));
  EXPECT_EQ(open_account_container_bytes(a.path(), *sealed, "secreto", std::nullopt), expected);
  EXPECT_EQ(open_account_container_bytes(a.path(), *sealed, std::nullopt, *rk), expected);
  // A wrong password is still tried with the recovery key before failing.
  EXPECT_EQ(open_account_container_bytes(b.path(), *sealed, "mala", *rk), expected);
  // With no recovery key to fall back on, the failure of the password attempt is what the caller
  // sees.
  auto wrong = open_account_container_bytes(b.path(), *sealed, "mala", std::nullopt);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().message().starts_with("descifrado: "));
}

} // namespace
} // namespace vornix
