#pragma once

// The fuzzy matcher of the global search: every pattern character, spaces included, in order in the text,
// scored by the best placement.
//
//   each matched character        16
//   a gap between two matches     -3, and -1 for each further skipped character (none before the first
//                                 match or after the last)
//   position bonus                8 at the text's start or after a space, ( ) [ ] { } / \ |; 7 after other
//                                 ASCII punctuation; 6 for A–Z after a digit or a–z; doubled for the
//                                 pattern's first character
//   consecutive match             its bonus is at least 4
//   case differs (a/A)            -2
//
// Smart case: letters compare without case unless the pattern holds one of A–Z, and only A–Z fold.

#include <cstdint>
#include <optional>
#include <string_view>

namespace vornix {

// No match, or the score (higher is better). An empty pattern matches nothing.
[[nodiscard]] std::optional<std::int64_t> fuzzy_match(std::string_view pattern, std::string_view text);

} // namespace vornix
