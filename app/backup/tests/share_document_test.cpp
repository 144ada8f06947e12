/*
 * Builds one sample share document and checks how it is written, signed over, hashed and read
 * back. The tests change a copy of the sample, turn it into text, pass that text to the parser,
 * and compare either the signing text or the start of the error. The compatibility hash ties these
 * steps together: it is computed from the filter, so a test that changes the filter must compute
 * it again or the parser refuses the document for its hash. The last two tests cover the
 * listening-context payload and the file digest, which do not use the sample.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "vornix/backup/share_document.hpp"
#include "vornix/base/ids.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

// Sets only the tempo range and the keys. The remaining members keep their defaults, which lets
// the tests see which defaults are written out and which may be missing on reading.
SmartCrateFilter tempo_filter() {
  SmartCrateFilter f;
  f.bpm_min = 120.0;
  f.bpm_max = 128.0;
  f.keys = {"8A", "9A"};
  return f;
}

// The crate name holds a slash and quotes so that escaping is exercised. The hash is taken from
// doc.crate.filter, so the crate has to be filled in before that line.
VornixShareDocument sample_document() {
  VornixShareDocument doc;
  doc.version = "1.0";
  doc.exported_at = "2026-03-09T14:07:31.123+00:00";
  doc.crate = {.name = "Noche / \"lenta\"", .filter = tempo_filter()};
  doc.metadata = {.author_id = "vornix_abc123", .author_name = "Ana", .signature = "c2ln", .public_key = "cHVi"};
  doc.compatibility_hash = compute_compatibility_hash(doc.crate.filter);
  doc.audio_witnesses = {{.title = "Uno", .artist = "Dos", .size_bytes = 1234, .sha256 = std::string(64, 'a')}};
  return doc;
}

TEST(ShareDocument, CompatibilityHashIsTheDigestOfTheCanonicalFilterText) {
  // The digest depends on this exact text: member order, no spaces, and whole numbers written as
  // 120.0. Empty semantic tags and false flags are written, while the empty format tags leave no
  // trace. Changing any of this changes the hash of existing filters.
  const std::string canonical = R"({"bpmMin":120.0,"bpmMax":128.0,"keys":["8A","9A"],"harmonicMatch":false,)"
                                R"("semanticTags":[],"matchAllTags":false})";
  EXPECT_EQ(compute_compatibility_hash(tempo_filter()), sha256_hex(canonical));
}

TEST(ShareDocument, DocumentTextIsPrettyAndSigningTextCompactWithoutSignature) {
  const auto doc = sample_document();
  const std::string text = share_document_to_json(doc);
  // Pins two-space indentation, the member order, an escaped quote beside an unescaped slash, and
  // the decimal in 120.0.
  const std::string expected_start = "{\n  \"version\": \"1.0\",\n  \"exported_at\": \"2026-03-09T14:07:31.123+00:00\",\n"
                                     "  \"crate\": {\n    \"name\": \"Noche / \\\"lenta\\\"\",\n    \"filter\": {\n"
                                     "      \"bpmMin\": 120.0,\n";
  EXPECT_EQ(text.substr(0, expected_start.size()), expected_start);
  // An empty array stays on one line even in the indented form.
  EXPECT_NE(text.find("\"semanticTags\": [],"), std::string::npos);
  EXPECT_NE(text.find("\"author_name\": \"Ana\",\n    \"signature\": \"c2ln\",\n    \"public_key\": \"cHVi\"\n  }"),
            std::string::npos);
  // The text ends at the closing brace. The null-witnesses case further down counts back from the
  // end and relies on this.
  EXPECT_NE(text.back(), '\n');

  const std::string signing = share_signing_text(doc);
  EXPECT_EQ(signing.find('\n'), std::string::npos);
  // Searches the whole signing text, so the member has to be gone entirely, not merely null or
  // empty.
  EXPECT_EQ(signing.find("signature"), std::string::npos);
  EXPECT_NE(signing.find(R"("metadata":{"author_id":"vornix_abc123","author_name":"Ana","public_key":"cHVi"})"),
            std::string::npos);
  EXPECT_NE(signing.find(R"("audio_witnesses":[{"title":"Uno","artist":"Dos","size_bytes":1234,)"), std::string::npos);
  // The signing text is the same before and after a signature is attached, so a signer and a later
  // reader work over equal bytes.
  auto unsigned_doc = doc;
  unsigned_doc.metadata.signature.reset();
  EXPECT_EQ(share_signing_text(unsigned_doc), signing);
}

TEST(ShareDocument, ReadingRoundTripsAndIgnoresOrderSpacingAndUnknownMembers) {
  const auto doc = sample_document();
  auto read = parse_share_document(share_document_to_json(doc));
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(share_signing_text(*read), share_signing_text(doc));
  // Compared separately because the signing text leaves the signature out, so the comparison above
  // cannot notice its loss.
  EXPECT_EQ(read->metadata.signature, doc.metadata.signature);

  // The same members reordered, spaced, with strangers and without the defaulting filter members.
  const std::string shuffled =
      "  {\"extra\": [1, {\"x\": null}], \"compatibility_hash\": \"" + doc.compatibility_hash +
      "\", \"metadata\": {\"public_key\": \"cHVi\", \"author_name\": \"Ana\", \"author_id\": "
      "\"vornix_abc123\", \"z\": 1}, \"audio_witnesses\": [{\"sha256\": \"" +
      std::string(64, 'a') +
      "\", \"size_bytes\": 1234, \"artist\": \"Dos\", \"title\": \"Uno\"}], \"crate\": {\"filter\": "
      "{\"keys\": [\"8A\", \"9A\"], \"bpmMax\": 128, \"bpmMin\": 120}, \"name\": \"Noche / \\\"lenta\\\"\"},"
      " \"exported_at\": \"2026-03-09T14:07:31.123+00:00\", \"version\": \"1.0\"}\n";
  // The hash still matches although the filter text differs: 120 is read as 120.0, and the three
  // missing members get the defaults that the canonical text spells out. There is no signature
  // here, and reading does not require one.
  auto again = parse_share_document(shuffled);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(share_signing_text(*again), share_signing_text(doc));
}

TEST(ShareDocument, OptionalMembersFollowTheirPresenceRules) {
  auto doc = sample_document();
  // Three kinds of emptiness behave differently: an empty witness list is dropped, whereas an
  // empty listening context and an empty author name are kept as empty strings. None of them
  // touches the filter, so the hash stays valid.
  doc.audio_witnesses.clear();
  doc.listening_context = "";
  doc.metadata.author_name = "";
  const std::string text = share_document_to_json(doc);
  EXPECT_EQ(text.find("audio_witnesses"), std::string::npos);
  EXPECT_NE(text.find("\"listening_context\": \"\""), std::string::npos);
  EXPECT_NE(share_signing_text(doc).find(R"("author_name":"")"), std::string::npos);

  auto read = parse_share_document(text);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->listening_context, std::optional<std::string>(""));
  EXPECT_TRUE(read->audio_witnesses.empty());

  std::string with_null = text;
  // 23 is the length of the replaced text: 19 for the quoted name, 2 for the colon and space, 2
  // for the empty string.
  with_null.replace(with_null.find("\"listening_context\": \"\""), 23, "\"listening_context\": null");
  auto nulled = parse_share_document(with_null);
  ASSERT_TRUE(nulled);
  // Null reads as absent, not as an empty string, and so disappears when the document is written
  // again.
  EXPECT_FALSE(nulled->listening_context);
  EXPECT_EQ(share_signing_text(*nulled).find("listening_context"), std::string::npos);
}

TEST(ShareDocument, RefusalsComeInOrderWithTheirTexts) {
  const auto base = sample_document();
  // The text is a function so that it is built inside the loop, under the trace that names the
  // case. The lambdas capture base and with by reference, and both outlive the loop.
  struct Case {
    const char* what;
    std::function<std::string()> text;
    std::string expected_prefix;
  };
  // Edits a copy of the base and serializes it without refreshing the hash. A change to the filter
  // therefore yields a mismatch unless the change sets the hash itself. An empty change gives the
  // plain sample text.
  auto with = [&](auto change) {
    auto d = base;
    change(d);
    return share_document_to_json(d);
  };
  const std::vector<Case> cases = {
      {"version 1", [&] { return with([](auto& d) { d.version = "1"; }); }, "Version no soportada: 1"},
      {"version 1.00", [&] { return with([](auto& d) { d.version = "1.00"; }); }, "Version no soportada: 1.00"},
      {"version with space", [&] { return with([](auto& d) { d.version = "1.0 "; }); }, "Version no soportada: 1.0 "},
      {"version before empty filter",
       [&] {
         // This document has an unsupported version, an empty filter and a stale hash. The version
         // message must win, which fixes it as the first of the three checks.
         return with([](auto& d) {
           d.version = "2.0";
           d.crate.filter = {};
         });
       },
       "Version no soportada: 2.0"},
      {"only harmonic and match-all",
       [&] {
         // The two flags only modify other criteria, so they do not count as a filter. The hash is
         // computed again to make the missing criteria the sole reason for refusal.
         return with([](auto& d) {
           d.crate.filter = {};
           d.crate.filter.harmonic_match = true;
           d.crate.filter.match_all_tags = true;
           d.compatibility_hash = compute_compatibility_hash(d.crate.filter);
         });
       },
       "El crate no tiene filtros"},
      {"upper-case hash",
       [&] {
         // The hash is compared exactly, letter case included. The cast to unsigned char is needed
         // because toupper is undefined for negative values other than EOF.
         return with([](auto& d) {
           for (char& c : d.compatibility_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         });
       },
       "Hash de compatibilidad invalido"},
      {"hash with spaces", [&] { return with([](auto& d) { d.compatibility_hash = " " + d.compatibility_hash; }); },
       "Hash de compatibilidad invalido"},
      {"filter edited after hashing", [&] { return with([](auto& d) { d.crate.filter.bpm_max = 130.0; }); },
       "Hash de compatibilidad invalido"},
      {"byte-order mark", [&] { return "\xEF\xBB\xBF" + share_document_to_json(base); }, "JSON invalido: "},
      {"empty", [] { return std::string(); }, "JSON invalido: "},
      {"null witnesses",
       [&] {
         // The witnesses are cleared first so that the member is not there twice. The text ends in
         // a newline and a brace, so size minus 2 lands right after the last member. Unlike a null
         // listening context, null witnesses are refused.
         auto t = with([](auto& d) { d.audio_witnesses.clear(); });
         return t.insert(t.size() - 2, ",\n  \"audio_witnesses\": null");
       },
       "JSON invalido: "},
      {"missing author_id",
       [&] {
         // 11 is the length of the quoted name. The renamed member is ignored as unknown, so the
         // error is about the missing one.
         auto t = share_document_to_json(base);
         return t.replace(t.find("\"author_id\""), 11, "\"author_ix\"");
       },
       "JSON invalido: missing field `author_id`"},
      {"repeated version", [&] { return "{\"version\":\"1.0\"," + share_document_to_json(base).substr(1); },
       "JSON invalido: duplicate field `version`"},
      {"text size", [&] { return with([](auto&) {}).replace(share_document_to_json(base).find("1234"), 4, "\"1234\""); },
       "JSON invalido: "},
      {"negative size", [&] { return with([](auto&) {}).replace(share_document_to_json(base).find("1234"), 4, "-1"); },
       "JSON invalido: "},
      {"fractional size", [&] { return with([](auto&) {}).replace(share_document_to_json(base).find("1234"), 4, "1.5"); },
       "JSON invalido: "},
      {"trailing text", [&] { return share_document_to_json(base) + " x"; }, "JSON invalido: "},
  };
  // Only the start of the message is compared, since many JSON cases leave the parser's detail
  // open. The assertion ends the test at the first text that is wrongly accepted.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = parse_share_document(c.text());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string().substr(0, c.expected_prefix.size()), c.expected_prefix) << r.error().to_string();
  }
  // A filter of format tags alone selects something.
  auto formats = base;
  formats.crate.filter = {};
  formats.crate.filter.format_tags = {"flac"};
  formats.compatibility_hash = compute_compatibility_hash(formats.crate.filter);
  EXPECT_TRUE(parse_share_document(share_document_to_json(formats)));
}

TEST(ShareDocument, SigningTextChangesWithEverySignedMember) {
  const auto base = sample_document();
  const std::string signing = share_signing_text(base);
  std::vector<std::function<void(VornixShareDocument&)>> edits = {
      [](auto& d) { d.crate.name += "!"; },
      [](auto& d) { d.exported_at = "2026-03-09T14:07:32+00:00"; },
      [](auto& d) { d.metadata.author_name = "Bea"; },
      [](auto& d) { d.audio_witnesses[0].size_bytes += 1; },
      [](auto& d) { d.listening_context = "x"; },
  };
  // Each edit starts from a fresh copy, so a change that fails to reach the signing text cannot
  // hide behind an earlier one.
  for (std::size_t i = 0; i < edits.size(); ++i) {
    SCOPED_TRACE(i);
    auto d = base;
    edits[i](d);
    EXPECT_NE(share_signing_text(d), signing);
  }
}

TEST(ShareDocument, ListeningContextPayloadIsStrict) {
  ListeningContextPayload p{
      .entries = {{.title = "A", .artist = "B", .affinity = 2.0, .skip_penalty = 0.5, .completion_weight = 1.0}}};
  const std::string text = listening_context_to_json(p);
  EXPECT_EQ(text, R"({"entries":[{"title":"A","artist":"B","affinity":2.0,"skip_penalty":0.5,"completion_weight":1.0}]})");
  // Reading is looser than writing in two ways: whole numbers serve as decimals, and the unknown
  // member is skipped.
  auto back = parse_listening_context(
      R"({"entries":[{"title":"A","artist":"B","affinity":2,"skip_penalty":0.5,"completion_weight":1,"x":3}]})");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->entries[0].affinity, 2.0);
  // In order: a missing weight, a repeated member, a number as title, an array in place of the
  // object, and no entries member.
  for (const char* bad :
       {R"({"entries":[{"title":"A","artist":"B","affinity":2,"skip_penalty":0.5}]})", R"({"entries":[],"entries":[]})",
        R"({"entries":[{"title":1,"artist":"B","affinity":2,"skip_penalty":0.5,"completion_weight":1}]})", R"([[]])", "{}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_listening_context(bad));
  }
}

TEST(ShareDocument, FileDigestStreamsWholeFilesAndReportsTheSystemError) {
  testing::TempDir dir;
  testing::write_file(dir / "empty", "");
  EXPECT_EQ(*file_sha256_hex(dir / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // With 64 KiB pieces this makes three full ones and a rest of 3,392 bytes. The odd byte at
  // 100,000 falls in the second piece, so pieces hashed out of order would change the digest.
  std::string big(200'000, 'x');
  big[100'000] = 'y'; // across the 64 KiB pieces
  testing::write_file(dir / "big", big);
  EXPECT_EQ(*file_sha256_hex(dir / "big"), sha256_hex(big));
  auto missing = file_sha256_hex(dir / "missing");
  ASSERT_FALSE(missing);
  // The message is the system's own text for a missing file, with no path or prefix.
  EXPECT_EQ(missing.error().to_string(), "No such file or directory");
}

} // namespace
} // namespace vornix
