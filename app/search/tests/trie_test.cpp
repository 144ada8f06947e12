// The character trie: words recorded where they end, prefixes found by walking, the collection bounded.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "vornix/search/trie.hpp"

namespace vornix {
namespace {

TEST(SearchTrie, RootExistsAndWordsEndAtTheirLastCharacter) {
  SearchTrie trie;
  ASSERT_EQ(trie.nodes().size(), 1u);
  EXPECT_TRUE(trie.collect("a", 48).empty());
  trie.insert("ab", 3);
  trie.insert("ab", 3); // once
  trie.insert("ac", 1);
  trie.insert("→", 2); // one character of three bytes
  EXPECT_EQ(trie.nodes().size(), 5u);
  EXPECT_TRUE(trie.nodes()[0].entries.empty());
  auto under_a = trie.collect("a", 48);
  std::ranges::sort(under_a);
  EXPECT_EQ(under_a, (std::vector<std::size_t>{1, 3}));
  EXPECT_EQ(trie.collect("ab", 48), (std::vector<std::size_t>{3}));
  EXPECT_EQ(trie.collect("→", 48), (std::vector<std::size_t>{2}));
  EXPECT_TRUE(trie.collect("abc", 48).empty());
  EXPECT_TRUE(trie.collect("b", 48).empty());
  auto all = trie.collect("", 48);
  EXPECT_EQ(all.size(), 3u);
}

TEST(SearchTrie, CollectionStopsAtTheCap) {
  SearchTrie trie;
  for (std::size_t i = 0; i < 100; ++i) trie.insert("w" + std::to_string(i), i);
  trie.insert("w", 7); // a duplicate entry under the prefix counts once
  const auto got = trie.collect("w", 48);
  EXPECT_EQ(got.size(), 48u);
  auto unique = got;
  std::ranges::sort(unique);
  EXPECT_EQ(std::ranges::unique(unique).begin(), unique.end());
  EXPECT_EQ(got.front(), 7u); // the node reached comes first
}

} // namespace
} // namespace vornix
