#pragma once

#include <cstdint>
#include <string_view>

namespace vornix {

// "fast" below 50 ms, "ok" below 200 ms, "slow" from 200 ms.
[[nodiscard]] constexpr std::string_view classify_benchmark_ms(std::uint64_t ms) {
  if (ms < 50) return "fast";
  if (ms < 200) return "ok";
  return "slow";
}

} // namespace vornix
