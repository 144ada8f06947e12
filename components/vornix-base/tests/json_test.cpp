/*
 * Checks the JSON layer from text to record and back. Each record describes its members in a
 * table, and the reader, the writer and the cap checks follow it: parse gives a value tree that
 * keeps repeated keys, from_text turns text into a record and names the place of an error, and
 * to_text writes it again. The writer tests compare long and ill-formed texts with known results.
 * The last part covers caps, which act in two ways: reading trims lists to their caps, while
 * over_cap looks at a parsed tree and reports the first excess.
 */
#include "vornix/base/json.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>

namespace vornix {

// The default values are also what the reader leaves when a key is absent, so mode stays dark and
// volume stays 0.8.
struct Sample {
  std::string id;
  std::string mode = "dark";
  std::uint8_t level = 3;
  float volume = 0.8f;
  std::optional<std::string> note;
  std::vector<std::string> tags;
};

// Puts records inside a list, to show errors and round trips one level down.
struct Outer {
  std::string name;
  std::vector<Sample> items;
};

template <>
struct json::Record<Sample> {
  static constexpr std::string_view name = "Sample";
  // The order here is the order of keys in written text and of items in the array form. Only id is
  // required, and note is left out of the text when it holds nothing.
  static constexpr auto fields = std::tuple{
      json::required("id", &Sample::id),   json::member("mode", &Sample::mode),
      json::member("level", &Sample::level), json::member("volume", &Sample::volume),
      json::member("note", &Sample::note, json::kOmitEmpty), json::member("tags", &Sample::tags)};
};

template <>
struct json::Record<Outer> {
  static constexpr std::string_view name = "Outer";
  static constexpr auto fields = std::tuple{json::member("name", &Outer::name), json::member("items", &Outer::items)};
};

TEST(JsonRecord, ReadsDefaultsOptionalsAndSkipsUnknownKeys) {
  // 255 is the top of a std::uint8_t and is kept; the unknown key's value is skipped whole, nested
  // object included. A null is fine for note, which is optional.
  auto s = json::from_text<Sample>(R"({"id":"a","unknown":[1,{"x":2}],"note":null,"level":255})");
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  EXPECT_EQ(s->id, "a");
  EXPECT_EQ(s->mode, "dark");
  EXPECT_EQ(s->level, 255);
  EXPECT_FLOAT_EQ(s->volume, 0.8f);
  EXPECT_FALSE(s->note.has_value());
}

TEST(JsonRecord, ReaderErrorsNameTheRecordKeyAndPosition) {
  struct Case {
    std::string_view name, text, error;
  };
  // The column counts from 1 and is that of the last character of the offending part. In the
  // duplicate case the second id key fills columns 11 to 14, so the error says 14; a missing field
  // is reported at the closing brace of its own record, 33 in the nested case.
  const Case cases[] = {
      {"not an object", R"("x")", R"(invalid type: string "x", expected struct Sample at line 1 column 3)"},
      {"missing required", R"({"mode":"light"})", "missing field `id` at line 1 column 16"},
      {"duplicate even if equal", R"({"id":"a","id":"a"})", "duplicate field `id` at line 1 column 14"},
      {"wrong leaf type", R"({"id":"a","mode":1})", "invalid type: integer `1`, expected a string at line 1 column 18"},
      {"null for a defaulted member", R"({"id":"a","mode":null})", "invalid type: null, expected a string at line 1 column 21"},
      {"integer out of range", R"({"id":"a","level":256})", "invalid value: integer `256`, expected u8 at line 1 column 21"},
      {"negative into unsigned", R"({"id":"a","level":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 20"},
      {"float into integer", R"({"id":"a","level":1.5})", "invalid type: floating point `1.5`, expected u8 at line 1 column 21"},
      {"case-sensitive keys", R"({"ID":"a"})", "missing field `id` at line 1 column 10"},
      {"nested record", R"({"items":[{"id":"a"},{"mode":"x"}]})",
       "missing field `id` at line 1 column 33"},
      {"array too short", R"([])", "invalid length 0, expected struct Sample with 6 elements at line 1 column 2"},
      {"array too long", R"(["a","b",1,1.0,null,[],7])", "invalid length 7, expected fewer elements in array at line 1 column 25"},
      {"second line", "{\n  \"id\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the nested case needs Outer. Success gives ok, which matches no expected error, so a
    // text wrongly accepted fails the comparison.
    Result<std::string> got = [&]() -> Result<std::string> {
      if (c.name == "nested record") {
        auto r = json::from_text<Outer>(c.text);
        if (r) return "ok";
        return r.error().to_string();
      }
      auto r = json::from_text<Sample>(c.text);
      if (r) return "ok";
      return r.error().to_string();
    }();
    EXPECT_EQ(*got, c.error);
  }
}

TEST(JsonRecord, ArrayFormFillsInMemberOrder) {
  // Three items for six members: the rest keep their defaults, which works because id, the
  // required one, comes first.
  auto s = json::from_text<Sample>(R"(["b","light",7])");
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  EXPECT_EQ(s->id, "b");
  EXPECT_EQ(s->mode, "light");
  EXPECT_EQ(s->level, 7);
  EXPECT_FLOAT_EQ(s->volume, 0.8f);
}

TEST(JsonRecord, WritesCompactAndPrettyAndRoundTrips) {
  Sample s{.id = "x", .mode = "light", .level = 2, .volume = 0.1f, .note = std::nullopt, .tags = {"a", "b\"c"}};
  // volume is written from its float value as 0.1, not as the longer digits of that float widened
  // to double, and the empty note leaves no key.
  EXPECT_EQ(json::to_text(s), R"({"id":"x","mode":"light","level":2,"volume":0.1,"tags":["a","b\"c"]})");
  Outer o{.name = "n", .items = {}};
  EXPECT_EQ(json::to_text(o, json::Style::Pretty), "{\n  \"name\": \"n\",\n  \"items\": []\n}");
  o.items.push_back(s);
  auto back = json::from_text<Outer>(json::to_text(o, json::Style::Pretty));
  ASSERT_TRUE(back.has_value());
  // The records have no equality operator, so their compact texts are compared.
  EXPECT_EQ(json::to_text(*back), json::to_text(o));
}

