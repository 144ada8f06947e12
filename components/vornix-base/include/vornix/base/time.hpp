#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vornix {

using SysTime = std::chrono::system_clock::time_point;

// "2026-12-17T06:42:17+00:00", with a fraction of 3, 6 or 9 digits only when it is not zero.
[[nodiscard]] std::string rfc3339(SysTime t);
// Parses RFC 3339 with any offset ("Z" included) and any fraction length.
[[nodiscard]] std::optional<SysTime> parse_rfc3339(std::string_view text);

// SQLite's "%Y-%m-%d %H:%M:%S" in UTC, comparable with datetime('now').
[[nodiscard]] std::string sqlite_time(SysTime t);
[[nodiscard]] std::optional<SysTime> parse_sqlite_time(std::string_view text);

// The SQL expression that turns a stored RFC 3339 column into SQLite's form:
// its first 19 characters with a blank in place of the "T", through datetime().
[[nodiscard]] std::string sql_normalized_time(std::string_view column);

// "%Y%m%d_%H%M%S" in UTC, for stamped file names.
[[nodiscard]] std::string file_stamp(SysTime t);

[[nodiscard]] std::int64_t unix_seconds(SysTime t);
[[nodiscard]] std::int64_t unix_millis(SysTime t);

} // namespace vornix
