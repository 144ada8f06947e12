/*
 * Checks the UTF-8 and text helpers of text.hpp with tables of literal inputs and expected
 * outputs, most of them given as raw bytes where the exact sequence matters. One theme runs
 * through the tests: ill-formed bytes are ordinary input with a defined result, and each helper
 * counts, keeps, replaces or drops them in its own way. The white space test goes further and
 * compares the library with ICU over the whole code point range. Cases run in loops under
 * SCOPED_TRACE, so a failure names its row. The tests share no state and can run in any order.
 */
#include "vornix/base/text.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>

namespace vornix {
namespace {

// Encodes one code point by hand, without calling text.hpp, so the decoder is checked against
// something other than itself. U+3000 takes the third branch: 0xE0|3, then 0x80|0 twice, giving E3
// 80 80. Surrogates and values past U+10FFFF are not rejected, so callers must pass neither.
std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

} // namespace

TEST(Text, WhiteSpaceIsTheUnicodePropertyAndTrimsAtBothEnds) {
  constexpr char32_t kWhiteSpace[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                      0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                      0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // The list is strictly ascending, so 25 entries means 25 different code points. With the ICU
  // count of 25 further down, this proves the list is the whole set and not just a part of it.
  static_assert(std::size(kWhiteSpace) == 25);
  for (const char32_t c : kWhiteSpace) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    const std::string s = utf8(c);
    EXPECT_TRUE(is_white_space(c));
    EXPECT_EQ(utf8_decode(s).code_point, c);
    EXPECT_EQ(utf8_decode(s).size, s.size());
    // Two spaces at each end show that trimming repeats until it meets text, and the one between
    // the letters must survive.
    EXPECT_EQ(trim_white_space(s + s + "a" + s + "b" + s + s), "a" + s + "b");
    EXPECT_EQ(trim_white_space(s), "");
  }
  // The table and ICU agree on every code point.
  std::size_t count = 0;
  // Surrogates are included because the value is passed as a number and never encoded. A failure
  // is added only on a mismatch, and it prints the code point in hex.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const bool icu = u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
    if (is_white_space(c) != icu) ADD_FAILURE() << std::hex << static_cast<unsigned>(c);
    count += icu ? 1 : 0;
  }
  EXPECT_EQ(count, 25u);
  // Neighbours of the table's entries, which catch a range that is one too wide, along with
  // zero-width characters that look like spaces but lack the property. The plain spaces inside
  // must stay, since the outer character shields them.
  for (const char32_t c : {0x08, 0x0E, 0x1F, 0x84, 0x86, 0x200B, 0x2060, 0x3001, 0xFEFF}) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    EXPECT_EQ(trim_white_space(utf8(c) + " x " + utf8(c)), utf8(c) + " x " + utf8(c));
  }
}

