/*
 * Checks the JSON form of SmartCrateFilter in both directions. The first test compares the written
 * text exactly and reads it back, the second reads objects, positional arrays and ready-made JSON
 * values, and the third lists input that must be refused. Together they fix a format in which some
 * fields are always written and others only when they are set, so a change to the writer has to be
 * matched in the reader.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vornix/db/crates_filter.hpp"

namespace vornix {
namespace {

// The first six fields are written even at their defaults, with null for an unset tempo bound. The
// loudness bounds, the later flags and the format list appear only when set, true or not empty.
TEST(CratesFilter, WritesTheCompactFormWithItsOmissionRules) {
  struct Case {
    std::string_view name;
    SmartCrateFilter filter;
    std::string_view json;
  };
  SmartCrateFilter full;
  full.bpm_min = 120;
  full.bpm_max = 128.5;
  full.keys = {"Am", "8B"};
  full.harmonic_match = true;
  full.semantic_tags = {"chill"};
  full.match_all_tags = true;
  // Zero is a real bound, not an absent one, so it must be written, and as 0.0.
  full.lufs_min = 0;
  full.lufs_max = -6.25;
  full.missing_replaygain = true;
  full.incomplete_metadata = true;
  full.high_skip = true;
  full.exclude_high_skip = true;
  full.format_tags = {"FLAC"};
  SmartCrateFilter odd;
  // JSON has no infinity or NaN, so both are written as null. For lufs_max the field still
  // appears, because the optional holds a value; the unset lufs_min is left out.
  odd.bpm_min = std::numeric_limits<double>::infinity();
  odd.lufs_max = std::nan("");
  odd.high_skip = true;

  const Case cases[] = {
      {"defaults", {}, R"({"bpmMin":null,"bpmMax":null,"keys":[],"harmonicMatch":false,"semanticTags":[],"matchAllTags":false})"},
      {"every field",
       full,
       R"({"bpmMin":120.0,"bpmMax":128.5,"keys":["Am","8B"],"harmonicMatch":true,"semanticTags":["chill"],)"
       R"("matchAllTags":true,"lufsMin":0.0,"lufsMax":-6.25,"missingReplaygain":true,"incompleteMetadata":true,)"
       R"("highSkip":true,"excludeHighSkip":true,"formatTags":["FLAC"]})"},
      {"non-finite numbers",
       odd,
       R"({"bpmMin":null,"bpmMax":null,"keys":[],"harmonicMatch":false,"semanticTags":[],"matchAllTags":false,)"
       R"("lufsMax":null,"highSkip":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serialize_smart_crate_filter(c.filter), c.json);
  }
  // The full filter survives a round trip. The one with non-finite numbers would not, since a null
  // bound reads back as unset.
  auto back = deserialize_smart_crate_filter_text(serialize_smart_crate_filter(full));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, full);

  json::Writer w;
  w.begin_object();
  w.key("id");
  w.string("c1");
  // Writes both the "filter" key and its value, so the caller must already be inside an open
  // object.
  serialize_smart_crate_filter_field(w, {});
  w.end_object();
  EXPECT_EQ(w.take(), R"({"id":"c1","filter":{"bpmMin":null,"bpmMax":null,"keys":[],"harmonicMatch":false,"semanticTags":[],"matchAllTags":false}})");
}

// Fields that are absent from an object keep their defaults, unknown names are ignored, and blanks
// around the text are allowed.
TEST(CratesFilter, ReadsObjectsAndArrays) {
  auto tempo = deserialize_smart_crate_filter_text(R"( {"bpmMin":120} )");
  ASSERT_TRUE(tempo) << tempo.error().to_string();
  SmartCrateFilter want;
  want.bpm_min = 120.0;
  EXPECT_EQ(*tempo, want);

  auto unknown = deserialize_smart_crate_filter_text(R"({"colour":"red"})");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, SmartCrateFilter{});

  auto nulls = deserialize_smart_crate_filter_text(R"({"bpmMin":null,"lufsMax":-9,"keys":[" Am "]})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->bpm_min);
  EXPECT_EQ(nulls->lufs_max, -9.0);
  EXPECT_EQ(nulls->keys, std::vector<std::string>{" Am "}); // kept as given

  // Array entries are read by position in the order in which the fields are written: 100 is
  // bpmMin, null is bpmMax, then keys and harmonicMatch. Positions after the fourth keep their
  // defaults.
  auto array = deserialize_smart_crate_filter_text(R"([100, null, ["8A"], true])");
  ASSERT_TRUE(array) << array.error().to_string();
  EXPECT_EQ(array->bpm_min, 100.0);
  EXPECT_FALSE(array->bpm_max);
  EXPECT_EQ(array->keys, std::vector<std::string>{"8A"});
  EXPECT_TRUE(array->harmonic_match);
  EXPECT_FALSE(array->match_all_tags);

  json::Value arg = json::Value::object({{"highSkip", true}, {"formatTags", json::Value::array({"mp3"})}});
  auto from_value = deserialize_smart_crate_filter(arg);
  ASSERT_TRUE(from_value);
  EXPECT_TRUE(from_value->high_skip);
  EXPECT_EQ(from_value->format_tags, std::vector<std::string>{"mp3"});
}

// Null is accepted for a bound but not for a list, and values are not converted between types. A
// repeated key, text after the value, an array that is too short and one with 14 entries for 13
// fields are refused too.
TEST(CratesFilter, RefusesWhatIsNotAFilter) {
  const std::string_view bad[] = {
      R"({"keys":null})",
      R"({"keys":[1]})",
      R"({"harmonicMatch":1})",
      R"({"bpmMin":"120"})",
      R"({"bpmMin":1,"bpmMin":2})",
      R"([120])",
      R"([])",
      R"([null,null,[],false,[],false,null,null,false,false,false,false,[],true])",
      R"("filter")",
      R"(null)",
      R"({} x)",
  };
  for (auto text : bad) {
    SCOPED_TRACE(text);
    auto r = deserialize_smart_crate_filter_text(text);
    EXPECT_FALSE(r);
    // The error may be read only when the result failed, so a wrongly accepted text is reported
    // once and the loop goes on.
    if (!r) {
      EXPECT_FALSE(r.error().message().empty());
    }
  }
}

} // namespace
} // namespace vornix
