#pragma once

// The exact-match index of the stored front-end: a seeded FNV-1a hash that the build tool makes
// collision-free for the table's paths, so a lookup costs one hash and one comparison. Header-only,
// because the build tool that generates the table and the program that reads it must agree on it.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vornix::assets {

[[nodiscard]] constexpr std::uint32_t path_hash(std::uint32_t seed, std::string_view key) {
  std::uint32_t h = 2166136261u ^ seed;
  for (char c : key) {
    h ^= static_cast<std::uint8_t>(c);
    h *= 16777619u;
  }
  h ^= h >> 15;
  h *= 0x2c1b3c6du;
  h ^= h >> 12;
  return h;
}

// slots[path_hash(seed, key) & (slots.size() - 1)] holds the key's entry, or -1.
struct PathIndex {
  std::uint32_t seed = 0;
  std::vector<std::int32_t> slots;
};

// A seed under which every key lands in a slot of its own; the slot count is a power of two of at
// least twice the key count. Nothing when the keys repeat.
[[nodiscard]] inline std::optional<PathIndex> build_path_index(std::span<const std::string_view> keys) {
  std::size_t size = 2;
  while (size < keys.size() * 2) size *= 2;
  for (std::uint32_t seed = 0; seed < 1'000'000; ++seed) {
    std::vector<std::int32_t> slots(size, -1);
    bool clash = false;
    for (std::size_t i = 0; i < keys.size() && !clash; ++i) {
      auto& slot = slots[path_hash(seed, keys[i]) & (size - 1)];
      clash = slot != -1;
      slot = static_cast<std::int32_t>(i);
    }
    if (!clash) return PathIndex{seed, std::move(slots)};
    if (seed % 64 == 63) size *= 2; // a crowded table: give it room rather than searching forever
  }
  return std::nullopt;
}

} // namespace vornix::assets