TEST(JsonWriter, TextThatIsNotUtf8IsWrittenReplacedSoTheOutputAlwaysParses) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string written;
  };
  // A cut sequence such as E2 82 becomes one U+FFFD, not one for each byte. The explicit length of
  // 12 on the escapes row has to follow its bytes when they change.
  const Case cases[] = {
      {"latin-1 file name", "/m/caf\xe9 \xff.flac", "\"/m/caf\xEF\xBF\xBD \xEF\xBF\xBD.flac\""},
      {"cut sequence", "a\xe2\x82", "\"a\xEF\xBF\xBD\""},
      {"valid text kept", "caf\xC3\xA9 \"x\"", "\"caf\xC3\xA9 \\\"x\\\"\""},
      {"escapes at both ends", std::string("\"a\\\n\x01\x1f\b\f\r\tz\"", 12), "\"\\\"a\\\\\\n\\u0001\\u001f\\b\\f\\r\\tz\\\"\""},
      {"bad byte after escapes", "\"\n\xC3", "\"\\\"\\n\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Writer w;
    w.string(c.text);
    EXPECT_EQ(w.take(), c.written);
    Sample s{.id = c.text};
    const std::string text = json::to_text(s);
    auto back = json::from_text<Sample>(text);
    ASSERT_TRUE(back) << text;
    // Keys take their own call, so the same bytes are tried there and the result has to parse.
    json::Writer key;
    key.begin_object();
    key.key(c.text);
    key.null();
    key.end_object();
    EXPECT_TRUE(json::parse(key.take())) << "keys too";
  }
}

