/*
 * Checks how a TikTok page's embedded JSON becomes an item with title, artist, duration and media
 * URLs, or a fixed Spanish error text. page_with and rehydration build the pages in memory, so the
 * tests need neither network nor disk. The large table sends each page through extract_tiktok_item
 * and compares either the error or the whole item. The tests after it check smaller functions on
 * their own: script lookup by id, unescaping a URL out of raw text, cutting text to a length and
 * following a JSON pointer.
 */
#include "vornix/pipeline/tiktok_page.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vornix {
namespace {

// id_attr goes in with its own quotes, so the caller decides between double and single ones; the
// lookup tests depend on that difference.
std::string page_with(std::string_view id_attr, std::string_view json) {
  return "<html><head><script id=" + std::string(id_attr) + " type=\"application/json\">" + std::string(json) +
         "</script></head></html>";
}
// item_json must be one complete JSON value. It lands at
// /__DEFAULT_SCOPE__/webapp.video-detail/itemInfo/itemStruct, and the four closing braces match
// the four objects opened before it.
std::string rehydration(std::string_view item_json) {
  return page_with("\"__UNIVERSAL_DATA_FOR_REHYDRATION__\"",
                   R"({"__DEFAULT_SCOPE__":{"webapp.video-detail":{"itemInfo":{"itemStruct":)" + std::string(item_json) + "}}}}");
}

TEST(TikTokPage, ItemFields) {
  // These two lengths sit on either side of the caption limit: 121 characters are cut to 120 plus
  // an ellipsis, while 120 come back unchanged.
  const std::string caption121(121, 'c');
  const std::string caption120(120, 'c');
  // The defaults are what an item without those fields must yield, so a row lists values only up
  // to the last one that differs. Field order matters, because the rows fill the struct by
  // position.
  struct Case {
    std::string_view name;
    std::string page;
    std::string error; // empty: succeeds
    std::string title = "TikTok";
    std::string artist = "TikTok";
    double duration = 0;
    std::optional<std::string> music, video, cover;
  };
  // Durations show two rules. Up to 10000 the number is seconds and loses its fraction, so 15.9
  // gives 15; above that it is milliseconds, so 10001 gives 10.001. For names, a uniqueId that is
  // present but empty still blocks the nickname, and leading @ signs are stripped.
  const Case cases[] = {
      {"full item", rehydration(R"({"desc":"  Hola  ","author":{"uniqueId":"@@ana","nickname":"Ana"},
          "video":{"duration":15.9,"playAddr":"https://v/play","cover":"https://c/1"},
          "music":{"playUrl":{"url":"https://m/1"}}})"),
       "", "Hola", "ana", 15, "https://m/1", "https://v/play", "https://c/1"},
      {"121 characters", rehydration(R"({"desc":")" + caption121 + R"(","music":{"playUrl":"https://m"}})"), "", caption120 + "…",
       "TikTok", 0, "https://m"},
      {"120 characters stay", rehydration(R"({"desc":")" + caption120 + R"(","music":{"playUrl":"https://m"}})"), "", caption120,
       "TikTok", 0, "https://m"},
      {"blank caption, only @", rehydration(R"({"desc":"   ","author":{"uniqueId":"@@"},"music":{"playUrl":"https://m"}})"), "",
       "TikTok", "TikTok", 0, "https://m"},
      {"empty uniqueId does not lead to nickname",
       rehydration(R"({"author":{"uniqueId":"","nickname":"nick"},"music":{"playUrl":"https://m"}})"), "", "TikTok", "TikTok", 0,
       "https://m"},
      {"no uniqueId: nickname", rehydration(R"({"author":{"nickname":"@nick"},"music":{"playUrl":"https://m"}})"), "", "TikTok",
       "nick", 0, "https://m"},
      {"10000 is seconds", rehydration(R"({"video":{"duration":10000},"music":{"playUrl":"https://m"}})"), "", "TikTok", "TikTok",
       10000, "https://m"},
      {"10001 is milliseconds", rehydration(R"({"video":{"duration":10001},"music":{"playUrl":"https://m"}})"), "", "TikTok",
       "TikTok", 10.001, "https://m"},
      {"negative is 0", rehydration(R"({"video":{"duration":-3},"music":{"playUrl":"https://m"}})"), "", "TikTok", "TikTok", 0,
       "https://m"},
      {"playUrlList strings", rehydration(R"({"music":{"playUrlList":["","https://m/2","https://m/3"]}})"), "", "TikTok",
       "TikTok", 0, "https://m/2"},
      {"empty url with Url gives nothing", rehydration(R"({"music":{"playUrl":{"url":"","Url":"https://m/U"}}})"),
       "TikTok: el vídeo no expuso URLs de descarga"},
      {"Url without url", rehydration(R"({"video":{"bitrateInfo":[{"Url":"https://v/b"}]}})"), "", "TikTok", "TikTok", 0,
       std::nullopt, "https://v/b"},
      {"only a cover", rehydration(R"({"video":{"cover":"https://c"}})"), "TikTok: el vídeo no expuso URLs de descarga"},
      {"no script", "<html></html>", "TikTok: JSON embebido no encontrado en la página"},
      {"script not JSON", page_with("\"SIGI_STATE\"", "{oops"), "TikTok: JSON embebido no encontrado en la página"},
      {"no item", page_with("\"SIGI_STATE\"", R"({"a":{"b":1}})"), "estructura de vídeo TikTok no encontrada"},
      {"single-quoted id", page_with("'SIGI_STATE'", R"({"x":{"itemStruct":{"music":{"playUrl":"https://m/q"}}}})"), "", "TikTok",
       "TikTok", 0, "https://m/q"},
      {"pointer to a string is passed over",
       page_with("\"__UNIVERSAL_DATA_FOR_REHYDRATION__\"",
                 R"({"__DEFAULT_SCOPE__":{"webapp.video-detail":{"itemInfo":{"itemStruct":"x"},
                     "itemStruct":{"music":{"playUrl":"https://m/third"}}}}})"),
       "", "TikTok", "TikTok", 0, "https://m/third"},
      {"ItemModule takes the smallest key",
       page_with("\"SIGI_STATE\"", R"({"ItemModule":{"b":{"desc":"B","music":{"playUrl":"https://m/b"}},
                                                     "a":{"desc":"A","music":{"playUrl":"https://m/a"}}}})"),
       "", "A", "TikTok", 0, "https://m/a"},
      {"ItemModule first not an object",
       page_with("\"SIGI_STATE\"", R"({"ItemModule":{"a":5,"b":{"music":{"playUrl":"https://m/b"}}}})"),
       "TikTok: el vídeo no expuso URLs de descarga"},
      {"itemStruct search in key order",
       page_with("\"SIGI_STATE\"", R"({"z":{"itemStruct":{"desc":"Z","music":{"playUrl":"https://m/z"}}},
                                      "k":[{"itemStruct":{"desc":"K","music":{"playUrl":"https://m/k"}}}]})"),
       "", "K", "TikTok", 0, "https://m/k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto item = extract_tiktok_item(c.page);
    if (!c.error.empty()) {
      // ASSERT leaves the test here if a value came back, so error() is not asked of a success.
      ASSERT_FALSE(item);
      EXPECT_EQ(item.error().to_string(), c.error);
      // Error rows still carry the default title and artist, which must not be compared with
      // anything.
      continue;
    }
    ASSERT_TRUE(item) << item.error().to_string();
    EXPECT_EQ(item->title, c.title);
    EXPECT_EQ(item->artist, c.artist);
    // 10.001 has no exact binary form, so the comparison allows for rounding in the last places.
    EXPECT_DOUBLE_EQ(item->duration_secs, c.duration);
    // Whole optionals are compared, so a row that names no video or cover also demands that none
    // is reported.
    EXPECT_EQ(item->music_url, c.music);
    EXPECT_EQ(item->video_url, c.video);
    EXPECT_EQ(item->cover_url, c.cover);
  }
}

TEST(TikTokPage, ScriptLookup) {
  // Both ids stand in one page with different contents, so a lookup that ignored the id would
  // return the wrong "from".
  const auto both = page_with("\"SIGI_STATE\"", R"({"from":"sigi"})") +
                    page_with("\"__UNIVERSAL_DATA_FOR_REHYDRATION__\"", R"({"from":"rehydration"})");
  // With both ids the rehydration data is the item's source, even when it comes later.
  const auto pref = page_with("\"SIGI_STATE\"", R"({"x":{"itemStruct":{"desc":"S","music":{"playUrl":"https://m/s"}}}})") +
                    rehydration(R"({"desc":"R","music":{"playUrl":"https://m/r"}})");
  EXPECT_EQ(extract_tiktok_item(pref)->title, "R");
  EXPECT_EQ(find_script_json(both, "SIGI_STATE")->find("from")->text, "sigi");
  EXPECT_EQ(find_script_json(both, "__UNIVERSAL_DATA_FOR_REHYDRATION__")->find("from")->text, "rehydration");
  // A first element that does not parse hides a later one with the same id.
  const auto twice = page_with("\"SIGI_STATE\"", "{bad") + page_with("\"SIGI_STATE\"", R"({"ok":1})");
  // The second element holds valid JSON, so a result here would mean the search had gone on past
  // the broken one.
  EXPECT_FALSE(find_script_json(twice, "SIGI_STATE"));
  // Single quotes only through the any-quote lookup.
  const auto single = page_with("'SIGI_STATE'", R"({"ok":1})");
  EXPECT_FALSE(find_script_json(single, "SIGI_STATE"));
  EXPECT_TRUE(find_script_json_any_quote(single, "SIGI_STATE"));
  EXPECT_FALSE(find_script_json(R"(<script id="SIGI_STATE">{"a":1})", "SIGI_STATE")); // never closed
}

TEST(TikTokPage, EmbeddedUrl) {
  struct Case {
    std::string_view name;
    std::string_view page;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"escaped slashes", R"(x "playAddr" :  "https:\u002F\u002Fv.test\u002Fa\u0026b" y)", "https://v.test/a\\u0026b"},
      {"quote and newline", R"("k":"a\"b\nc")", "a\"b\nc"},
      {"empty", R"("k":"")", std::nullopt},
      {"blank", R"("k":"   ")", std::nullopt},
      {"absent", R"("other":"x")", std::nullopt},
      {"first is not a string: next one", R"("k": 5, "k":"second")", "second"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The key is picked by the row's name, so renaming the "escaped slashes" row would make it
    // look up "k" and fail.
    EXPECT_EQ(unescape_embedded_url(c.page, c.name == "escaped slashes" ? "playAddr" : "k"), c.value);
  }
}

TEST(TikTokPage, Helpers) {
  // The limit counts characters, not bytes: "ñandú" takes 7 bytes in UTF-8 but has 5 characters,
  // so a limit of 5 leaves it whole.
  EXPECT_EQ(truncate_to_chars("ñandú", 3), "ñan…");
  EXPECT_EQ(truncate_to_chars("ñandú", 5), "ñandú");
  auto v = json::parse(R"({"a":[{"b~c":{"d/e":7}}]})");
  ASSERT_TRUE(v);
  // In a JSON pointer ~0 stands for ~ and ~1 for /, so the last two steps name the keys "b~c" and
  // "d/e".
  ASSERT_TRUE(json_pointer(*v, "/a/0/b~0c/d~1e"));
  EXPECT_EQ(json_pointer(*v, "/a/0/b~0c/d~1e")->integer, 7);
  // The array has one element, so index 1 is past its end. The next two pointers are malformed: an
  // index with a leading zero, and a path that does not start with a slash.
  EXPECT_FALSE(json_pointer(*v, "/a/1"));
  EXPECT_FALSE(json_pointer(*v, "/a/00"));
  EXPECT_FALSE(json_pointer(*v, "a"));
  // The empty pointer yields the root itself, not a copy, as the equal addresses show; results
  // therefore live only as long as v.
  EXPECT_EQ(json_pointer(*v, ""), &*v);
  EXPECT_FALSE(find_json_url(nullptr));
  const json::Value number(5);
  EXPECT_FALSE(find_json_url(&number));
}

} // namespace
} // namespace vornix
