/*
 * Follows ingest rules from their JSON form to their effect: reading and writing one rule, picking
 * the rule that fits a link, merging it into the choices of a request, and storing the list in
 * vornix_config.json. match_ingest_rule returns a pointer to the first fitting rule or null, and
 * apply_ingest_rule takes such a pointer, with null meaning that no rule applies. The list is read
 * as part of the whole configuration, so a single bad rule makes that file unreadable.
 */
#include "vornix/config/config.hpp"
#include "vornix/config/ingest_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

// id is copied and not moved, because the next initializer still reads it: rule("yt", ...) gets
// the name "regla yt". The members not listed stay unset, which the matching tests below rely on.
IngestRule rule(std::string id, std::string url_contains) {
  return IngestRule{.id = id, .name = "regla " + id, .url_contains = std::move(url_contains)};
}

TEST(IngestRuleRecord, ReadingRules) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view error_part; // empty: reads
  };
  // As an object a rule needs id and name, and other members may be absent; urlContains may not be
  // null. As an array it is positional and needs exactly seven entries. Values are judged while
  // they are read, so ["r",2] reports the bad value and not the short length.
  const Case cases[] = {
      {"id and name only", R"({"id":"r","name":"n"})", ""},
      {"no name", R"({"id":"r"})", "missing field `name`"},
      {"name null", R"({"id":"r","name":null})", "invalid type: null, expected a string"},
      {"urlContains null", R"({"id":"r","name":"n","urlContains":null})", "invalid type: null"},
      {"boolean as text", R"({"id":"r","name":"n","normalizeOnIngest":"true"})", "expected a boolean"},
      {"number for text", R"({"id":1,"name":"n"})", "invalid type: integer `1`, expected a string"},
      {"duplicate", R"({"id":"r","name":"n","eqPreset":"a","eqPreset":"a"})", "duplicate field `eqPreset`"},
      {"not a rule", R"("rule")", "invalid type: string \"rule\", expected struct IngestRule"},
      {"array of seven", R"(["r","n","yt",null,true,null,"bass"])", ""},
      {"array of two", R"(["r","n"])", "invalid length 2, expected struct IngestRule with 7 elements"},
      {"array of six", R"(["r","n","yt",null,true,false])", "invalid length 6, expected struct IngestRule with 7 elements"},
      {"short array with a bad value", R"(["r",2])", "invalid type: integer `2`, expected a string"},
      {"array of eight", R"(["r","n","yt",null,null,null,null,1])", "invalid length 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = json::from_text<IngestRule>(c.text);
    if (c.error_part.empty()) {
      EXPECT_TRUE(r) << r.error().to_string();
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().to_string().find(c.error_part), std::string::npos) << r.error().to_string();
    }
  }
}

