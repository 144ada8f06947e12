#pragma once

// The framing of Discord's local connection, for the client and its tests.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vornix/base/error.hpp"

namespace vornix {

inline constexpr std::uint32_t kDiscordMaxFrame = 64 * 1024;

// u32 LE opcode, u32 LE length, the body.
[[nodiscard]] std::string discord_frame(std::uint32_t opcode, std::string_view body);
// One frame before the deadline; a body above 64 KiB is refused unread.
[[nodiscard]] Result<std::pair<std::uint32_t, std::string>> read_discord_frame(int fd,
                                                                               std::chrono::steady_clock::time_point deadline);
// The sockets tried, in order, given the environment.
[[nodiscard]] std::vector<std::filesystem::path> discord_ipc_candidates(
    const std::function<std::optional<std::string>(const char*)>& env);

} // namespace vornix
