/*
 * Pins down how the theme, UI, wallpaper history and home layout records are read from JSON and
 * written back. Rule tables give `check_reads` one text per row with the error expected, or an
 * empty error where the text should read; the other tests compare values and written text. Unknown
 * keys are skipped, while wrong types, out-of-range numbers and repeated keys fail. The last two
 * tests cover the home layout as a command argument, stricter than the stored form, and its
 * conversion by `to_home_layout`.
 */
#include "vornix/config/ui_config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "read_cases.hpp"

namespace vornix {
namespace {

using json::from_text;
using json::to_text;

using testing::check_reads;
using testing::read_error;

TEST(UiConfigTheme, EmptyObjectReadsEmptyAndWritesSixNulls) {
  auto theme = from_text<VornixThemeConfig>("{}");
  ASSERT_TRUE(theme) << theme.error().to_string();
  EXPECT_EQ(*theme, VornixThemeConfig{});
  // Empty members are written as null rather than left out. Comparing the whole text also fixes
  // the member order, which is the order the array form fills.
  EXPECT_EQ(to_text(*theme, json::Style::Pretty),
            "{\n  \"accent_color\": null,\n  \"mode\": null,\n  \"glass_intensity\": null,\n  \"font_family\": null,\n"
            "  \"grid_density\": null,\n  \"wallpaper_path\": null\n}");
}

TEST(UiConfigTheme, ReadingRules) {
  // 50.0 fails although it is whole, because a number written with a fraction part counts as
  // floating point. A repeated key fails even when both values agree. An empty array reads since
  // no theme member is required, while seven values are one more than the six members.
  check_reads<VornixThemeConfig>({
      {"glass 255", R"({"glass_intensity": 255})", ""},
      {"glass 256", R"({"glass_intensity": 256})", "invalid value: integer `256`, expected u8"},
      {"glass negative", R"({"glass_intensity": -1})", "invalid value: integer `-1`"},
      {"glass whole fraction", R"({"glass_intensity": 50.0})", "invalid type: floating point"},
      {"glass fraction", R"({"glass_intensity": 50.5})", "invalid type: floating point"},
      {"glass as text", R"({"glass_intensity": "50"})", "invalid type: string \"50\""},
      {"null member is empty", R"({"mode": null})", ""},
      {"duplicate equal values", R"({"mode": "dark", "mode": "dark"})", "duplicate field `mode`"},
      {"not an object", "42", "invalid type: integer `42`, expected struct VornixThemeConfig"},
      {"null section", "null", "invalid type: null, expected struct VornixThemeConfig"},
      {"empty array", "[]", ""},
      {"too long an array", R"([null, null, null, null, null, null, null])", "invalid length 7"},
      {"mode as number", R"({"mode": 1})", "invalid type: integer `1`, expected a string"},
  });
}

TEST(UiConfigTheme, KeysMatchExactlyAndArrayFormFillsInOrder) {
  // "Mode" and "accentColor" count as unknown keys and are skipped without an error, so a
  // misspelled key shows up only as an empty member.
  auto theme = from_text<VornixThemeConfig>(R"({"Mode": "dark", "accentColor": "#fff", "font_family": "Inter"})");
  ASSERT_TRUE(theme);
  EXPECT_FALSE(theme->mode);
  EXPECT_FALSE(theme->accent_color);
  EXPECT_EQ(theme->font_family, "Inter");

  auto arr = from_text<VornixThemeConfig>(R"(["#123456", "light", 40])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->accent_color, "#123456");
  EXPECT_EQ(arr->mode, "light");
  EXPECT_EQ(arr->glass_intensity, 40);
  EXPECT_FALSE(arr->wallpaper_path);
}

TEST(UiConfigUi, ReadingRules) {
  // Inside a layout item `id` is required and `visible` may be absent, but an explicit null for
  // `visible` fails: the default stands in for an absent member, not for null. One bad element
  // fails the whole read instead of being dropped from the list.
  check_reads<VornixUiConfig>({
      {"empty", "{}", ""},
      {"volume string", R"({"volume": "0.5"})", "invalid type: string \"0.5\", expected f32"},
      {"home layout item only id", R"({"home_layout": [{"id": "recent"}]})", ""},
      {"home layout item only visible", R"({"home_layout": [{"visible": true}]})", "missing field `id`"},
      {"home layout visible as text", R"({"home_layout": [{"id": "a", "visible": "yes"}]})", "expected a boolean"},
      {"home layout visible null", R"({"home_layout": [{"id": "a", "visible": null}]})", "invalid type: null"},
      {"home layout element empty array", R"({"home_layout": [[]]})",
       "invalid length 0, expected struct HomeLayoutItemConfig with 2 elements"},
      {"home layout element number", R"({"home_layout": [3]})", "expected struct HomeLayoutItemConfig"},
      {"home layout element too long", R"({"home_layout": [["a", true, 1]]})", "invalid length 3"},
      {"home layout not a list", R"({"home_layout": {}})", "invalid type: map, expected a sequence"},
      {"second bad element fails all", R"({"home_layout": [{"id": "a"}, {"id": 2}]})", "expected a string"},
      {"ui null", "null", "invalid type: null, expected struct VornixUiConfig"},
      {"unknown nested member skipped", R"({"future": {"x": [1, {"y": null}]}})", ""},
  });
}

TEST(UiConfigUi, ListsAndVolumeRoundTrip) {
  // Mixes the object and array forms of an item in one list. `homeLayout` carries a readable list,
  // so matching it to `home_layout` by mistake would change the result.
  auto ui = from_text<VornixUiConfig>(
      R"({"home_layout": [{"id": "recent"}, ["stats"], {"id": "pins", "visible": false}], "volume": 1,
          "oxe_output_device_id": "", "homeLayout": [{"id": "x"}], "newer_key": true})");
  ASSERT_TRUE(ui) << ui.error().to_string();
  ASSERT_TRUE(ui->home_layout);
  EXPECT_EQ(*ui->home_layout, (std::vector<HomeLayoutItemConfig>{{"recent", true}, {"stats", true}, {"pins", false}}));
  EXPECT_EQ(ui->volume, 1.0f);
  EXPECT_EQ(ui->oxe_output_device_id, ""); // present and empty, not absent
  EXPECT_FALSE(ui->wallpaper_history);

  // The two unknown keys are gone from the output: reading and then writing keeps only known
  // members. The volume given as the integer 1 comes back as 1.0.
  EXPECT_EQ(to_text(*ui, json::Style::Pretty),
            "{\n"
            "  \"home_layout\": [\n"
            "    {\n      \"id\": \"recent\",\n      \"visible\": true\n    },\n"
            "    {\n      \"id\": \"stats\",\n      \"visible\": true\n    },\n"
            "    {\n      \"id\": \"pins\",\n      \"visible\": false\n    }\n"
            "  ],\n"
            "  \"show_stats_on_home\": null,\n"
            "  \"home_page\": null,\n"
            "  \"language\": null,\n"
            "  \"volume\": 1.0,\n"
            "  \"wallpaper_history\": null,\n"
            "  \"oxe_output_device_id\": \"\",\n"
            "  \"queue_action_remember\": null,\n"
            "  \"queue_default_action\": null\n"
            "}");
}

TEST(UiConfigUi, NoListAndEmptyListStayApart) {
  // An absent key and an explicit null both give no list and are both written as null, so the
  // difference between them is not kept.
  for (std::string_view text : {"{}", R"({"home_layout": null})"}) {
    SCOPED_TRACE(text);
    auto ui = from_text<VornixUiConfig>(text);
    ASSERT_TRUE(ui);
    EXPECT_FALSE(ui->home_layout);
    EXPECT_NE(to_text(*ui).find("\"home_layout\":null"), std::string::npos);
  }
  auto empty = from_text<VornixUiConfig>(R"({"home_layout": [], "wallpaper_history": []})");
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->home_layout);
  EXPECT_TRUE(empty->home_layout->empty());
  const auto text = to_text(*empty);
  EXPECT_NE(text.find("\"home_layout\":[]"), std::string::npos);
  EXPECT_NE(text.find("\"wallpaper_history\":[]"), std::string::npos);
}

TEST(UiConfigUi, VolumeIsWrittenAsShortestFloatAndNonFiniteAsNull) {
  VornixUiConfig ui;
  // 0.7f widened to double is about 0.69999999, so the writer has to format it as a float to get
  // 0.7. The comma in the searched text ends the number, so further digits would not match.
  ui.volume = 0.7f;
  EXPECT_NE(to_text(ui).find("\"volume\":0.7,"), std::string::npos);
  // JSON has no NaN, so null keeps the text valid.
  ui.volume = std::numeric_limits<float>::quiet_NaN();
  EXPECT_NE(to_text(ui).find("\"volume\":null,"), std::string::npos);
  auto fraction = from_text<VornixUiConfig>(R"({"volume": 0.1})");
  ASSERT_TRUE(fraction);
  EXPECT_EQ(fraction->volume, 0.1f);
}

TEST(UiConfigWallpaper, EntryReadingRules) {
  // With both `id` and `path` absent the error names `id`, the first in member order. Width takes
  // up to 4294967295, the largest 32-bit unsigned value. `palette` and `media_type` may be left
  // out, yet null for either fails. Four array values are too few because `added_at`, the seventh,
  // is required.
  check_reads<WallpaperHistoryEntry>({
      {"complete", R"({"id":"a","path":"p","width":1,"height":2,"palette":["#000"],"media_type":"gif","added_at":"t"})", ""},
      {"no added_at", R"({"id":"a","path":"p","width":1,"height":2})", "missing field `added_at`"},
      {"first missing in order", R"({"width":1,"height":2,"added_at":"t"})", "missing field `id`"},
      {"width max", R"({"id":"a","path":"p","width":4294967295,"height":2,"added_at":"t"})", ""},
      {"width over", R"({"id":"a","path":"p","width":4294967296,"height":2,"added_at":"t"})", "invalid value"},
      {"width negative", R"({"id":"a","path":"p","width":-1,"height":2,"added_at":"t"})", "invalid value"},
      {"width fraction", R"({"id":"a","path":"p","width":1920.5,"height":2,"added_at":"t"})", "invalid type"},
      {"palette null", R"({"id":"a","path":"p","width":1,"height":2,"palette":null,"added_at":"t"})", "invalid type: null"},
      {"media type null", R"({"id":"a","path":"p","width":1,"height":2,"media_type":null,"added_at":"t"})", "invalid type: null"},
      {"array of seven", R"(["a","p",1,2,[],"video","t"])", ""},
      {"short array", R"(["a","p",1,2])", "invalid length 4, expected struct WallpaperHistoryEntry with 7 elements"},
      {"not an entry", "true", "invalid type: boolean `true`, expected struct WallpaperHistoryEntry"},
  });
}

TEST(UiConfigWallpaper, DefaultsAndAllSevenKeysWritten) {
  auto entry = from_text<WallpaperHistoryEntry>(R"({"id":"a","path":"p","width":1,"height":2,"added_at":"t","visible":true})");
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->palette.empty());
  EXPECT_EQ(entry->media_type, "image");
  EXPECT_EQ(to_text(*entry),
            R"({"id":"a","path":"p","width":1,"height":2,"palette":[],"media_type":"image","added_at":"t"})");
}

TEST(UiConfigHomeLayoutDto, ReadFromCommandArgument) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view error; // whole message; empty: reads
  };
  // Unlike the stored item, the argument must give `visible`: {"id":"a"} fails here but reads as
  // HomeLayoutItemConfig. Values are read before an array is found too long, so [1, true, null]
  // reports the type of the 1, not length 3.
  const Case cases[] = {
      {"object", R"({"id":"a","visible":false,"extra":1})", ""},
      {"array of two", R"(["a", true])", ""},
      {"missing visible", R"({"id":"a"})", "missing field `visible`"},
      {"missing id", R"({"visible":true})", "missing field `id`"},
      {"visible as text", R"({"id":"a","visible":"true"})", "invalid type: string \"true\", expected a boolean"},
      {"duplicate id", R"({"id":"a","id":"b","visible":true})", "duplicate field `id`"},
      {"empty array", "[]", "invalid length 0, expected struct HomeLayoutItemDto with 2 elements"},
      {"one value", R"(["a"])", "invalid length 1, expected struct HomeLayoutItemDto with 2 elements"},
      {"three values", R"(["a", true, null])", "invalid length 3, expected fewer elements in array"},
      {"wrong first value in long array", R"([1, true, null])", "invalid type: integer `1`, expected a string"},
      {"number", "5", "invalid type: integer `5`, expected struct HomeLayoutItemDto"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsing is kept apart from reading, so a syntax error in a case stops the test here and
    // cannot pass for the read error under test.
    auto value = json::parse(c.text);
    ASSERT_TRUE(value);
    auto r = json::read<HomeLayoutItemDto>(*value);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().to_string();
    } else {
      ASSERT_FALSE(r);
      // Compares just the start of the message, as far as the expected text goes, so anything
      // after it is accepted.
      EXPECT_EQ(r.error().to_string().substr(0, c.error.size()), c.error);
    }
  }
}

TEST(UiConfigHomeLayoutDto, ListArgumentBecomesStoredLayoutInOrder) {
  // Two levels are checked: `none` tells whether the read succeeded, `*none` whether a list was
  // given. Null succeeds without a list.
  auto none = json::from_text<std::optional<std::vector<HomeLayoutItemDto>>>("null");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_NE(read_error<std::optional<std::vector<HomeLayoutItemDto>>>(R"("x")").find("expected a sequence"),
            std::string::npos);

  auto list = json::from_text<std::vector<HomeLayoutItemDto>>(R"([{"id":"b","visible":false}, ["a", true]])");
  ASSERT_TRUE(list);
  EXPECT_EQ(to_home_layout(*list), (std::vector<HomeLayoutItemConfig>{{"b", false}, {"a", true}}));
}

} // namespace
} // namespace vornix
