#pragma once

// Checks of the identifiers, search texts and web addresses that front-end commands receive, made
// before a command touches the database, the file system or the network. Each failure is the error
// text the command returns unchanged.

#include <string_view>

#include "vornix/base/error.hpp"

namespace vornix {

inline constexpr std::size_t kMaxIpcIdBytes = 128;
inline constexpr std::size_t kMaxIpcQueryBytes = 500;
inline constexpr std::size_t kMaxIpcUrlBytes = 2048;

// The identifier without its surrounding white space: at most 128 bytes of ASCII letters, digits,
// "-", "." and "_". `name` is the argument's name as the message shows it ("IPC: track_id vacío").
[[nodiscard]] Result<std::string_view> validate_ipc_id(std::string_view name, std::string_view value);

// The trimmed search text (possibly empty): at most 500 bytes, no NUL.
[[nodiscard]] Result<std::string_view> validate_ipc_query(std::string_view value);

// The trimmed address in its received letter case: http or https, at most 2048 bytes, one line.
[[nodiscard]] Result<std::string_view> validate_ipc_url(std::string_view value);
// True when an "http://" or "https://" link (scheme in any case) names a host: false for "http:///etc/passwd",
// "http://:80/x" or "http://user@/x", whose target would be a path or nothing at all.
[[nodiscard]] bool http_url_names_host(std::string_view url);

} // namespace vornix
