#pragma once

// The built-in index of the application's settings pages and quick commands: a JSON text held in the
// program, read once into entries (all settings, then all commands, each in the text's order).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornix {

struct StaticIndexEntry {
  std::string id;
  std::string label_es, label_en;
  std::string hint_es, hint_en;
  std::vector<std::string> keywords;
  std::optional<std::string> section; // present for a setting, absent for a command

  friend bool operator==(const StaticIndexEntry&, const StaticIndexEntry&) = default;
};

// The text built into the program.
[[nodiscard]] std::string_view builtin_index_text();

// The entries of an index text; a text that cannot be read gives none (the search then finds only tracks).
[[nodiscard]] std::vector<StaticIndexEntry> read_static_index(std::string_view text);

} // namespace vornix
