#pragma once

// The Camelot key table: the 24 codes of the wheel (1A .. 12B) with the ways a musical key may be
// written for each, the harmonic-neighbour rule, and the expansion of a filter's keys into the
// aliases that the crate queries match against `tracks.musical_key`. Pure functions over constant
// data; any thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vornix {

struct SmartCrateFilter;

struct CamelotEntry {
  std::string_view code;                    // "1A" .. "12B"
  std::span<const std::string_view> aliases; // in table order; the last one is the code itself
};

// The 24 entries in the order 1A, 1B, 2A, 2B, ... 12A, 12B.
[[nodiscard]] std::span<const CamelotEntry> camelot_key_table();

// Trimmed of Unicode white space, the music sharp and flat signs written "#" and "b", inner runs
// of white space made one blank.
[[nodiscard]] std::string normalize_key_text(std::string_view key);

// The table code of a key text ("08a" and "+8A" give "8A"; "A minor" gives "8A"), or none.
[[nodiscard]] std::optional<std::string> camelot_code_for_key(std::string_view key);

// A copy of a code's aliases; the code must be written exactly as in the table, else empty.
[[nodiscard]] std::vector<std::string> camelot_aliases(std::string_view code);

// The aliases of the key's code and of its three neighbours on the wheel (other letter, one step
// down, one step up), sorted by their lower-case form and without ASCII-case duplicates. An
// unrecognised key gives itself, normalised, as the only element.
[[nodiscard]] std::vector<std::string> harmonic_neighbors(std::string_view key);

// The filter's keys expanded to every alias they stand for (with the neighbours when
// harmonicMatch is set), sorted and de-duplicated as above; an unrecognised key stays as itself.
[[nodiscard]] std::vector<std::string> expand_filter_keys(const SmartCrateFilter& filter);

// The body of the command get_harmonic_neighbors_cmd (argument "key"); touches no database.
[[nodiscard]] std::vector<std::string> get_harmonic_neighbors_cmd(std::string_view key);

} // namespace vornix
