#pragma once

// The LAN audio stream: what the engine plays, copied as 20 ms packets of 48 kHz stereo 16-bit PCM
// to in-process subscribers (the party server's listeners) and as UDP broadcasts.
//
// Packet, 3864 bytes, numbers little-endian: "OXST", u64 wall-clock nanoseconds of the block,
// u32 sequence (1 for the first), u16 0, u16 48000, u16 2, u16 3840, then 960 interleaved frames.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vornix/base/clock.hpp"
#include "vornix/base/error.hpp"
#include "vornix/base/json.hpp"

namespace vornix {

inline constexpr std::uint16_t kLanStreamPort = 28769;
inline constexpr std::string_view kLanStreamBroadcastHost = "255.255.255.255";
inline constexpr std::string_view kLanStreamCodec = "pcm_s16";
inline constexpr std::uint32_t kLanStreamDefaultBufferMs = 100;
inline constexpr std::uint32_t kLanStreamMinBufferMs = 50;
inline constexpr std::uint32_t kLanStreamMaxBufferMs = 200;
inline constexpr std::uint32_t kLanStreamRate = 48000;
inline constexpr std::size_t kLanPacketHeaderBytes = 24;
inline constexpr std::size_t kLanPacketSamples = 1920; // 960 stereo frames
inline constexpr std::size_t kLanPayloadBytes = kLanPacketSamples * 2;
inline constexpr std::size_t kLanPacketBytes = kLanPacketHeaderBytes + kLanPayloadBytes;
inline constexpr std::size_t kLanSubscriberCapacity = 64;

using LanPacket = std::array<std::uint8_t, kLanPacketBytes>;

struct StreamStatus {
  bool active = false;
  std::uint16_t udp_port = kLanStreamPort;
  std::uint32_t buffer_ms = kLanStreamDefaultBufferMs;
  std::string codec{kLanStreamCodec};
  std::uint64_t packets_sent = 0;

  friend bool operator==(const StreamStatus &, const StreamStatus &) = default;
};

// ---- pure pieces --------------------------------------------------------------------------------

[[nodiscard]] std::uint32_t clamp_lan_buffer_ms(std::uint32_t ms);

// Samples of one 20 ms block for this rate and channel count: max(rate / 50, 1) × channels, where a
// rate or channel count of 0 counts as 1.
[[nodiscard]] std::size_t lan_block_samples(std::uint32_t rate, std::uint16_t channels);

// Resamples one block of interleaved float samples to 48 kHz stereo by linear interpolation and
// appends the 16-bit values (left before right) to `pcm`. Values are clamped to ±1, so -1.0 and
// anything below give -32767. Mono input feeds both sides.
void resample_block_to_pcm(std::span<const float> block, std::uint32_t rate, std::uint16_t channels,
                           std::vector<std::int16_t> &pcm);

[[nodiscard]] LanPacket encode_lan_packet(std::uint64_t unix_ns, std::uint32_t sequence,
                                          std::span<const std::int16_t, kLanPacketSamples> pcm);

// ---- subscriptions ------------------------------------------------------------------------------

namespace detail {
struct LanChannel;
}

// The receiving end of a subscription: at most 64 packets wait; a subscriber that lets them fill up
// is dropped by the stream at its next packet, and then finds the channel closed.
class LanPacketReceiver {
public:
  explicit LanPacketReceiver(std::shared_ptr<detail::LanChannel> channel);
  LanPacketReceiver(LanPacketReceiver &&) noexcept = default;
  LanPacketReceiver &operator=(LanPacketReceiver &&) noexcept;
  ~LanPacketReceiver();

