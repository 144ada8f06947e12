#pragma once

// The free-space rule of restores and exports: what they stage must fit with some room left over.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "vornix/base/error.hpp"
#include "vornix/base/file_ops.hpp"

namespace vornix::backup_detail {

inline std::string megabytes(std::uint64_t bytes) {
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

// What may still be written in `folder` with `keep_free` bytes left over; none when the system cannot say.
// "espacio insuficiente para {what}: se necesitan … y quedan … libres" when `needed` does not fit.
[[nodiscard]] inline Result<std::optional<std::uint64_t>> room_for(const FileOps& ops, const std::filesystem::path& folder,
                                                                   std::uint64_t needed, std::uint64_t keep_free,
                                                                   std::string_view what) {
  auto available = ops.available_bytes(folder);
  if (!available) return std::optional<std::uint64_t>{};
  const std::uint64_t room = *available > keep_free ? *available - keep_free : 0;
  if (needed > room)
    return fail(fmt::format("espacio insuficiente para {}: se necesitan {} y quedan {} libres", what,
                            megabytes(needed + keep_free), megabytes(*available)));
  return std::optional<std::uint64_t>(room);
}

} // namespace vornix::backup_detail
