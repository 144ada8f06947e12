#pragma once

#include <string>
#include <string_view>

namespace vornix {

// Keys made of a-z, 0-9 and single blanks; they compare equal for the written forms of one
// artist or album. Pure functions: no state, no database.

// The primary artist of a credit: featured artists, bracketed remarks and channel suffixes
// ("topic", "vevo", "official", "official artist") removed. May be empty.
[[nodiscard]] std::string normalize_artist_name(std::string_view credit);

// Whether two credits name the same primary artist; a shorter key of at least 5 characters may
// stand as whole words at the start or inside the longer one.
[[nodiscard]] bool same_artist(std::string_view a, std::string_view b);
// The same rule on keys already made by normalize_artist_name.
[[nodiscard]] bool same_artist_keys(std::string_view ka, std::string_view kb);

// Any text folded to a key, removing only punctuation (brackets included).
[[nodiscard]] std::string normalize_match_key(std::string_view text);

} // namespace vornix