TEST(IngestRuleRecord, MinimalRuleWritesAllSevenMembers) {
  auto r = json::from_text<IngestRule>(R"({"id":"r","name":"n","url_contains":"yt"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->url_contains, ""); // the snake_case form is not a key of the rule
  // Unset members are written as null and an unset urlContains as empty text, so the written
  // object always reads back.
  EXPECT_EQ(json::to_text(*r), R"({"id":"r","name":"n","urlContains":"","ingestQuality":null,)"
                               R"("normalizeOnIngest":null,"analyzeOnIngest":null,"eqPreset":null})");

  auto full = json::from_text<IngestRule>(R"(["r","n"," YT ","flac",false,true,"bass"])");
  ASSERT_TRUE(full);
  EXPECT_EQ(json::from_text<IngestRule>(json::to_text(*full)).value(), *full);
  EXPECT_EQ(full->url_contains, " YT "); // kept unchanged
}

TEST(IngestRuleMatch, FirstNonBlankRuleContainedCaseInsensitively) {
  // Order decides. A youtube.com link contains both "youtube.com" and "youtu", and the earlier
  // rule "yt" wins; youtu.be contains only the second text and reaches "any-yt". The blank rule
  // stands first because empty text is contained in every link, so without being skipped it would
  // win each time.
  const std::vector<IngestRule> rules = {rule("blank", " \t"), rule("yt", "YouTube.com"), rule("any-yt", "youtu"),
                                         rule("accent", "ÑANDÚ")};
  struct Case {
    std::string_view name;
    std::string_view url;
    std::string_view expected; // id; empty: no match
  };
  const Case cases[] = {
      {"upper-case link, surrounding blanks", "  HTTPS://WWW.YOUTUBE.COM/watch?v=1 ", "yt"},
      {"later rule when the first does not fit", "https://youtu.be/x", "any-yt"},
      {"non-ASCII letters", "https://example.org/ñandú", "accent"},
      {"nothing fits", "https://soundcloud.com/a", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const IngestRule* hit = match_ingest_rule(rules, c.url);
    if (c.expected.empty()) {
      EXPECT_EQ(hit, nullptr);
    } else {
      ASSERT_NE(hit, nullptr);
      EXPECT_EQ(hit->id, c.expected);
    }
  }
  EXPECT_EQ(match_ingest_rule({rule("blank", "")}, "https://a"), nullptr);
}

TEST(IngestRuleMatch, RuleReplacesOnlyWhatItSets) {
  // An unset quality becomes "premium" when neither the rule nor the request names one; the two
  // flags pass through unchanged.
  const IngestChoices request{.quality = std::nullopt, .normalize = true, .analyze = false};
  EXPECT_EQ(apply_ingest_rule(nullptr, request),
            (IngestRuleOutcome{.quality = "premium", .normalize = true, .analyze = false, .eq_preset = std::nullopt}));

  // normalize_on_ingest is left unset, so the request's true survives, while analyze changes from
  // false to true and the quality comes from the rule.
  IngestRule r = rule("r", "x");
  r.ingest_quality = "flac";
  r.analyze_on_ingest = true;
  r.eq_preset = "bass";
  EXPECT_EQ(apply_ingest_rule(&r, request),
            (IngestRuleOutcome{.quality = "flac", .normalize = true, .analyze = true, .eq_preset = "bass"}));

  // A false that is set differs from a member left unset: here it turns the request's true into
  // false. Testing the value instead of its presence would lose this.
  IngestRule only_normalize = rule("n", "x");
  only_normalize.normalize_on_ingest = false;
  EXPECT_EQ(apply_ingest_rule(&only_normalize, IngestChoices{.quality = "efficient", .normalize = true, .analyze = true}),
            (IngestRuleOutcome{.quality = "efficient", .normalize = false, .analyze = true, .eq_preset = std::nullopt}));
}

TEST(IngestRuleCommands, SetDropsBlankRulesKeepsOrderAndSaves) {
  testing::TempHome home;
  testing::TempDir data;
  EXPECT_TRUE(get_ingest_rules_cmd(data.path()).empty());

  // U+3000, the ideographic space, counts as blank too. Of the four rules two remain, and "b"
  // before "a" shows that they are not sorted.
  auto saved = set_ingest_rules_cmd(data.path(), {rule("b", "bandcamp"), rule("blank", "  "), rule("ideographic", "\u3000"),
                                                  rule("a", "youtube")});
  ASSERT_TRUE(saved) << saved.error().to_string();
  const auto stored = get_ingest_rules_cmd(data.path());
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].id, "b");
  EXPECT_EQ(stored[1].id, "a");
  EXPECT_NE(testing::read_file(data / "vornix_config.json").find("\"urlContains\": \"bandcamp\""), std::string::npos);
}

TEST(IngestRuleCommands, BadRuleInFileMakesTheWholeConfigurationUnreadable) {
  testing::TempHome home;
  testing::TempDir data;
  // The second rule lacks its name, which is enough to refuse the file although music_root and the
  // first rule are fine. Below, a null list is refused as well, while an empty one is accepted.
  testing::write_file(data / "vornix_config.json",
                      R"({"music_root": "/m", "ingest_rules": [{"id": "a", "name": "n", "urlContains": "x"}, {"id": "b"}]})");
  EXPECT_FALSE(read_config_file(data / "vornix_config.json"));
  testing::write_file(data / "vornix_config.json", R"({"music_root": "/m", "ingest_rules": null})");
  EXPECT_FALSE(read_config_file(data / "vornix_config.json"));
  testing::write_file(data / "vornix_config.json", R"({"music_root": "/m", "ingest_rules": []})");
  EXPECT_TRUE(read_config_file(data / "vornix_config.json"));
}

} // namespace
} // namespace vornix
