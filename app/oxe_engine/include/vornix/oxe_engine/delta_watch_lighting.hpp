#pragma once

// The lighting peer: a server on 127.0.0.1 port 6742 speaking the OpenRGB SDK network protocol.
// Every packet starts with "ORGB", u32 device index, u32 packet id, u32 payload size (little-endian).
// The watch sends the client name once per connection and one LED-colour packet each round.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "vornix/base/clock.hpp"

namespace vornix {

inline constexpr std::uint16_t kLightingPort = 6742;
inline constexpr std::size_t kLightingHeaderBytes = 16;
inline constexpr std::size_t kLightingClientNameBytes = kLightingHeaderBytes + 14;
inline constexpr std::size_t kLightingLedBytes = kLightingHeaderBytes + 136;
inline constexpr std::size_t kLightingLedCount = 32;

struct LightColour {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  friend bool operator==(const LightColour &, const LightColour &) = default;
};

// Idle: red 8, green 8, blue 14. Playing: hue 210..290 and value 0.18..1.0 after the peak
// (clamped to 0..1), saturation 0.72, so a quiet track shows a dim blue and a loud one violet.
[[nodiscard]] LightColour lighting_colour(bool active, float output_peak);

// Device index 0, packet id 50: "Vornix Cortex" and a zero byte.
[[nodiscard]] std::array<std::uint8_t, kLightingClientNameBytes> lighting_client_name_packet();
// Device index 0xFFFFFFFF, packet id 1052: u32 132, u32 32, then 32 entries of blue, green, red, 0.
[[nodiscard]] std::array<std::uint8_t, kLightingLedBytes> lighting_led_packet(LightColour colour);

struct LightingOptions {
  std::string host = "127.0.0.1"; // an IPv4 address
  std::uint16_t port = kLightingPort;
  std::chrono::milliseconds connect_timeout{80};
  std::chrono::milliseconds retry_after{12'000};
  // Time of failed attempts; the real clock when null.
  const Clock *clock = nullptr;
};

// The connection to the lighting server, or none with the time of the last failed attempt. Every
// failure is silent: the packets are dropped and the next attempt waits 12 s. One thread uses it.
class LightingLink {
public:
  explicit LightingLink(LightingOptions options = {});
  ~LightingLink();
  LightingLink(const LightingLink &) = delete;
  LightingLink &operator=(const LightingLink &) = delete;

  // Connects when needed (and allowed), then sends the colour in all 32 entries.
  void send_colour(LightColour colour);
  [[nodiscard]] bool connected() const;
  // Connection attempts so far, failed or not.
  [[nodiscard]] std::uint64_t attempts() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace vornix
