#pragma once

// The two written forms of a global search answer: compact JSON, and the binary stream (little-endian
// integers, binary64 numbers, strings as a 64-bit length and the bytes, tagged optionals) as the JSON array
// of its bytes.

#include <cstdint>
#include <string>
#include <vector>

#include "vornix/search/engine.hpp"

namespace vornix {

[[nodiscard]] std::string global_search_json(const GlobalSearchResponse& response);
[[nodiscard]] std::vector<std::uint8_t> global_search_binary(const GlobalSearchResponse& response);
// "[1,2,3]"
[[nodiscard]] std::string byte_array_json(const std::vector<std::uint8_t>& bytes);

} // namespace vornix