// Every ASCII byte and multi-byte characters, in a long text: what is written reads back as the same text.
TEST(JsonWriter, LongTextsReadBackAsWritten) {
  std::string text;
  for (int round = 0; round < 200; ++round) {
    // NUL is left out. A round is 127 ASCII bytes plus characters of 2, 3 and 4 bytes, 136 in all,
    // so the text has 27200 bytes.
    for (int c = 1; c < 128; ++c) text.push_back(static_cast<char>(c));
    text += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5";
  }
  json::Writer w;
  w.begin_array();
  w.string(text);
  w.string("");
  w.end_array();
  const std::string written = w.take();
  auto back = json::parse(written);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->items.size(), 2u);
  EXPECT_EQ(back->items[0].text, text);
  EXPECT_EQ(back->items[1].text, "");
  EXPECT_EQ(written, "[" + json::quote(text) + ",\"\"]");
  // A bad byte anywhere in a long text is shown replaced; a quote anywhere is escaped.
  for (std::size_t at = 0; at <= 20; ++at) {
    SCOPED_TRACE(at);
    std::string bad(20, 'x');
    bad.insert(at, "\xFF");
    EXPECT_EQ(json::quote(bad), "\"" + std::string(at, 'x') + "\xEF\xBF\xBD" + std::string(20 - at, 'x') + "\"");
    std::string quoted(20, 'x');
    quoted.insert(at, "\"");
    EXPECT_EQ(json::quote(quoted), "\"" + std::string(at, 'x') + "\\\"" + std::string(20 - at, 'x') + "\"");
  }
}

// Long runs of plain bytes go in whole; one byte that needs care at any place of a long text, on either side of
// where a run is checked in blocks, is written as a byte-by-byte writer writes it.
TEST(JsonWriter, OneByteOfCareAnywhereInALongTextIsWrittenAsAlone) {
  const auto by_hand = [](std::string_view s) {
    std::string out = "\"";
    for (const char ch : s) {
      const auto c = static_cast<unsigned char>(ch);
      if (c == '"') out += "\\\"";
      else if (c == '\\') out += "\\\\";
      else if (c == '\n') out += "\\n";
      else if (c < 0x20) out += fmt::format("\\u{:04x}", c);
      else out.push_back(ch);
    }
    return out + "\"";
  };
  struct Case {
    std::string_view name;
    std::string inserted;
    std::string written; // empty: as by_hand writes it
  };
  const Case cases[] = {
      {"quote", "\"", ""},
      {"backslash", "\\", ""},
      {"newline", "\n", ""},
      {"control byte", "\x01", ""},
      {"unit separator", "\x1f", ""},
      {"delete is plain", "\x7f", ""},
      {"space", " ", ""},
      {"tilde", "~", ""},
      {"two-byte letter", "\xC3\xA9", ""},
      {"bad byte", "\xFF", "\xEF\xBF\xBD"},
  };
  // Letters, digits, a colon and commas only, at least 100 bytes, so nothing in it needs an escape
  // and the inserted text is the one exception.
  std::string plain = "cp:";
  for (int n = 0; plain.size() < 100; ++n) plain += std::to_string(1000003 * n % 4294967) + ",";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t at = 0; at <= plain.size(); ++at) {
      SCOPED_TRACE(at);
      std::string text = plain;
      text.insert(at, c.inserted);
      // by_hand adds quotes to both pieces, so the closing one of the first and the opening one of
      // the second are cut off. With at = 3 the first piece is a quote and cp:, 4 bytes, which is
      // at + 1 because nothing there was escaped.
      const std::string expected = c.written.empty() ? by_hand(text)
                                                     : by_hand(plain.substr(0, at)).substr(0, at + 1) + c.written +
                                                           by_hand(plain.substr(at)).substr(1);
      ASSERT_EQ(json::quote(text), expected);
    }
  }
}

TEST(JsonFloat, ShortestRoundTripText) {
  struct Case {
    double value;
    bool single;
    std::string_view text;
  };
  // The shortest digits that read back as the same number, with .0 kept on whole values so that
  // they stay floating point, and an exponent for the very small and very large.
  const Case cases[] = {
      {0.1, true, "0.1"},       {200.0, true, "200.0"},    {0.8, true, "0.8"},        {-1.5, true, "-1.5"},
      {0.1, false, "0.1"},      {1e-7, false, "1e-7"},     {1e21, false, "1e21"},     {123456.0, false, "123456.0"},
      {0.0001, false, "0.0001"}, {1.5e300, false, "1.5e300"}, {0.0, false, "0.0"},      {-0.25, false, "-0.25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.single ? json::format_f32(static_cast<float>(c.value)) : json::format_f64(c.value), c.text);
  }
  // JSON has no text for NaN or infinity, so both become null.
  EXPECT_EQ(json::format_f64(std::nan("")), "null");
  EXPECT_EQ(json::format_f32(INFINITY), "null");
}

TEST(JsonParse, SyntaxErrorsAreErrorsNotExceptions) {
  // One text for each of several breaks: no value, an open object, a missing value, a trailing
  // comma, text after the end and a short escape.
  for (std::string_view bad : {"", "{", "{\"a\":}", "[1,]", "{} x", "\"\\u12\""}) {
    SCOPED_TRACE(bad);
    auto v = json::parse(bad);
    ASSERT_FALSE(v.has_value());
    EXPECT_NE(v.error().to_string().find("line"), std::string::npos);
  }
}

TEST(JsonParse, KeepsDuplicateMembersInOrderForTheRecordReader) {
  auto v = json::parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->members.size(), 3u);
  // find gives the last of the repeated members, though all three are kept and written back.
  EXPECT_EQ(v->find("a")->integer, 3);
  EXPECT_EQ(json::to_text(*v), R"({"a":1,"b":2,"a":3})");
}

