/*
 * Writes and reads 32-bit numbers lowest byte first, with put_u32 and get_u32 as inverses, and
 * formats a UTC day.
 */
#pragma once

// Small pieces the identity's byte layouts and file names share.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace vornix::identity_detail {

inline void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The caller must make sure that four bytes exist from at onwards. Each byte is widened before its
// shift, because a promoted signed int cannot hold 0x80 shifted by 24.
inline std::uint32_t get_u32(std::span<const std::uint8_t> d, std::size_t at) {
  return static_cast<std::uint32_t>(d[at]) | static_cast<std::uint32_t>(d[at + 1]) << 8 |
         static_cast<std::uint32_t>(d[at + 2]) << 16 | static_cast<std::uint32_t>(d[at + 3]) << 24;
}

// "%Y-%m-%d" of the UTC day.
inline std::string utc_date(std::chrono::system_clock::time_point t) {
  // floor also rounds times before 1970 down to their own day.
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

} // namespace vornix::identity_detail
