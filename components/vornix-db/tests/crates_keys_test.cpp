/*
 * Checks how the text of a musical key becomes a code from 1A to 12B and how a code becomes the
 * spellings to search for. Text is first normalised, then read as a code or looked up among the
 * aliases in the table; the neighbour and filter functions expand the result into sorted lists.
 * Text that is not a known key passes through them as itself instead of failing.
 */
#include <gtest/gtest.h>

#include <set>

#include "vornix/db/crates_filter.hpp"
#include "vornix/db/crates_keys.hpp"

namespace vornix {
namespace {

using Texts = std::vector<std::string>;

// Lookups need each alias to lead to a single code, so the number of aliases must equal the number
// of distinct ones after case folding.
TEST(CratesKeys, TableHoldsTwentyFourCodesAndNinetyThreeDistinctAliases) {
  auto table = camelot_key_table();
  ASSERT_EQ(table.size(), 24u);
  std::set<std::string> folded;
  std::size_t count = 0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    // Codes run 1A, 1B, 2A and so on: index 14 gives 14 / 2 + 1 = 8 and is even, hence "8A".
    const auto expected = std::to_string(i / 2 + 1) + (i % 2 == 0 ? "A" : "B");
    EXPECT_EQ(table[i].code, expected);
    // Must hold before back() is called, which is undefined on an empty list.
    ASSERT_FALSE(table[i].aliases.empty());
    EXPECT_EQ(table[i].aliases.back(), table[i].code);
    for (auto a : table[i].aliases) {
      std::string f(a);
      // The cast matters because tolower is undefined for negative char values.
      for (char& c : f) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      folded.insert(f);
      ++count;
    }
  }
  EXPECT_EQ(count, 93u);
  EXPECT_EQ(folded.size(), 93u);
}

// A code may carry one plus sign and leading zeros, and its number must be 1 to 12. The overflow
// case is 2^32 + 1, which would wrap round to 1 and pass as "1A" if the range were not checked.
TEST(CratesKeys, CodeOfAKeyText) {
  struct Case {
    std::string_view input;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {"8a", "8A"},
      {"08A", "8A"},
      {"+8A", "8A"},
      {"  +8a \t", "8A"},
      {"12b", "12B"},
      {"A minor", "8A"},
      {"a   MINOR", "8A"},
      {" a\u00a0min ", "8A"},
      {"Am", "8A"},
      {"A", "11B"},
      {"Ab", "4B"},
      {"AB", "4B"}, // the B ending fails as a code, then the alias "Ab" matches
      {"Bm", "10A"},
      {"A\u266dm", "1A"},
      {"G\u266f min", "1A"},
      {"0A", std::nullopt},
      {"13A", std::nullopt},
      {"-8A", std::nullopt},
      {"8C", std::nullopt},
      {"++8A", std::nullopt},
      {"4294967297A", std::nullopt}, // overflows 32 bits
      {"G# major", std::nullopt},    // only the natural major keys have a "major" alias
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(camelot_code_for_key(c.input), c.code);
  }
}

TEST(CratesKeys, NormalFormAndAliasCopies) {
  EXPECT_EQ(normalize_key_text("  F\u266f \t\n min  "), "F# min");
  EXPECT_EQ(normalize_key_text(" \u3000 "), "");
  EXPECT_EQ(camelot_aliases("8A"), (Texts{"Am", "A min", "A minor", "8A"}));
  // This lookup takes the exact code only; it neither folds case nor drops a leading zero, unlike
  // camelot_code_for_key.
  EXPECT_TRUE(camelot_aliases("8a").empty());
  EXPECT_TRUE(camelot_aliases("08A").empty());
}

// The neighbours of 8A are 7A and 9A, one step either way with the same letter, and 8B, the same
// number with the other letter. The result holds the codes and all their aliases, sorted.
TEST(CratesKeys, HarmonicNeighbours) {
  EXPECT_EQ(harmonic_neighbors("A minor"),
            (Texts{"7A", "8A", "8B", "9A", "A min", "A minor", "Am", "C", "C maj", "C major", "D min", "Dm", "E min", "Em"}));
  // Numbers wrap round, so 1A has 12A below it. Only the first four entries are compared: codes
  // start with a digit and sort before the names.
  const auto one_a = harmonic_neighbors("1a");
  ASSERT_GE(one_a.size(), 4u);
  EXPECT_EQ((Texts{one_a.begin(), one_a.begin() + 4}), (Texts{"12A", "1A", "1B", "2A"}));
  EXPECT_EQ(get_harmonic_neighbors_cmd("12B"), harmonic_neighbors("E major"));
  // An unknown key comes back alone, trimmed and with inner blanks reduced to one, its case kept.
  EXPECT_EQ(harmonic_neighbors("  Not  a key "), (Texts{"Not a key"}));
  EXPECT_EQ(harmonic_neighbors("   "), (Texts{""}));
}

// Entries that differ only in case are merged and the filter's own spelling wins, so "a minor"
// replaces "A minor". Sorting ignores case as well: by bytes "a minor" would come after "Am". A
// blank key gives one blank entry, whereas no keys give an empty list.
TEST(CratesKeys, ExpandFilterKeys) {
  struct Case {
    std::string_view name;
    Texts keys;
    bool harmonic;
    Texts expanded;
  };
  const Case cases[] = {
      {"own text folds into the table's", {"Am"}, false, {"8A", "A min", "A minor", "Am"}},
      {"two keys of one code", {"a minor", "8A"}, false, {"8A", "A min", "a minor", "Am"}},
      {"unknown key stays itself", {" 13A "}, false, {"13A"}},
      {"blank key", {""}, false, {""}},
      {"blank key, harmonic", {""}, true, {""}},
      {"no keys", {}, true, {}},
      {"harmonic",
       {"Am"},
       true,
       {"7A", "8A", "8B", "9A", "A min", "A minor", "Am", "C", "C maj", "C major", "D min", "Dm", "E min", "Em"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmartCrateFilter f;
    f.keys = c.keys;
    f.harmonic_match = c.harmonic;
    EXPECT_EQ(expand_filter_keys(f), c.expanded);
  }
}

} // namespace
} // namespace vornix
