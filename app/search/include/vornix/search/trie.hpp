#pragma once

// A character trie over the index's words: nodes addressed by position, node 0 the root, words recorded at
// the node where they end. A search word reaches every entry with a word it begins.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

namespace vornix {

struct TrieNode {
  std::vector<std::size_t> entries;         // entry indices, each once, in the order they were added
  std::map<char32_t, std::size_t> children; // by Unicode scalar value
};

class SearchTrie {
public:
  SearchTrie();

  // Records `entry` at the end of the (normalised) word.
  void insert(std::string_view word, std::size_t entry);
  // The entries whose words begin with the (normalised) prefix, at most `cap`, nearest first; none when a
  // character of the prefix has no child on the way.
  [[nodiscard]] std::vector<std::size_t> collect(std::string_view prefix, std::size_t cap) const;

  [[nodiscard]] const std::vector<TrieNode>& nodes() const { return nodes_; }

private:
  std::vector<TrieNode> nodes_;
};

} // namespace vornix