TEST(Text, MalformedBytesAreTextNeverSpace) {
  struct Case {
    std::string_view name, bytes;
  };
  const Case cases[] = {
      {"overlong space", "\xC0\xA0"},
      {"three-byte overlong space", "\xE0\x80\xA0"},
      {"overlong U+3000", "\xF0\x83\x80\x80"},
      {"cut U+3000", "\xE3\x80"},
      {"stray continuation", "\x80"},
      {"surrogate", "\xED\xA0\x80"},
      {"past U+10FFFF", "\xF4\x90\x80\x80"},
      {"lead F5", "\xF5\x80\x80\x80"},
      {"lead FF", "\xFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Size 0 is how the decoder reports an ill-formed start; the empty text below gives the same
    // size, so a caller that advances by it must handle 0 or it would loop forever.
    EXPECT_EQ(utf8_decode(c.bytes).size, 0u);
    // Multi-byte spaces touch the bad bytes on both sides. Trimming from the back has to recognise
    // E2 80 A8 as a whole, even right after a stray 80, and then stop without eating that 80.
    const std::string padded = " \u3000" + std::string(c.bytes) + "\u2028 ";
    EXPECT_EQ(trim_white_space(padded), c.bytes);
    // With the cut sequence E3 80 in front, the text is E3 80 E3 80 80: the last three bytes are a
    // space and go, while the first two stay.
    EXPECT_EQ(trim_white_space(std::string(c.bytes) + "\xE3\x80\x80"), c.bytes);
    // A space behind more continuation bytes than any sequence has is still found.
    EXPECT_EQ(trim_white_space("x" + std::string(c.bytes) + "\x80\x80\x80\xC2\x85"), "x" + std::string(c.bytes) + "\x80\x80\x80");
  }
  EXPECT_EQ(utf8_decode("").size, 0u);
  // The "!" after the sequence shows that the size covers the decoded character alone, not the
  // rest of the text.
  EXPECT_EQ(utf8_decode("\xF0\x9F\x8E\xB5!").code_point, U'\U0001F3B5');
  EXPECT_EQ(utf8_decode("\xF0\x9F\x8E\xB5!").size, 4u);
  EXPECT_EQ(trim_white_space(""), "");
}

TEST(Text, LossyTextReplacesEachMaximalPartOrEachByte) {
  struct Case {
    std::string_view in, maximal, each_byte;
  };
  // A maximal part is the longest start of a sequence that could still have become valid. E3 80
  // before "z" is one such part, so it yields one U+FFFD, or two when counted by byte. C0 can
  // start nothing and A0 may not follow ED, so in those rows both modes agree.
  const Case cases[] = {
      {"ok \xC3\xA9", "ok \xC3\xA9", "ok \xC3\xA9"},
      {"a\xE3\x80z", "a\xEF\xBF\xBDz", "a\xEF\xBF\xBD\xEF\xBF\xBDz"},                                   // cut sequence
      {"\xF0\x9F\x8E", "\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                         // cut at the end
      {"\xC0\xA0", "\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"},                             // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // surrogate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Leaving out the mode selects replacement by maximal part.
    EXPECT_EQ(utf8_lossy(c.in), c.maximal);
    EXPECT_EQ(utf8_lossy(c.in, Utf8Replace::EachByte), c.each_byte);
  }
}

// Long texts are checked eight ASCII bytes at a time: a bad or a good sequence is found wherever it lies.
TEST(Text, Utf8CheckFindsEverySequenceInALongText) {
  struct Case {
    std::string_view name;
    std::string_view inserted;
    bool valid;
  };
  const Case cases[] = {{"stray continuation", "\x80", false}, {"cut sequence", "\xE2\x82", false},
                        {"overlong", "\xC0\xAF", false},       {"surrogate", "\xED\xA0\x80", false},
                        {"two bytes", "\xC3\xA9", true},       {"four bytes", "\xF0\x9F\x8E\xB5", true}};
  for (const auto& c : cases) {
    // The 24 letters make three blocks of eight, so these positions cover each offset in a block,
    // both ends and the block edges. At 7, the four-byte sequence fills bytes 7 to 10 and
    // straddles the first edge.
    for (std::size_t at = 0; at <= 24; ++at) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(at));
      std::string text(24, 'a');
      text.insert(at, c.inserted);
      EXPECT_EQ(is_valid_utf8(text), c.valid);
      // Each inserted sequence begins with a non-ASCII byte, so the prefix ends exactly at the
      // insertion point; at 24 it is all the letters.
      EXPECT_EQ(ascii_prefix_length(text), at);
    }
  }
  // Also requires the check to stay usable in constant expressions.
  static_assert(is_valid_utf8("caf\xC3\xA9") && !is_valid_utf8("\xFF"));
}

TEST(Text, AsciiTrims) {
  EXPECT_EQ(trim_ascii_space(" \t\r\n\f\vx y\v"), "x y");
  EXPECT_EQ(trim_ascii_space("\xC2\xA0x"), "\xC2\xA0x"); // no-break space is not ASCII
  EXPECT_EQ(trim_chars("--a-b--", "-"), "a-b");
  EXPECT_EQ(trim_chars("---", "-"), "");
  EXPECT_EQ(trim_chars("", " \t"), "");
}

TEST(Text, UnicodeLowerIsFullMappingInAnyLocale) {
  struct Case {
    std::string_view in, out;
  };
  // The result's length can differ from the input's in either direction: U+0130 grows from two
  // bytes to three, and U+1E9E shrinks from three to two. Sigma depends on its place in the word,
  // so letters cannot be mapped one by one without context.
  const Case cases[] = {
      {"ÀÉÎ ÕÜ", "àéî õü"},
      {"İstanbul", "i\xCC\x87stanbul"}, // dotted capital I: i + combining dot, not the Turkish rule
      {"ΟΔΟΣ", "οδος"},                 // final sigma
      {"ẞ", "ß"},
      {"a\xFFz", "a\xEF\xBF\xBDz"}, // ill-formed bytes become U+FFFD
      {"Track 7 [LIVE]", "track 7 [live]"},
      {"", ""}, // plain ASCII
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(unicode_lower(c.in), c.out);
  }
}

