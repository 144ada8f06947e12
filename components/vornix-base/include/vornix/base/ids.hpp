#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vornix {

// A random version 4 UUID in hyphenated lower-case text.
[[nodiscard]] std::string uuid_v4();
[[nodiscard]] bool is_uuid(std::string_view text);

// SHA-256 of the bytes, as 64 lower-case hex digits.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);
[[nodiscard]] std::string sha256_hex(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string hex_lower(std::span<const std::uint8_t> bytes);

// Standard Base64 with padding.
[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string base64_encode(std::string_view bytes);
[[nodiscard]] std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// Bytes from the operating system's random source.
void random_bytes(std::span<std::uint8_t> out);

} // namespace vornix