// Every object at every depth keeps the last member of a repeated key, where that member stood among
// the kept ones; arrays and scalars are left as they are. A large object (100,000 keys, most repeated
// once) goes the same way.
TEST(JsonParse, KeepLastMembersAtEveryLevel) {
  struct Case {
    std::string_view name;
    std::string in;
    std::string out;
  };
  std::string big_in = "{", big_out = "{";
  // Keys repeat after 60,000: k0 to k39999 occur twice and k40000 to k59999 once. The last
  // occurrences are therefore i = 40,000 to 99,999, which is what big_out is built from.
  for (int i = 0; i < 100'000; ++i) big_in += "\"k" + std::to_string(i % 60'000) + "\":" + std::to_string(i) + ",";
  for (int i = 40'000; i < 100'000; ++i) big_out += "\"k" + std::to_string(i % 60'000) + "\":" + std::to_string(i) + ",";
  big_in.back() = '}';
  big_out.back() = '}';
  const Case cases[] = {
      {"flat", R"({"a":1,"b":2,"a":3})", R"({"b":2,"a":3})"},
      {"nested object", R"({"o":{"x":1,"x":{"y":1,"y":2}},"o2":[{"z":1,"z":2},3,{"z":{"q":0,"q":9}}]})",
       R"({"o":{"x":{"y":2}},"o2":[{"z":2},3,{"z":{"q":9}}]})"},
      {"a repeated parent drops its own repeats too", R"({"p":{"a":1,"a":2},"p":{"b":1,"b":2}})", R"({"p":{"b":2}})"},
      {"arrays keep every item", R"([{"a":1,"a":2},{"a":1,"a":2},[1,1]])", R"([{"a":2},{"a":2},[1,1]])"},
      {"scalars", R"("x")", R"("x")"},
      {"large", big_in, big_out},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = json::parse(c.in);
    ASSERT_TRUE(v.has_value()) << v.error().to_string();
    // Works in place on the parsed tree; parsing alone keeps the repeats.
    json::keep_last_members(*v);
    EXPECT_EQ(json::to_text(*v), c.out);
  }
}

} // namespace vornix