TEST(Text, SearchTermsSplitWhereTheFullTextIndexSplits) {
  struct Case {
    std::string_view in;
    std::vector<std::string> terms;
  };
  // Terms keep their case and order, and repeats stay. An ill-formed byte vanishes without ending
  // the term, so "x\xFFy" gives "xy", while a lone "--" leaves no empty term.
  const Case cases[] = {
      {"", {}},
      {" \u3000 ", {}},
      {"Hello, wörld!", {"Hello", "wörld"}},
      {"ab-c\u2028 42\u00A0Ⅻ", {"ab", "c", "42", "Ⅻ"}},
      {"x\xFFy -- z", {"xy", "z"}},
      // Punctuation and symbols inside a name end a word, as the full-text index's tokenizer ends one.
      {"AC/DC", {"AC", "DC"}},
      {"blink-182", {"blink", "182"}},
      {"P!nk", {"P", "nk"}},
      {"Don't", {"Don", "t"}},
      {"Don\u2019t", {"Don", "t"}},
      {"Ke$ha a_b a.b a+b", {"Ke", "ha", "a", "b", "a", "b", "a", "b"}},
      // A combining accent stays with its letter (the index folds it); other scripts and private use are letters.
      {"Beyonce\u0301 Rós 日本語 \uE000x", {"Beyonce", "Rós", "日本語", "\uE000x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(split_search_terms(c.in), c.terms);
  }
}

// A typed word keeps its pieces together, and the index's joined text is the name as people type it unpunctuated.
TEST(Text, SearchWordsKeepTheirPiecesAndJoinedTextDropsInnerPunctuation) {
  using Words = std::vector<std::vector<std::string>>;
  // White space, the no-break space included, separates the outer words, and punctuation separates
  // the pieces within one. "--" has no pieces, so it adds no empty word.
  EXPECT_EQ(split_search_words("  Don't\u00A0stop -- AC/DC  "), (Words{{"Don", "t"}, {"stop"}, {"AC", "DC"}}));
  EXPECT_EQ(split_search_words(" !! "), Words{});
  struct Case {
    std::string_view in, joined;
  };
  // One word with several pieces is enough to return the whole text, its other words included, as
  // in "Dont Stop Me Now". An empty result means that joining would change nothing worth indexing
  // separately.
  const Case cases[] = {
      {"AC/DC", "ACDC"},
      {"Don't Stop Me Now", "Dont Stop Me Now"},
      {"R.E.M.", "REM"},
      {"blink-182", "blink182"},
      {"Guns N' Roses", ""}, // the apostrophe ends its word: nothing inside to join
      {"Sigur Rós", ""},
      {"Queen", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(joined_search_text(c.in), c.joined);
  }
}

TEST(Text, FirstCodePointsCountCharactersNotBytes) {
  struct Case {
    std::string_view in;
    std::size_t n;
    std::string_view out;
  };
  // A count past the end returns the whole text. "ñan" is three characters but four bytes, so a
  // count used as a byte length would cut too early.
  const Case cases[] = {
      {"", 3, ""},
      {"abc", 0, ""},
      {"abc", 5, "abc"},
      {"ñandú", 3, "ñan"},
      {"日本語", 2, "日本"},
      // Each ill-formed byte counts as one character, those of a cut sequence too.
      {"a\xFF\xFE"
       "b",
       2, "a\xFF"},
      {"\xE6\x97x", 2, "\xE6\x97"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(first_code_points(c.in, c.n), c.out);
  }
}

TEST(Text, AsciiIequalFoldsOnlyAToZ) {
  struct Case {
    std::string_view name;
    std::string_view a, b;
    bool same;
  };
  // In the row of bytes next to the letters, merely setting bit 0x20 would turn both sides into
  // the same four bytes. It would also turn 89 into A9 and make the two accented letters match, so
  // folding must test the A to Z range first.
  const Case cases[] = {
      {"both empty", "", "", true},
      {"mixed case", "WebSocket", "websocket", true},
      {"digits and punctuation kept", "X-Vornix-2", "x-vornix-2", true},
      {"a prefix is not the same", "wal", "wa", false},
      {"different letters", "ok", "on", false},
      {"bytes next to the letters are not folded", "@[`{", "`{@[", false},
      {"non-ASCII letters are not folded", "\xC3\x89", "\xC3\xA9", false},
      {"non-ASCII bytes match exactly", "Caf\xC3\xA9", "CAF\xC3\xA9", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ascii_iequal(c.a, c.b), c.same);
    // Swapping the arguments puts the shorter text first as well, so a prefix must fail from
    // either side.
    EXPECT_EQ(ascii_iequal(c.b, c.a), c.same);
  }
  static_assert(ascii_iequal("OK", "ok"));
}

TEST(Text, CutAtCharacterNeverSplitsASequence) {
  struct Case {
    std::string_view name;
    std::string_view in;
    std::size_t max;
    std::string_view out;
  };
  // The cap is in bytes. A cut-short sequence such as E2 82 counts as one unit of two bytes, so
  // with "a" before it and a cap of 2 it is dropped whole. This differs from first_code_points,
  // which counts those bytes separately.
  const Case cases[] = {
      {"empty, cap 0", "", 0, ""},
      {"cap 0", "abc", 0, ""},
      {"cap 0 before a 2-byte sequence", "\xC3\xA9", 0, ""},
      {"exact fit", "abc", 3, "abc"},
      {"room to spare", "abc", 9, "abc"},
      {"ASCII cut", "abcdef", 4, "abcd"},
      {"exact fit of a 2-byte sequence", "a\xC3\xA9", 3, "a\xC3\xA9"},
      {"inside a 2-byte sequence", "a\xC3\xA9", 2, "a"},
      {"inside a 3-byte sequence, after its lead", "a\xE2\x82\xAC", 2, "a"},
      {"inside a 3-byte sequence, before its last byte", "a\xE2\x82\xAC", 3, "a"},
      {"exact fit of a 3-byte sequence", "a\xE2\x82\xAC", 4, "a\xE2\x82\xAC"},
      {"inside a 4-byte sequence, after its lead", "a\xF0\x9F\x98\x80", 2, "a"},
      {"inside a 4-byte sequence, two bytes in", "a\xF0\x9F\x98\x80", 3, "a"},
      {"inside a 4-byte sequence, before its last byte", "a\xF0\x9F\x98\x80", 4, "a"},
      {"exact fit of a 4-byte sequence", "a\xF0\x9F\x98\x80z", 5, "a\xF0\x9F\x98\x80"},
      {"sequence right at the start", "\xF0\x9F\x98\x80", 3, ""},
      {"between two sequences", "\xC3\xA9\xE2\x82\xAC", 2, "\xC3\xA9"},
      {"stray continuation bytes are one each", "a\x80\x80\x80\x80\x80", 4, "a\x80\x80\x80"},
      {"a long run of stray bytes is still cut at the cap", "a\x80\x80\x80\x80\x80\x80\x80\x80\x80", 8,
       "a\x80\x80\x80\x80\x80\x80\x80"},
      {"stray bytes after a whole sequence", "\xC3\xA9\x80\x80", 3, "\xC3\xA9\x80"},
      {"a cut-short sequence is left out whole", "a\xE2\x82z", 2, "a"},
      {"a lone lead byte is one", "a\xC3z", 2, "a\xC3"},
      {"an overlong lead is one byte", "\xC0\x80", 1, "\xC0"},
      {"a surrogate's lead is one byte", "\xED\xA0\x80", 2, "\xED\xA0"},
      {"past U+10FFFF the lead is one byte", "\xF4\x90\x80\x80", 2, "\xF4\x90"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cut_at_character(c.in, c.max), c.out);
  }
}

TEST(Text, CutAtCharacterOfValidTextIsValidAndAsLongAsItCanBe) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 b\xF0\x9F\x8E\xB5\xC3\xB1";
  ASSERT_TRUE(is_valid_utf8(text));
  // The text is 18 bytes long, with characters of one to four bytes, and the caps run from 0 to
  // one past its end.
  for (std::size_t max = 0; max <= text.size() + 1; ++max) {
    SCOPED_TRACE(max);
    const std::string_view cut = cut_at_character(text, max);
    EXPECT_LE(cut.size(), max);
    EXPECT_TRUE(std::string_view(text).starts_with(cut));
    EXPECT_TRUE(is_valid_utf8(cut));
    // The next character would not have fitted.
    if (cut.size() < text.size()) {
      // Proves the cut is the longest possible. At a cap of 9 the cut is 6 bytes and the next
      // character takes 4, and 10 exceeds 9. Without this check, returning an empty text each time
      // would pass.
      EXPECT_GT(cut.size() + utf8_sequence_length(std::string_view(text).substr(cut.size())), max);
    }
  }
}

} // namespace vornix
