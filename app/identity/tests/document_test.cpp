/*
 * Pins the text form of the identity document: the exact key order and indentation of the writer,
 * a write, read, write cycle that must give identical bytes, and a table of what the reader
 * accepts or refuses. The first two tests start from the same minimal document, so the expected
 * text also shows which fields are written when nothing optional is set. The table test builds
 * most of its inputs from the required fields plus one deviation.
 */
#include <gtest/gtest.h>

#include "vornix/identity/document.hpp"

namespace vornix {
namespace {

VornixIdentityDocument minimal() {
  VornixIdentityDocument d;
  d.id = "vornix_abc123";
  d.name = "Ana";
  d.created = "2026-01-02";
  d.public_key = "pk";
  d.private_key = "sk";
  return d;
}

TEST(IdentityDocument, MinimalDocumentWritesTwelveKeysInOrder) {
  const std::string text = serialize_identity_document(minimal());
  EXPECT_EQ(text, "{\n"
                  "  \"schema_version\": 2,\n"
                  "  \"id\": \"vornix_abc123\",\n"
                  "  \"name\": \"Ana\",\n"
                  "  \"created\": \"2026-01-02\",\n"
                  "  \"public_key\": \"pk\",\n"
                  "  \"private_key\": \"sk\",\n"
                  "  \"sync_mode\": \"local\",\n"
                  "  \"auto_sync\": false,\n"
                  "  \"auto_backup\": false,\n"
                  "  \"change_counter\": 0,\n"
                  "  \"previous_public_keys\": [],\n"
                  "  \"recovery\": {}\n"
                  "}");
}

TEST(IdentityDocument, RoundTripIsByteStable) {
  // Uses values that are hard to carry through text: a non-ASCII letter, a tab that JSON must
  // escape, and the largest 64-bit counter, which a detour through double would round up to
  // 18446744073709551616.
  auto d = minimal();
  d.sync_mode = IdentityStorageKind::SharedFolder;
  d.sync_folder = "/tmp/sync ñ";
  d.last_peer_name = "B\tC";
  d.change_counter = 18446744073709551615ull;
  d.previous_public_keys = {"old1", "old2"};
  d.recovery.recovery_key_hint = "ABCD";
  d.recovery.export_key_wrap_password = ExportKeyWrap{"s", "c"};
  const std::string text = serialize_identity_document(d);
  auto back = parse_identity_document(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, d);
  // Comparing the structs alone would miss a change in key order or spacing, so the second text is
  // compared as well.
  EXPECT_EQ(serialize_identity_document(*back), text);
}

TEST(IdentityDocument, ReadingRules) {
  // The braces are left off so that a case can append `,"key":value` before it closes the object.
  const std::string req = R"("schema_version":2,"id":"i","name":"n","created":"c","public_key":"p","private_key":"k")";
  struct Case {
    std::string_view name;
    std::string text;
    bool ok;
    // Empty means that only the failure itself is checked, not its wording.
    std::string_view error_part;
  };
  // Null is judged per field: a null sync_folder reads as unset, while a null auto_sync is an
  // error. An unknown key is skipped with all it nests, yet a repeated known key fails.
  const Case cases[] = {
      {"only required", "{" + req + "}", true, ""},
      {"other order", R"({"private_key":"k","public_key":"p","created":"c","name":"n","id":"i","schema_version":2})", true, ""},
      {"missing private_key", R"({"schema_version":2,"id":"i","name":"n","created":"c","public_key":"p"})", false,
       "missing field `private_key`"},
      {"empty private_key", R"({"schema_version":2,"id":"i","name":"n","created":"c","public_key":"p","private_key":""})", true,
       ""},
      {"null sync_folder", "{" + req + R"(,"sync_folder":null})", true, ""},
      {"LAN in capitals", "{" + req + R"(,"sync_mode":"LAN"})", false, "unknown variant `LAN`"},
      {"lan", "{" + req + R"(,"sync_mode":"lan"})", true, ""},
      {"external", "{" + req + R"(,"sync_mode":"external"})", true, ""},
      {"nested extra key", "{" + req + R"(,"extra":{"a":[1,{"b":null}]}})", true, ""},
      {"two names", "{" + req + R"(,"name":"x"})", false, "duplicate field `name`"},
      {"counter -1", "{" + req + R"(,"change_counter":-1})", false, ""},
      {"counter 1.5", "{" + req + R"(,"change_counter":1.5})", false, ""},
      {"counter max", "{" + req + R"(,"change_counter":18446744073709551615})", true, ""},
      {"string", R"("text")", false, "struct VornixIdentityDocument"},
      {"number", "5", false, ""},
      {"null bool", "{" + req + R"(,"auto_sync":null})", false, ""},
      {"wrap without ciphertext", "{" + req + R"(,"recovery":{"export_key_wrap_password":{"salt":"s"}}})", false,
       "missing field `ciphertext`"},
      {"recovery as array", "{" + req + R"(,"recovery":["h",null,["s","c"]]})", true, ""},
      {"trailing value", "{" + req + "} {}", false, ""},
      {"trailing white space", "{" + req + "}\n  \t", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_identity_document(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().to_string());
    if (!r && !c.error_part.empty()) {
      EXPECT_NE(r.error().to_string().find(c.error_part), std::string::npos) << r.error().to_string();
    }
  }
  // The values that absent fields must read as; they match what the writer gives for the minimal
  // document.
  auto only = parse_identity_document("{" + req + "}");
  ASSERT_TRUE(only);
  EXPECT_EQ(only->sync_mode, IdentityStorageKind::Local);
  EXPECT_FALSE(only->auto_sync);
  EXPECT_EQ(only->change_counter, 0u);
  EXPECT_TRUE(only->previous_public_keys.empty());
  EXPECT_EQ(only->recovery, IdentityRecoveryState{});
  auto null_folder = parse_identity_document("{" + req + R"(,"sync_folder":null})");
  ASSERT_TRUE(null_folder);
  // A null folder is left out on writing instead of being written back as null, so such text does
  // not reproduce itself.
  EXPECT_EQ(serialize_identity_document(*null_folder).find("sync_folder"), std::string::npos);
}

} // namespace
} // namespace vornix
