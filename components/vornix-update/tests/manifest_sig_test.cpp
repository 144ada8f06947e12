/*
 * Checks the text that stands for a manifest when it is signed, and the Ed25519 signature made
 * over it. build_manifest_signing_text puts the main fields in one line separated by bars and
 * folds the patches and the download fields into SHA-256 digests. sign_manifest stores its
 * signature in manifest_sig, and verify_manifest_signature decodes the key, then the signature,
 * and then tests it against the manifest's current fields. The tables change one thing at a time,
 * so each row shows whether that change counts for the signature and which error comes out.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "vornix/base/ids.hpp"
#include "vornix/update/manifest_sig.hpp"

using namespace vornix;
using namespace vornix::update;

namespace {

// The spaces around the address and the capitals in the hash are there to be normalised: the
// signing text must show the address trimmed and the hash in lower case. The download fields that
// go into the last digest stay unset.
UpdateManifest sample() {
  UpdateManifest m;
  m.version = "0.1.85";
  m.channel = "beta";
  m.critical = true;
  m.size_mb = 94.4;
  m.release_date = "2026-09-26";
  m.download_url = " https://example.invalid/vornix.msi ";
  m.sha256 = "ABCDEF0123";
  return m;
}

// Turns success into \"ok\" so that one string comparison covers both the outcome and the exact
// message.
std::string err(const Status& s) { return s ? "ok" : s.error().to_string(); }

} // namespace

// The digest of the download fields when none is given.
const std::string kNoDownloadFields =
    "|" + sha256_hex(R"({"download_urls":null,"sha256_by_locale":null,"differential_url":null,"differential_size_mb":null,)"
                     R"("base_version":null,"native_install":null,"simulate_download":null,"updater_json_url":null,)"
                     R"("updater_pubkey":null,"signature":null})");

TEST(ManifestSigningText, FieldsAndForms) {
  // The size takes four decimals, so 94.4 becomes 94.4000. The gap before the last digest is the
  // place of the patches, which are absent here; kNoDownloadFields brings its own leading bar.
  EXPECT_EQ(build_manifest_signing_text(sample()),
            "vornix-manifest-v2|0.1.85|beta|true|94.4000|2026-09-26|https://example.invalid/vornix.msi|abcdef0123|" +
                kNoDownloadFields);
  UpdateManifest m = sample();
  m.size_mb = 11.24;
  m.download_url.reset();
  m.sha256.reset();
  m.version = " 0.1.85 ";
  // Missing values keep their separators: after the date come an empty address, an empty hash and
  // an empty patch digest, so a value cannot slide into its neighbour's place.
  EXPECT_EQ(build_manifest_signing_text(m), "vornix-manifest-v2|0.1.85|beta|true|11.2400|2026-09-26|||" + kNoDownloadFields);
  // An empty patch list gives the same text as no list at all, unlike an empty download_urls map,
  // which breaks the signature in the table below.
  m.patches = std::vector<UpdatePatchArtifact>{};
  EXPECT_EQ(build_manifest_signing_text(m), "vornix-manifest-v2|0.1.85|beta|true|11.2400|2026-09-26|||" + kNoDownloadFields);
  m.patches = std::vector<UpdatePatchArtifact>{{"0.1.84", "b", 3, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                                               {"0.1.83", "a", 3, std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
  auto sorted = *m.patches;
  // The patches are digested in order of from_version: given 0.1.84 then 0.1.83, the expected
  // digest is that of the list with 0.1.83 first.
  std::swap(sorted[0], sorted[1]);
  EXPECT_EQ(build_manifest_signing_text(m), "vornix-manifest-v2|0.1.85|beta|true|11.2400|2026-09-26|||" +
                                                sha256_hex(write_patch_list_json(sorted)) + kNoDownloadFields);
  // The download fields in their fixed order, trimmed, hashes in lower case, maps by key.
  m.patches.reset();
  // From here each download field gets a value. Inside the digest an unset field is written as
  // null and not left out, so setting, clearing or moving a value changes the text. The map gives
  // en before es although es is listed first.
  m.download_urls = std::map<std::string, std::string>{{"es", " https://u/es "}, {"en", "https://u/en"}};
  m.sha256_by_locale = std::map<std::string, std::string>{{"es", "ABC"}};
  m.differential_url = "https://u/d";
  m.differential_size_mb = 2.5;
  m.base_version = "0.1.84";
  m.native_install = true;
  m.simulate_download = false;
  m.updater_json_url = "https://u/updater.json";
  m.updater_pubkey = " AB ";
  m.signature = "sig";
  EXPECT_EQ(build_manifest_signing_text(m),
            "vornix-manifest-v2|0.1.85|beta|true|11.2400|2026-09-26||||" +
                sha256_hex(R"({"download_urls":{"en":"https://u/en","es":"https://u/es"},"sha256_by_locale":{"es":"abc"},)"
                           R"("differential_url":"https://u/d","differential_size_mb":2.5,"base_version":"0.1.84",)"
                           R"("native_install":true,"simulate_download":false,"updater_json_url":"https://u/updater.json",)"
                           R"("updater_pubkey":"AB","signature":"sig"})"));
  EXPECT_EQ(kManifestDomainTag.size(), 18u);
}

TEST(ManifestSignature, VerifiesWhatWasSignedAndNamesEachFailure) {
  // A fresh key pair for each run; the expectations depend on how signing and verifying fit
  // together, not on a stored signature.
  const Seed seed = *generate_seed();
  const std::string key = hex_lower(*derive_public_key(seed));
  UpdateManifest m = sample();
  // Two patches share version 0.1.83 so that the table can tell reordering by version, which
  // sorting evens out, from swapping equals, which it does not.
  m.patches = std::vector<UpdatePatchArtifact>{{"0.1.84", "b", 3, "x", std::nullopt, std::nullopt, std::nullopt},
                                               {"0.1.83", "a", 3, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                                               {"0.1.83", "c", 3, std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
  ASSERT_TRUE(sign_manifest(m, seed));
  // An Ed25519 signature has 64 bytes; base64 turns them into 22 groups of four characters, 88 in
  // all, the last two being padding.
  ASSERT_EQ(m.manifest_sig->size(), 88u);
  EXPECT_EQ(err(verify_manifest_signature(m, key)), "ok");
  // The copy already carries a signature. Getting the same one again shows that manifest_sig is
  // not part of the signed text and that signing is deterministic.
  UpdateManifest again = m;
  ASSERT_TRUE(sign_manifest(again, seed));
  EXPECT_EQ(again.manifest_sig, m.manifest_sig);

  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; whatever a row needs
    // it takes from the manifest it is given.
    void (*change)(UpdateManifest&);
    std::string expected;
  };
  const std::string bad_sig = "firma ed25519 del manifest no válida: Verification equation was not satisfied";
  // The base64 rows rest on the layout of 88 characters: cutting to 86 drops the padding, and
  // character 85 carries only two bits of the last byte, so B or C there sets bits that must be
  // zero. Lengths of 63 and 65 bytes decode well and fail later, on size. For the sizes, 94.40001
  // still prints as 94.4000 and verifies, while 94.4001 changes the text. Swapping the two 0.1.83
  // patches fails because sorting keeps equal versions in their given order.
  const Case cases[] = {
      {"spaces around", [](UpdateManifest& x) { x.manifest_sig = " \n" + *x.manifest_sig + "\n "; }, "ok"},
      {"blank", [](UpdateManifest& x) { x.manifest_sig = "   "; }, "manifest remoto sin manifest_sig — rechazado"},
      {"absent", [](UpdateManifest& x) { x.manifest_sig.reset(); }, "manifest remoto sin manifest_sig — rechazado"},
      {"no padding", [](UpdateManifest& x) { x.manifest_sig = x.manifest_sig->substr(0, 86); }, "manifest_sig base64 inválido: "},
      {"leftover bits", [](UpdateManifest& x) { (*x.manifest_sig)[85] = (*x.manifest_sig)[85] == 'B' ? 'C' : 'B'; },
       "manifest_sig base64 inválido: "},
      {"63 bytes", [](UpdateManifest& x) { x.manifest_sig = base64_encode(std::string(63, 'a')); }, "longitud firma ed25519"},
      {"65 bytes", [](UpdateManifest& x) { x.manifest_sig = base64_encode(std::string(65, 'a')); }, "longitud firma ed25519"},
      {"sha256 upper case", [](UpdateManifest& x) { x.sha256 = "abcdef0123"; }, "ok"},
      {"version with spaces", [](UpdateManifest& x) { x.version = " 0.1.85\t"; }, "ok"},
      {"notes and changelog, shown and never followed",
       [](UpdateManifest& x) {
         // Notes and changelog are outside the signing text, so filling them leaves the signature
         // valid.
         x.notes = {"n"};
         x.changelog = UpdateChangelog{{"f"}, {}, {}};
       },
       "ok"},
      {"download urls by locale",
       [](UpdateManifest& x) {
         // The digest held null for this field when the manifest was signed; a map with one entry
         // gives another digest.
         x.download_urls = std::map<std::string, std::string>{{"en", "u"}};
       },
       bad_sig},
      {"empty download urls", [](UpdateManifest& x) { x.download_urls = std::map<std::string, std::string>{}; }, bad_sig},
      {"hashes by locale",
       [](UpdateManifest& x) {
         x.sha256_by_locale = std::map<std::string, std::string>{{"en", "aa"}};
       },
       bad_sig},
      {"differential url", [](UpdateManifest& x) { x.differential_url = "https://evil.invalid/d"; }, bad_sig},
      {"differential size", [](UpdateManifest& x) { x.differential_size_mb = 1; }, bad_sig},
      {"base version", [](UpdateManifest& x) { x.base_version = "0.1.1"; }, bad_sig},
      {"native install", [](UpdateManifest& x) { x.native_install = true; }, bad_sig},
      {"simulated download", [](UpdateManifest& x) { x.simulate_download = true; }, bad_sig},
      {"updater json url", [](UpdateManifest& x) { x.updater_json_url = "https://evil.invalid/u.json"; }, bad_sig},
      {"updater key", [](UpdateManifest& x) { x.updater_pubkey = std::string(64, 'c'); }, bad_sig},
      {"installer signature", [](UpdateManifest& x) { x.signature = "other"; }, bad_sig},
      {"patches reordered by version",
       [](UpdateManifest& x) { std::rotate(x.patches->begin(), x.patches->begin() + 1, x.patches->end()); }, "ok"},
      {"equal versions swapped", [](UpdateManifest& x) { std::swap((*x.patches)[1], (*x.patches)[2]); }, bad_sig},
      {"size below four decimals", [](UpdateManifest& x) { x.size_mb = 94.40001; }, "ok"},
      {"size visible at four decimals", [](UpdateManifest& x) { x.size_mb = 94.4001; }, bad_sig},
      {"download url", [](UpdateManifest& x) { x.download_url = "https://evil.invalid/x.msi"; }, bad_sig},
      {"critical", [](UpdateManifest& x) { x.critical = false; }, bad_sig},
      {"channel", [](UpdateManifest& x) { x.channel = "stable"; }, bad_sig},
      {"patch field", [](UpdateManifest& x) { (*x.patches)[0].target = "vornix"; }, bad_sig},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row changes its own copy of the signed manifest, so changes do not add up from row to
    // row.
    UpdateManifest x = m;
    c.change(x);
    const std::string got = err(verify_manifest_signature(x, key));
    // An expected text ending in a colon and a space is only a prefix, because the decoder's own
    // detail follows it; other rows must match in full.
    if (c.expected.ends_with(": ")) EXPECT_TRUE(got.starts_with(c.expected)) << got;
    else EXPECT_EQ(got, c.expected);
  }
  // Another key's signature does not verify.
  const std::string other = hex_lower(*derive_public_key(*generate_seed()));
  EXPECT_EQ(err(verify_manifest_signature(m, other)), bad_sig);
}

TEST(ManifestSignature, KeyDecodingComesFirst) {
  UpdateManifest m = sample(); // unsigned: the key's error still shows first
  // A y whose x² has no square root: the first such small value.
  std::string not_a_point;
  for (int y = 2; y < 64 && not_a_point.empty(); ++y) {
    // A point is encoded with the low byte of y first, so a small y fills the first two digits and
    // leaves the rest zero: y = 18 gives 12 followed by 62 zeros. The text is well-formed hex of
    // the right length, so a refusal can only concern the point itself.
    std::string hex(64, '0');
    hex[0] = "0123456789abcdef"[y >> 4];
    hex[1] = "0123456789abcdef"[y & 15];
    if (!parse_manifest_verifying_key(hex)) not_a_point = hex;
  }
  // The rows below need a real example; without this check a search that found nothing would pass
  // on an empty key.
  ASSERT_FALSE(not_a_point.empty());
  struct Case {
    std::string key;
    std::string expected;
  };
  // The rows follow the key through its checks: an even number of digits, valid digits, 32 bytes,
  // then a point on the curve. With a key that passes them all, the error changes to the missing
  // signature of the manifest.
  const Case cases[] = {
      {std::string(63, 'a'), "clave pública manifest inválida: hex impar"},
      {std::string(62, 'a') + "zz", "clave pública manifest inválida: hex inválido"},
      {std::string(62, 'a'), "longitud clave pública"},
      {"", "longitud clave pública"},
      {not_a_point, "VerifyingKey manifest: Cannot decompress Edwards point"},
      {std::string(kReleaseVerificationKeyHex), "manifest remoto sin manifest_sig — rechazado"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(err(verify_manifest_signature(m, c.key)), c.expected);
  }
  // Without a key argument the built-in one is used; reaching the signature error shows that it
  // decodes.
  EXPECT_EQ(err(verify_manifest_signature(m)), "manifest remoto sin manifest_sig — rechazado");
}

TEST(ManifestSignature, HexDecoding) {
  // White space around the digits is dropped and both letter cases are read; white space between
  // digits is an error, as the list below shows.
  EXPECT_EQ(*decode_hex(" \nAbCd\t"), (std::vector<std::uint8_t>{0xab, 0xcd}));
  EXPECT_EQ(decode_hex("abc").error().to_string(), "hex impar");
  // Each text has an even number of bytes, so it passes the parity check and fails on its digits.
  // The last is a single letter of two bytes, and the first begins with a sign that common number
  // parsers would accept.
  for (const char* bad : {"+1ab", "a b0", "gg00", "\xC3\xB1"})
    EXPECT_EQ(decode_hex(bad).error().to_string(), "hex inválido") << bad;
}
