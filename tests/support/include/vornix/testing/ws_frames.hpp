#pragma once

// The client's side of WebSocket framing for tests, benches and fuzz targets that speak to a server on
// 127.0.0.1: a masked frame to send, and the server's (unmasked) frames read from what arrived.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vornix::testing {

inline std::string masked_ws_frame(std::uint8_t opcode, std::string_view payload, bool fin = true) {
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(0x80 | payload.size()));
  } else if (payload.size() <= 0xffff) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> (8 * i)) & 0xff));
  }
  const char mask[4] = {1, 2, 3, 4};
  f.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return f;
}

struct WsFrame {
  int opcode = 0;
  std::string_view payload; // inside the bytes read
  std::size_t size = 0;     // of the whole frame
};

// The first frame of `bytes`; nothing while it has not arrived whole.
inline std::optional<WsFrame> read_ws_frame(std::string_view bytes) {
  if (bytes.size() < 2) return std::nullopt;
  const int opcode = bytes[0] & 0x0f;
  std::uint64_t len = static_cast<std::uint8_t>(bytes[1]) & 0x7f;
  std::size_t at = 2;
  if (len == 126) {
    if (bytes.size() < 4) return std::nullopt;
    len = (static_cast<std::uint8_t>(bytes[2]) << 8) | static_cast<std::uint8_t>(bytes[3]);
    at = 4;
  } else if (len == 127) {
    if (bytes.size() < 10) return std::nullopt;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<std::uint8_t>(bytes[2 + i]);
    at = 10;
  }
  if (bytes.size() - at < len) return std::nullopt;
  return WsFrame{.opcode = opcode, .payload = bytes.substr(at, len), .size = at + static_cast<std::size_t>(len)};
}

} // namespace vornix::testing
