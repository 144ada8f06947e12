#pragma once

#include <cstdint>
#include <string_view>

namespace vornix {

// SipHash-1-3 with the two 64-bit keys: the stable hash of stored identity and feature texts.
[[nodiscard]] std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

} // namespace vornix
