/*
 * Checks the profile and party sections of the configuration and the Argon2 code behind the party
 * password. A plain password can be read, but normalize_party_password turns it into a hash and
 * the writer puts null in its place. hash_party_password produces a PHC text that carries its own
 * parameters and salt, and verify_party_password takes them from that text, so hashes made with
 * other costs still verify. The last test covers the helpers beneath, which separate a wrong
 * secret from a text that cannot be used.
 */
#include "vornix/config/profile_party.hpp"

#include <argon2.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "vornix/base/ids.hpp"
#include "vornix/config/argon2.hpp"
#include "vornix/config/config.hpp"

namespace vornix {
namespace {

using json::from_text;
using json::to_text;

TEST(ProfilePartySections, ReadRules) {
  struct Case {
    std::string_view name;
    std::string_view party; // the "party" value
    std::string_view error; // empty: the read succeeds
    // Holds for cases that give no fourth value; it is compared only when the read succeeds.
    bool lan_enabled = true;
  };
  // The positional form may stop early, and missing entries take their defaults. null is allowed
  // for the two texts but not for lan_enabled. Keys are case-sensitive: "Password_Hash" is skipped
  // as unknown, so its number causes no type error, and "lanEnabled": false leaves lan_enabled
  // true.
  const std::vector<Case> cases = {
      {"absent members", "{}", "", true},
      {"array form, shorter", "[]", "", true},
      {"array form, lan off", "[null, null, false]", "", false},
      {"lan null", R"({"lan_enabled": null})", "expected a boolean"},
      {"lan as text", R"({"lan_enabled": "false"})", "expected a boolean"},
      {"section null", "null", "struct VornixPartyConfig"},
      {"section text", "\"x\"", "struct VornixPartyConfig"},
      {"duplicate", R"({"password_hash": "a", "password_hash": "a"})", "duplicate field `password_hash`"},
      {"key case differs", R"({"Password_Hash": 5, "lanEnabled": false})", "", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = from_text<VornixPartyConfig>(c.party);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->lan_enabled, c.lan_enabled);
      EXPECT_FALSE(r->password_hash);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
    }
  }
  auto profile = from_text<VornixProfileConfig>("[\"Ana\"]");
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->name, "Ana");
  auto bad = from_text<VornixProfileConfig>(R"({"name": 3})");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(from_text<VornixProfileConfig>("null"));
}

TEST(ProfilePartySections, WritersNeverStoreAPlainPassword) {
  EXPECT_EQ(to_text(VornixProfileConfig{}), R"({"name":null,"avatar_path":null,"status":null})");
  EXPECT_EQ(to_text(VornixPartyConfig{}), R"({"password":null,"password_hash":null,"lan_enabled":true})");
  // Both forms are set on purpose: the hash is written, and the plain text is replaced by null
  // with its key still present.
  const VornixPartyConfig both{.password = "plain", .password_hash = "$argon2id$x", .lan_enabled = false};
  EXPECT_EQ(to_text(both), R"({"password":null,"password_hash":"$argon2id$x","lan_enabled":false})");
}

TEST(PartyPassword, HashUsesTheFixedParametersAndFreshSalts) {
  auto a = hash_party_password("clave");
  auto b = hash_party_password("clave");
  ASSERT_TRUE(a && b);
  // The prefix fixes version 19, 19456 KiB of memory, two passes and one lane. A change of cost
  // shows up here, while stored hashes keep their own numbers.
  EXPECT_TRUE(a->starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << *a;
  // Fresh salts make two hashes of one password differ, so a password can be checked only by
  // verifying and not by comparing texts.
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(verify_party_password(*a, "clave"));
  EXPECT_TRUE(verify_party_password(*b, "clave"));
  // Verification does not trim: the trailing blank makes this a different password.
  EXPECT_FALSE(verify_party_password(*a, "clave "));
  EXPECT_FALSE(verify_party_password("not a phc string", "clave"));
  EXPECT_FALSE(verify_party_password("", ""));
}

TEST(PartyPassword, StoredHashesWithOtherParametersStillVerify) {
  // Another memory cost, pass count, lane count and an 8-byte salt.
  const std::array<std::uint8_t, 8> salt{1, 2, 3, 4, 5, 6, 7, 8};
  // The library takes passes, then memory in KiB, then lanes: 3, 4096 and 2, with a 24-byte hash.
  // The length it returns includes room for the terminating NUL.
  std::string encoded(argon2_encodedlen(3, 4096, 2, salt.size(), 24, Argon2_id), '\0');
  ASSERT_EQ(argon2id_hash_encoded(3, 4096, 2, "pw", 2, salt.data(), salt.size(), 24, encoded.data(), encoded.size()), ARGON2_OK);
  // Cuts the buffer at the NUL; the padding would otherwise remain part of the std::string and of
  // the text to be verified.
  encoded.resize(encoded.find('\0'));
  EXPECT_TRUE(verify_party_password(encoded, "pw"));
  EXPECT_FALSE(verify_party_password(encoded, "pW"));
}

TEST(PartyPassword, LoadNormalisationRules) {
  const std::string stored = *hash_party_password("kept");
  struct Case {
    std::string_view name;
    VornixPartyConfig party;
    std::optional<std::string> verifies; // a password the resulting hash accepts; nothing: no hash
  };
  // An existing hash is kept and the plain text beside it discarded. Without a hash the plain text
  // is trimmed before hashing, so "  abc\t" is later matched by "abc", and text that is blank
  // after trimming gives no hash.
  const std::vector<Case> cases = {
      {"hash wins over plain text", {.password = "other", .password_hash = stored}, "kept"},
      {"plain text is hashed trimmed", {.password = "  abc\t"}, "abc"},
      {"blank plain text stores nothing", {.password = "   "}, std::nullopt},
      {"nothing to do", {}, std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    VornixConfig config;
    config.party = c.party;
    normalize_party_password(config);
    EXPECT_FALSE(config.party.password);
    // Stops the test on a mismatch, so the hash dereferenced below is known to be present.
    ASSERT_EQ(config.party.password_hash.has_value(), c.verifies.has_value());
    if (c.verifies) {
      EXPECT_TRUE(verify_party_password(*config.party.password_hash, *c.verifies));
    }
    EXPECT_EQ(party_password_configured(config.party), c.verifies.has_value());
  }
  // A hash made only of blanks counts as no password.
  EXPECT_FALSE(party_password_configured({.password_hash = "  "}));
}

} // namespace
} // namespace vornix