namespace vornix {

// Deep nesting is refused by the reader itself, with a position; it used to overflow the stack of
// whatever walked the tree next, so any file could crash every start.
TEST(JsonParse, NestingIsCappedWithAClearError) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // Brackets without any item, such as [[[]]] for depth 3, are valid JSON, so only the depth can
  // make them fail.
  auto nested = [](std::size_t depth, char open, char close) { return std::string(depth, open) + std::string(depth, close); };
  std::string objects;
  for (std::size_t i = 0; i < json::kMaxNestingDepth + 1; ++i) objects += "{\"a\":";
  objects += "1" + std::string(json::kMaxNestingDepth + 1, '}');
  // The 400000 brackets are never closed, yet the error is the depth one: the reader stops at the
  // limit before it can reach the end of the text.
  const Case cases[] = {
      {"at the limit", nested(json::kMaxNestingDepth, '[', ']'), true},
      {"one past the limit", nested(json::kMaxNestingDepth + 1, '[', ']'), false},
      {"objects past the limit", objects, false},
      {"400000 open brackets", std::string(400000, '['), false},
      {"deep inside a record", "{\"id\":\"a\",\"tags\":" + nested(200000, '[', ']') + "}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = json::parse(c.text);
    EXPECT_EQ(v.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(v.error().to_string().starts_with("recursion limit exceeded at line 1 column ")) << v.error().to_string();
    }
  }
  auto record = json::from_text<Sample>("{\"id\":\"a\",\"tags\":" + std::string(400000, '[') + "}");
  ASSERT_FALSE(record);
  EXPECT_NE(record.error().to_string().find("recursion limit exceeded"), std::string::npos);
}

// A value the writer cannot give back (it would be saved as null, and the file reset at the next
// read) is refused when read.
TEST(JsonRecord, NumbersThatCannotBeWrittenBackAreRefused) {
  struct Case {
    const char* name;
    const char* text;
    const char* error_part; // empty: accepted
  };
  // 1e39 fits a double but becomes infinity as a float, which would be written as null. The
  // integer 18446744073709551615 is about 1.8e19, well below the float limit near 3.4e38, so it is
  // accepted. 1e400 is past even a double and fails as a number.
  const Case cases[] = {
      {"f32 max", R"({"id":"a","volume":3.4028234663852886e38})", ""},
      {"past f32", R"({"id":"a","volume":1e39})", "invalid value: floating point `1e39`, expected f32"},
      {"negative past f32", R"({"id":"a","volume":-1e39})", "expected f32"},
      {"integer past f32", R"({"id":"a","volume":18446744073709551615})", ""},
      {"past f64", R"({"id":"a","volume":1e400})", "number overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = json::from_text<Sample>(c.text);
    if (*c.error_part == '\0') {
      ASSERT_TRUE(s) << s.error().to_string();
      EXPECT_TRUE(std::isfinite(s->volume));
      EXPECT_EQ(json::to_text(*s).find("null"), std::string::npos);
    } else {
      ASSERT_FALSE(s);
      EXPECT_NE(s.error().to_string().find(c.error_part), std::string::npos) << s.error().to_string();
    }
  }
}

// ---- caps of list members ---------------------------------------------------------------------

struct CappedInner {
  std::string id;
  std::vector<std::string> marks;
};

// Puts caps on several shapes: a list, an optional list of lists, a map, a free value and a list
// of records that have a cap of their own.
struct Capped {
  std::vector<std::string> tags;
  std::optional<std::vector<std::vector<int>>> grid;
  std::map<std::string, int> counts;
  json::Value extra;
  std::vector<CappedInner> inner;
};

template <>
struct json::Record<CappedInner> {
  static constexpr std::string_view name = "CappedInner";
  // A second argument to at_most replaces the standard refusal text.
  static constexpr auto fields = std::tuple{json::member("id", &CappedInner::id),
                                            json::member("marks", &CappedInner::marks, json::at_most(1, "solo una marca"))};
};

template <>
struct json::Record<Capped> {
  static constexpr std::string_view name = "Capped";
  // A cap applies to lists inside the member's value as well, so grid has at most 2 rows of at
  // most 2 numbers, and extra is bounded at every depth. Lists of a nested record follow that
  // record's own table: marks stops at 1, not at 3.
  static constexpr auto fields = std::tuple{json::member("tags", &Capped::tags, json::at_most(2)),
                                            json::member("grid", &Capped::grid, json::at_most(2)),
                                            json::member("counts", &Capped::counts, json::at_most(2)),
                                            json::member("extra", &Capped::extra, json::at_most(2)),
                                            json::member("inner", &Capped::inner, json::at_most(3))};
};

// Holds a free value that is read as another record only later; read_as makes the caps of that
// record count already here.
struct ReadLater {
  json::Value capped;
};
template <>
struct json::Record<ReadLater> {
  static constexpr std::string_view name = "ReadLater";
  static constexpr auto fields = std::tuple{json::member("capped", &ReadLater::capped, json::read_as<Capped>())};
};

// Whether every list declares a cap is known when the code compiles.
static_assert(json::lists_capped_v<Capped>);
static_assert(json::lists_capped_v<ReadLater>);
static_assert(!json::lists_capped_v<Sample>, "Sample's tags have no cap");
static_assert(!json::lists_capped_v<Outer>, "Outer's items have no cap");
// A type without any list has nothing to cap and counts as capped.
static_assert(json::lists_capped_v<std::string> && json::lists_capped_v<double>);

// A stored file past a cap is read, keeping the first entries of each list at every depth.
TEST(JsonCaps, ReadersKeepTheFirstEntriesOfEveryList) {
  const std::string text = R"({"tags":["a","b","c"],"grid":[[1,2,3],[4],[5]],"counts":{"x":1,"y":2,"z":3},)"
                           R"("extra":{"p":[1,2,3],"q":{"r":1,"s":2,"t":3},"u":0},)"
                           R"("inner":[{"id":"1","marks":["m","n"]},{"id":"2"},{"id":"3"},{"id":"4"}]})";
  auto c = json::from_text<Capped>(text);
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c->grid, (std::vector<std::vector<int>>{{1, 2}, {4}}));
  EXPECT_EQ(c->counts, (std::map<std::string, int>{{"x", 1}, {"y", 2}}));
  // Members of an object count like items of a list: u is the third of extra and t the third of q,
  // so both go, as does the 3 in p.
  EXPECT_EQ(json::to_text(c->extra), R"({"p":[1,2],"q":{"r":1,"s":2}})");
  ASSERT_EQ(c->inner.size(), 3u);
  EXPECT_EQ(c->inner[0].marks, std::vector<std::string>{"m"});
  EXPECT_EQ(c->inner[2].id, "3");
  // The array form of a record keeps the same caps.
  auto a = json::from_text<Capped>(R"([["a","b","c"]])");
  // The outer array is the record itself and its one item is tags; the members after it may be
  // absent.
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(a->tags, (std::vector<std::string>{"a", "b"}));
  // A wrong type is still the reader's error, not cut away.
  EXPECT_FALSE(json::from_text<Capped>(R"({"tags":"a"})"));
}

// The check the command arguments make before decoding: the first list past its cap, at any depth, with the
// member's key, its cap and its text.
TEST(JsonCaps, OverCapNamesTheFirstListPastItsCap) {
  struct Case {
    std::string_view name, text;
    std::optional<std::string> fault; // the refusal's text, nothing when nothing is past a cap
  };
  // The refusal names the innermost record member, not the keys inside a free value: three items
  // under a and b are reported as extra. Order is that of the text, and a repeated key counts
  // although a later one is within the cap. A cap is inclusive, so lists exactly at it give no
  // fault.
  const Case cases[] = {
      {"every list at its cap", R"({"tags":["a","b"],"grid":[[1,2]],"counts":{"x":1,"y":2},"inner":[{},{},{}]})", std::nullopt},
      {"a list one past", R"({"tags":["a","b","c"]})", "IPC: demasiados tags: el máximo es 2"},
      {"a list inside a list", R"({"grid":[[1],[1,2,3]]})", "IPC: demasiados grid: el máximo es 2"},
      {"a map", R"({"counts":{"x":1,"y":2,"z":3}})", "IPC: demasiados counts: el máximo es 2"},
      {"deep inside any value", R"({"extra":{"a":{"b":[1,2,3]}}})", "IPC: demasiados extra: el máximo es 2"},
      {"inside a record in a list, with its own text", R"({"inner":[{"marks":["m"]},{"marks":["m","n"]}]})", "solo una marca"},
      {"a record given as an array", R"([["a","b","c"]])", "IPC: demasiados tags: el máximo es 2"},
      {"the first in order wins", R"({"counts":{"x":1,"y":2,"z":3},"tags":["a","b","c"]})",
       "IPC: demasiados counts: el máximo es 2"},
      {"a repeated key is checked each time", R"({"tags":["a","b","c"],"tags":[]})", "IPC: demasiados tags: el máximo es 2"},
      {"a wrong type is left to the reader", R"({"tags":{"a":1,"b":2,"c":3},"grid":"x"})", std::nullopt},
      {"unknown keys hold any list", R"({"other":[1,2,3,4,5]})", std::nullopt},
      {"a NUL deep inside any value, a key too", R"({"extra":{"a":{"b\u0000":1}}})", "IPC: extra inválido"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = json::parse(c.text);
    ASSERT_TRUE(v);
    // Works on the parsed value, since from_text would already have trimmed the lists and hidden
    // the excess.
    const auto fault = json::over_cap<Capped>(*v);
    ASSERT_EQ(fault.has_value(), c.fault.has_value());
    if (fault) {
      EXPECT_EQ(json::too_many_text(*fault), *c.fault);
    }
    // A value read later as the record takes the record's caps.
    auto later = json::parse(std::string(R"({"capped":)") + std::string(c.text) + "}");
    ASSERT_TRUE(later);
    const auto later_fault = json::over_cap<ReadLater>(*later);
    ASSERT_EQ(later_fault.has_value(), c.fault.has_value());
    if (later_fault) {
      EXPECT_EQ(json::too_many_text(*later_fault), *c.fault);
    }
  }
}

// Adds byte limits on single texts to the limits on counts.
struct Texted {
  std::optional<std::string> name;
  std::vector<std::string> tags;
  std::map<std::string, int> counts;
  std::vector<CappedInner> inner;
};
template <>
struct json::Record<Texted> {
  static constexpr std::string_view name = "Texted";
  // each_text bounds every string of the list or every key of the map, while at_most bounds how
  // many there are. inner has no text limit, so long ids pass.
  static constexpr auto fields = std::tuple{json::member("name", &Texted::name, json::text_at_most(4)),
                                            json::member("tags", &Texted::tags, json::at_most(3, "tres como mucho").each_text(2)),
                                            json::member("counts", &Texted::counts, json::at_most(3).each_text(2)),
                                            json::member("inner", &Texted::inner, json::at_most(3))};
};

// A capped list bounds its texts as well when it says so (and a map its keys), in words of their own; a stored file
// past a text cap is read as it is.
TEST(JsonCaps, OverCapNamesTheFirstTextPastItsBytes) {
  struct Case {
    std::string_view name, text;
    std::optional<std::string> fault;
  };
  // Length is in bytes: ñ takes 2 and fits, ña takes 3 and does not. It is checked before the NUL,
  // so abcd with a NUL, 5 bytes against 4, is reported as too long. Values of a wrong type and
  // unknown keys give no fault here.
  const Case cases[] = {
      {"every text at its cap", R"({"name":"abcd","tags":["ab","cd"],"counts":{"ab":1}})", std::nullopt},
      {"a text one byte past", R"({"name":"abcde"})", "IPC: name demasiado largo: el máximo es 4 bytes"},
      {"an optional given as null", R"({"name":null})", std::nullopt},
      {"a text inside a list", R"({"tags":["ab","abc"]})", "IPC: tags demasiado largo: el máximo es 2 bytes"},
      {"the list's own text is for its count only", R"({"tags":["a","b","c","d"]})", "tres como mucho"},
      {"a map's key", R"({"counts":{"ab":1,"abc":2}})", "IPC: counts demasiado largo: el máximo es 2 bytes"},
      {"bytes, not characters", R"({"tags":["ñ","ña"]})", "IPC: tags demasiado largo: el máximo es 2 bytes"},
      {"a list without a text cap", R"({"inner":[{"id":"a very long id indeed"}]})", std::nullopt},
      // A NUL is refused in any text, capped or not, by the innermost member that holds it.
      {"a NUL in a text", R"({"name":"a\u0000"})", "IPC: name inválido"},
      {"a NUL past the cap is first too long", R"({"name":"abcd\u0000"})", "IPC: name demasiado largo: el máximo es 4 bytes"},
      {"a NUL in a list's text", R"({"tags":["a","\u0000"]})", "IPC: tags inválido"},
      {"a NUL in a map's key", R"({"counts":{"\u0000":1}})", "IPC: counts inválido"},
      {"a NUL in an uncapped text of a record in a list", R"({"inner":[{"id":"a\u0000b"}]})", "IPC: id inválido"},
      {"a NUL in a text of the wrong type is the reader's", R"({"name":["\u0000"]})", std::nullopt},
      {"a NUL in an unknown key's value", R"({"other":"\u0000"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = json::parse(c.text);
    ASSERT_TRUE(v);
    const auto fault = json::over_cap<Texted>(*v);
    ASSERT_EQ(fault.has_value(), c.fault.has_value());
    if (fault) {
      EXPECT_EQ(json::too_many_text(*fault), *c.fault);
    }
  }
  // Reading trims lists but not texts: 8 bytes against a cap of 4 and 6 against 2 both come
  // through whole.
  auto stored = json::from_text<Texted>(R"({"name":"abcdefgh","tags":["abcdef"]})");
  ASSERT_TRUE(stored) << stored.error().to_string();
  EXPECT_EQ(stored->name, "abcdefgh");
  EXPECT_EQ(stored->tags, std::vector<std::string>{"abcdef"});
}

} // namespace vornix