  // Nothing when no packet waits.
  [[nodiscard]] std::optional<std::shared_ptr<const LanPacket>> try_recv();
  // Waits until a packet arrives or the stream drops the subscription (nothing then).
  [[nodiscard]] std::optional<std::shared_ptr<const LanPacket>> recv();
  // The stream dropped the sending end and no packet waits.
  [[nodiscard]] bool closed() const;

private:
  std::shared_ptr<detail::LanChannel> channel_;
};

// ---- the stream ---------------------------------------------------------------------------------

struct LanStreamOptions {
  // Where the datagrams go; an IPv4 address text. Tests use 127.0.0.1.
  std::string destination_host{kLanStreamBroadcastHost};
  std::uint16_t destination_port = kLanStreamPort;
  // Wall clock of the packets; the real one when null.
  const Clock *clock = nullptr;
};

// Any thread. The tap runs on the output's real-time thread: one atomic load per call while the
// stream is off; while it is on, a copy into a preallocated ring that the stream's network thread
// ("vornix-oxe-lan") empties every 5 ms. The tap takes no lock, allocates nothing and makes no
// system call; a block that finds the ring full is dropped.
class LanStream {
public:
  // Binds a UDP socket to 0.0.0.0 port 0 with broadcast enabled; without one, packets reach the
  // subscribers only.
  explicit LanStream(LanStreamOptions options = {});
  ~LanStream();
  LanStream(const LanStream &) = delete;
  LanStream &operator=(const LanStream &) = delete;

  // The samples one source returned, interleaved, with its rate and channel count. On the network
  // thread, every 20 ms block that fills up is resampled, cut into packets, offered to the
  // subscribers without waiting and sent as one datagram each.
  void tap(std::span<const float> samples, std::uint32_t rate, std::uint16_t channels);
  // Delivers what the tap handed over now, on the calling thread, instead of at the next round of
  // the network thread.
  void flush();

  // Stores the buffer setting cut to 50..200 ms, sets the active flag and reports the status.
  StreamStatus start(std::optional<std::uint32_t> buffer_ms);
  // Clears the flag, delivers what was handed over and discards the samples that wait for a full
  // block (kept when the lock is poisoned).
  StreamStatus stop();
  [[nodiscard]] StreamStatus status() const;
  [[nodiscard]] bool active() const;

  // A new subscription; closed at once when the buffer's lock is poisoned.
  [[nodiscard]] LanPacketReceiver subscribe();
  // Counted by the party server for each packet it forwards to a listener.
  void add_packets_sent(std::uint64_t n = 1);

  [[nodiscard]] bool has_socket() const;
  // Fails when the host is not an IPv4 address; the old destination stays.
  [[nodiscard]] Status set_destination(std::string_view host, std::uint16_t port);

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide stream, created on first use (a second caller waits for the first).
[[nodiscard]] LanStream &process_lan_stream();

// The process-wide operations of the engine's sources and the party server.
void lan_stream_tap(std::span<const float> samples, std::uint32_t rate, std::uint16_t channels);
StreamStatus lan_stream_start(std::uint32_t buffer_ms);
[[nodiscard]] StreamStatus lan_stream_status();
[[nodiscard]] LanPacketReceiver lan_stream_subscribe();

// Front-end commands that switch the LAN audio stream and report its status. They start no thread
// and never fail; the stream is the process-wide one unless a test hands its own.
// `bufferMs`, when given, is cut to 50..200 ms; then the stream is switched on.
[[nodiscard]] StreamStatus start_oxe_stream_cmd(std::optional<std::uint32_t> buffer_ms, LanStream& stream = process_lan_stream());
// Switches the stream off and discards the samples that wait for a full block.
[[nodiscard]] StreamStatus stop_oxe_stream_cmd(LanStream& stream = process_lan_stream());
[[nodiscard]] StreamStatus get_oxe_stream_status_cmd(LanStream& stream = process_lan_stream());

} // namespace vornix

template <> struct vornix::json::Record<vornix::StreamStatus> {
  static constexpr std::string_view name = "StreamStatus";
  static constexpr auto fields = std::tuple{json::required("active", &StreamStatus::active),
                                            json::required("udp_port", &StreamStatus::udp_port),
                                            json::required("buffer_ms", &StreamStatus::buffer_ms),
                                            json::required("codec", &StreamStatus::codec),
                                            json::required("packets_sent", &StreamStatus::packets_sent)};
};