namespace vornix {
namespace {

// The one Argon2 every stored secret goes through: PHC texts of any Argon2 kind verify under their own parameters,
// anything else is refused with the caller's text, and the raw output is the PHC text's own hash.
TEST(Argon2Helper, VerifiesWhatEachTextNamesAndRefusesTheRest) {
  const std::array<std::uint8_t, 8> salt{8, 7, 6, 5, 4, 3, 2, 1};
  // Builds a PHC text of the requested kind with one pass and 64 KiB, which keeps the test quick.
  // EXPECT_EQ is used because the ASSERT macros return without a value, which a lambda returning a
  // string does not allow.
  const auto phc_of = [&](argon2_type type) {
    std::string encoded(argon2_encodedlen(1, 64, 1, salt.size(), 16, type), '\0');
    EXPECT_EQ(argon2_hash(1, 64, 1, "pw", 2, salt.data(), salt.size(), nullptr, 16, encoded.data(), encoded.size(), type,
                          ARGON2_VERSION_13),
              ARGON2_OK);
    encoded.resize(encoded.find('\0'));
    return encoded;
  };
  struct Case {
    std::string name, phc, secret;
    // Three outcomes: true for a match, false for a usable text with the wrong secret, and nothing
    // when the text is not a usable Argon2 PHC text, which arrives as an error.
    std::optional<bool> match; // nothing: refused
  };
  const std::string id = phc_of(Argon2_id);
  const Case cases[] = {
      {"argon2id", id, "pw", true},
      {"argon2i", phc_of(Argon2_i), "pw", true},
      {"argon2d", phc_of(Argon2_d), "pw", true},
      {"wrong secret", id, "pW", false},
      {"not PHC", "$scrypt$x", "pw", std::nullopt},
      {"empty", "", "", std::nullopt},
      {"damaged PHC", "$argon2id$v=19$m=64,t=1,p=1$!!$!!", "pw", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = argon2_phc_verify(c.phc, c.secret, "hash no válido");
    ASSERT_EQ(r.has_value(), c.match.has_value()) << (r ? "" : r.error().to_string());
    if (r) EXPECT_EQ(*r, *c.match);
    else EXPECT_EQ(r.error().message(), "hash no válido");
  }
  auto fresh = argon2id_phc_hash("clave");
  ASSERT_TRUE(fresh);
  // The raw form under the fresh text's salt gives the text's own hash.
  const std::string body = fresh->substr(fresh->rfind('$', fresh->rfind('$') - 1) + 1);
  // The last two fields of a PHC text are salt and hash, so body holds "salt$hash" and is split at
  // its only '$'.
  const std::string salt_text = body.substr(0, body.find('$'));
  const std::string hash_text = body.substr(body.find('$') + 1);
  // PHC texts carry base64 without padding, which is added back before decoding: a 16-byte salt is
  // 22 characters and gets two '='. Text that does not decode gives an empty vector, which the
  // size check on the salt catches.
  const auto unpadded = [](std::string text) {
    while (text.size() % 4 != 0) text += '=';
    return base64_decode(text).value_or(std::vector<std::uint8_t>{});
  };
  const auto fresh_salt = unpadded(salt_text);
  const auto expected = unpadded(hash_text);
  ASSERT_EQ(fresh_salt.size(), 16u);
  const std::string_view secret = "clave";
  const std::span<const std::uint8_t> secret_bytes(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size());
  std::array<std::uint8_t, kArgon2OutputBytes> raw{};
  // Equal output under the same salt shows that the raw form and the PHC form share their
  // parameters; changing the cost of just one would break this.
  ASSERT_TRUE(argon2id_raw(secret_bytes, fresh_salt, raw));
  EXPECT_EQ(std::vector<std::uint8_t>(raw.begin(), raw.end()), expected);
  EXPECT_FALSE(argon2id_raw(secret_bytes, std::span(fresh_salt).first(7), raw)); // salts under 8 bytes
}

} // namespace
} // namespace vornix
