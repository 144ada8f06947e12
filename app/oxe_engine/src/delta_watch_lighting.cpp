/*
 * Turns playback state and loudness into one colour and sends it to a lighting server over TCP.
 * lighting_colour computes the colour, the packet functions lay out the bytes, and LightingLink
 * owns the connection. The link connects lazily on the first send, introduces itself, then reuses
 * the socket until a send fails; after a failure it drops colours for a while before trying again.
 * Connection, failure time and attempt count sit behind one lock.
 */
#include "vornix/oxe_engine/delta_watch_lighting.hpp"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>

#include "stream_socket.hpp"
#include "vornix/base/guarded.hpp"

namespace vornix {

namespace {

void put_u32(std::uint8_t *p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void put_header(std::uint8_t *p, std::uint32_t device, std::uint32_t id, std::uint32_t size) {
  // Four characters without a terminating zero; with the three numbers after them the header takes
  // 16 bytes.
  std::memcpy(p, "ORGB", 4);
  put_u32(p + 4, device);
  put_u32(p + 8, id);
  put_u32(p + 12, size);
}

std::uint8_t channel(float component, float m) {
  // Clamped before the cast, which then drops the fraction: 45.9 becomes 45.
  const float v = std::clamp((component + m) * 255.0f, 0.0f, 255.0f);
  return static_cast<std::uint8_t>(v);
}

std::int64_t unix_ms(const Clock &clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
}

// A TCP connection to the address within the time-out, with coalescing off; none on any failure.
std::optional<net::UniqueFd> connect_within(const sockaddr_in &addr, std::chrono::milliseconds timeout) {
  // Non-blocking at first, so connect returns at once with EINPROGRESS and the poll below can
  // limit the wait.
  net::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::nullopt;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return std::nullopt;
    pollfd p{fd.get(), POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    int err = 0;
    socklen_t len = sizeof err;
    // A socket also turns writable when its connection was refused, so SO_ERROR decides whether it
    // really succeeded.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return std::nullopt;
  }
  // Back to blocking mode, so later sends wait for buffer space, but no longer than the send
  // time-out set below.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::nullopt;
  int one = 1;
  (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A server that stops reading must not hold the watch's thread.
  timeval send_timeout{.tv_sec = 0, .tv_usec = 250'000};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
  return fd;
}

} // namespace

// A louder peak shifts the hue from 210 towards 290 degrees and raises brightness from 0.18 to 1.
// For peak 0 the hue is 210, c is 0.1296, x is 0.0648 and m is 0.0504, which gives red 12, green
// 29, blue 45. When inactive, a fixed dim colour is used and the peak is ignored.
LightColour lighting_colour(bool active, float output_peak) {
  if (!active) return {.red = 8, .green = 8, .blue = 14};
  const float l = std::isnan(output_peak) ? 0.0f : std::clamp(output_peak, 0.0f, 1.0f);
  const float h = std::fmod(std::fmod(l * 80.0f + 210.0f, 360.0f) + 360.0f, 360.0f);
  const float v = l * 0.82f + 0.18f;
  const float c = v * 0.72f;
  const float x = c * (1.0f - std::fabs(std::fmod(h / 60.0f, 2.0f) - 1.0f));
  const float m = v - c;
  float r = 0, g = 0, b = 0;
  if (h < 60) r = c, g = x;
  else if (h < 120) r = x, g = c;
  else if (h < 180) g = c, b = x;
  else if (h < 240) g = x, b = c;
  else if (h < 300) r = x, b = c;
  else r = c, b = x;
  return {.red = channel(r, m), .green = channel(g, m), .blue = channel(b, m)};
}

std::array<std::uint8_t, kLightingClientNameBytes> lighting_client_name_packet() {
  std::array<std::uint8_t, kLightingClientNameBytes> p{};
  // The size counts 13 characters and the closing zero.
  put_header(p.data(), 0, 50, 14);
  std::memcpy(p.data() + kLightingHeaderBytes, "Vornix Cortex", 13); // the zero byte stays
  return p;
}

std::array<std::uint8_t, kLightingLedBytes> lighting_led_packet(LightColour colour) {
  std::array<std::uint8_t, kLightingLedBytes> p{};
  put_header(p.data(), 0xFFFF'FFFFu, 1052, 136);
  put_u32(p.data() + 16, 132);
  put_u32(p.data() + 20, kLightingLedCount);
  for (std::size_t i = 0; i < kLightingLedCount; ++i) {
    // LED data starts at 24, after the 16-byte header and two 4-byte numbers; each LED takes four
    // bytes, so the third starts at 32.
    std::uint8_t *e = p.data() + 24 + 4 * i;
    e[0] = colour.blue;
    e[1] = colour.green;
    e[2] = colour.red;
    e[3] = 0;
  }
  return p;
}

namespace {
struct LinkState {
  // Set only after the client name has been sent, so a present connection is ready for colours.
  std::optional<net::UniqueFd> connection;
  std::int64_t last_failure_ms = 0; // 0: none
  std::uint64_t attempts = 0;
};
} // namespace

struct LightingLink::Impl {
  LightingOptions options;
  const Clock &clock;
  Guarded<LinkState> state;
  // The argument is moved into options, so the clock has to be read from the member, which is
  // initialised first. A supplied clock must outlive the link, as only a reference is kept.
  explicit Impl(LightingOptions o) : options(std::move(o)), clock(options.clock != nullptr ? *options.clock : system_clock()) {}
};

LightingLink::LightingLink(LightingOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
LightingLink::~LightingLink() = default;

void LightingLink::send_colour(LightColour colour) {
  // Held across connecting and sending, so packets of two callers cannot mix; connected() and
  // attempts() may wait that long too.
  auto l = impl_->state.lock();
  if (!l) return;
  LinkState &s = **l;
  const std::int64_t now = unix_ms(impl_->clock);
  if (!s.connection) {
    // Within the waiting time the colour is dropped, not queued. With a retry_after count of 5000
    // and a failure at 10000, a call at 14999 returns and one at 15000 tries again.
    if (s.last_failure_ms != 0 && now - s.last_failure_ms < impl_->options.retry_after.count()) return;
    ++s.attempts;
    const auto addr = net::ipv4_address(impl_->options.host, impl_->options.port);
    auto fd = addr ? connect_within(*addr, impl_->options.connect_timeout) : std::nullopt;
    const auto hello = lighting_client_name_packet();
    if (!fd || !net::send_all(fd->get(), hello.data(), hello.size())) {
      s.last_failure_ms = now;
      return;
    }
    s.connection = std::move(fd);
  }
  const auto packet = lighting_led_packet(colour);
  if (!net::send_all(s.connection->get(), packet.data(), packet.size())) {
    // Part of the packet may have gone out, which would leave the stream out of step, so the
    // socket is given up. This colour is not sent again.
    s.connection.reset();
    s.last_failure_ms = now;
  }
}

bool LightingLink::connected() const {
  auto l = impl_->state.lock();
  // Tells how the last exchange ended, without probing the socket; a lock that cannot be taken
  // reads as not connected.
  return l && (*l)->connection.has_value();
}

std::uint64_t LightingLink::attempts() const {
  auto l = impl_->state.lock();
  return l ? (*l)->attempts : 0;
}

} // namespace vornix
