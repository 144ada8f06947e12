/*
 * Stores words character by character in a tree, so that all entries with a word beginning with a
 * given prefix can be collected. The nodes live in one vector and refer to each other by position,
 * with the root at 0. Insertion and lookup decode text through the same helper, so ill-formed
 * bytes are treated alike on both sides.
 */
#include "vornix/search/trie.hpp"

#include <algorithm>

#include "vornix/base/text.hpp"

namespace vornix {
namespace {

// The next character; an ill-formed byte reads as U+FFFD so that a walk always moves on.
char32_t next_char(std::string_view& s) {
  const Utf8Char c = utf8_decode(s);
  if (c.size == 0) {
    s.remove_prefix(1);
    return U'\uFFFD';
  }
  s.remove_prefix(c.size);
  return c.code_point;
}

} // namespace

// The root exists from the start, so both walks can begin at node 0 even in an empty trie.
SearchTrie::SearchTrie() : nodes_(1) {}

void SearchTrie::insert(std::string_view word, std::size_t entry) {
  std::size_t node = 0;
  while (!word.empty()) {
    const char32_t c = next_char(word);
    auto found = nodes_[node].children.find(c);
    if (found == nodes_[node].children.end()) {
      // The new child's position is the size before the append. Positions are used because growing
      // the vector may move the nodes, which would leave references to them dangling.
      const std::size_t child = nodes_.size();
      nodes_[node].children.emplace(c, child);
      nodes_.emplace_back();
      node = child;
    } else {
      node = found->second;
    }
  }
  auto& entries = nodes_[node].entries;
  // An entry often offers the same word twice, for instance in its label and its keywords; it is
  // listed once per node.
  if (std::ranges::find(entries, entry) == entries.end()) entries.push_back(entry);
}

// An unknown prefix gives an empty list, and an empty one starts at the root and so covers every
// word. The cap counts entries. Which ones survive it depends on the order of the walk, not on
// relevance.
std::vector<std::size_t> SearchTrie::collect(std::string_view prefix, std::size_t cap) const {
  std::size_t node = 0;
  while (!prefix.empty()) {
    const char32_t c = next_char(prefix);
    auto found = nodes_[node].children.find(c);
    if (found == nodes_[node].children.end()) return {};
    node = found->second;
  }
  std::vector<std::size_t> out;
  std::vector<std::size_t> stack{node};
  while (!stack.empty() && out.size() < cap) {
    const TrieNode& n = nodes_[stack.back()];
    stack.pop_back();
    for (std::size_t e : n.entries) {
      if (out.size() >= cap) break;
      // One entry may sit at several nodes below the prefix, so repeats are dropped here as well.
      if (std::ranges::find(out, e) == out.end()) out.push_back(e);
    }
    for (const auto& [c, child] : n.children) stack.push_back(child);
  }
  return out;
}

} // namespace vornix
