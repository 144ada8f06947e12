/*
 * Checks the LAN audio stream from the packet bytes up to the start, stop and status commands.
 * Most stream tests follow one path: start the stream, push float samples through tap, call flush,
 * then read the packets from a loopback UDP socket or a subscription. The flush matters because
 * packets are built away from the tapping thread. Manual and blocking clocks control the time
 * stamp, and a replaced global operator new lets one test prove that tapping does not allocate.
 */
#include "vornix/oxe_engine/stream_lan.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <new>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>

#include "vornix/oxe_engine/stream_lan.hpp"

// Counts the allocations of the thread that asks for it (the tap must make none).
namespace {
// Both are per thread, so allocations made by the network side or the test runner never enter the
// count of the thread being measured.
thread_local bool g_counting = false;
thread_local int g_allocations = 0;
} // namespace

// Replaces the allocator for the whole test program. A request for 0 bytes asks malloc for 1,
// because malloc(0) may return null while operator new must not.
void* operator new(std::size_t n) {
  if (g_counting) ++g_allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// g++ pairs the replaced new with the library's delete when it inlines them and warns of a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
// The sized form has to be replaced too, since memory from the new above must go back to free.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace vornix {
namespace {

// A UDP socket on 127.0.0.1 that the stream is pointed at.
class UdpPeer {
public:
  // The address leaves the port at 0, so the system picks a free one and getsockname reads it
  // back. Parallel test runs therefore do not collide on a fixed port.
  UdpPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~UdpPeer() { ::close(fd_); }
  [[nodiscard]] std::uint16_t port() const { return port_; }

  // The next datagram; empty when none is waiting. Datagrams on loopback arrive before sendto returns.
  std::vector<std::uint8_t> receive() {
    pollfd p{fd_, POLLIN, 0};
    // A time-out of 0 means this never waits, so a caller expecting a packet must flush the stream
    // first.
    if (::poll(&p, 1, 0) != 1) return {};
    // Larger than a UDP payload can be, so no datagram is cut short.
    std::vector<std::uint8_t> buf(65536);
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    buf.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return buf;
  }

private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Reads low byte first. The top byte is widened to unsigned before the shift, because a value such
// as 0xA1 shifted by 24 would not fit a signed int.
std::uint32_t u32_at(const std::uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t{p[3]} << 24; }
// The index counts interleaved samples: frame f has its left side at 2f and its right at 2f + 1.
std::int16_t pcm_at(const LanPacket &p, std::size_t i) {
  return static_cast<std::int16_t>(p[kLanPacketHeaderBytes + 2 * i] | p[kLanPacketHeaderBytes + 2 * i + 1] << 8);
}

// Member order matters: the stream takes the peer's port and the clock's address, so both must be
// built before it, and they are destroyed after it.
struct StreamFixture : ::testing::Test {
  ManualClock clock{std::chrono::system_clock::time_point{std::chrono::nanoseconds{1'700'000'000'123'456'789}}};
  UdpPeer peer;
  LanStream stream{LanStreamOptions{.destination_host = "127.0.0.1", .destination_port = peer.port(), .clock = &clock}};
};

TEST(LanPacketTest, HeaderAndPayloadByteForByte) {
  std::vector<std::int16_t> pcm(kLanPacketSamples);
  // Fills -960 to 959, so negative samples and the last position are both checked.
  std::iota(pcm.begin(), pcm.end(), std::int16_t{-960});
  const LanPacket p = encode_lan_packet(0x0102030405060708ull, 0xA1B2C3D4u, std::span<const std::int16_t, kLanPacketSamples>(pcm));
  // Numbers go low byte first: 0x80 0xBB is 48000, and 0x00 0x0F is 3840, the bytes of 1920
  // two-byte samples. With the 24 header bytes that makes 3864.
  const std::uint8_t header[24] = {'O', 'X', 'S', 'T', 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
                                   0xD4, 0xC3, 0xB2, 0xA1, 0, 0, 0x80, 0xBB, 2, 0, 0x00, 0x0F};
  ASSERT_EQ(p.size(), 3864u);
  EXPECT_EQ(std::memcmp(p.data(), header, 24), 0);
  EXPECT_EQ(p[24], 0x40); // -960 = 0xFC40
  EXPECT_EQ(p[25], 0xFC);
  EXPECT_EQ(pcm_at(p, 1919), 959);
}

TEST(LanPacketTest, ResamplingTable) {
  struct Case {
    std::string_view name;
    std::uint32_t rate;
    std::uint16_t channels;
    std::size_t block;
    std::size_t out_frames;
  };
  // A block holds 20 ms of input: 44100 / 50 × 2 channels = 1764 samples. At rate 1 that would
  // round to nothing, so a block is at least one frame, and that one frame lasts a second, or
  // 48000 output frames.
  const Case cases[] = {{"48k stereo", 48000, 2, 1920, 960},
                        {"44.1k stereo", 44100, 2, 1764, 960},
                        {"96k stereo", 96000, 2, 3840, 960},
                        {"48k mono", 48000, 1, 960, 960},
                        {"rate 0 counts as 1", 0, 2, 2, 48000},
                        {"channels 0 count as 1", 48000, 0, 960, 960}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lan_block_samples(c.rate, c.channels), c.block);
    std::vector<float> block(c.block, 0.25f);
    std::vector<std::int16_t> pcm;
    resample_block_to_pcm(block, c.rate, c.channels, pcm);
    EXPECT_EQ(pcm.size(), c.out_frames * 2);
    // 0.25 × 32767 = 8191.75, and the fraction is dropped.
    EXPECT_EQ(pcm.front(), 8191);
  }
}

TEST(LanPacketTest, InterpolatesAt44100AndClampsValues) {
  // A ramp over 882 frames, left rising and right falling.
  std::vector<float> block(1764);
  // The slope is 1/1000 per frame, so the expected value at any input position is that position
  // divided by 1000.
  for (std::size_t i = 0; i < 882; ++i) {
    block[2 * i] = static_cast<float>(i) / 1000.0f;
    block[2 * i + 1] = -static_cast<float>(i) / 1000.0f;
  }
  std::vector<std::int16_t> pcm;
  resample_block_to_pcm(block, 44100, 2, pcm);
  ASSERT_EQ(pcm.size(), 1920u);
  // Output frame 10 reads input position 10 × 44100 / 48000 = 9.1875.
  EXPECT_EQ(pcm[20], static_cast<std::int16_t>(0.0091875f * 32767.0f));
  // About -301.05 becomes -301: truncation goes toward zero, so both sides stay symmetric.
  EXPECT_EQ(pcm[21], static_cast<std::int16_t>(-0.0091875f * 32767.0f));
  // The last frames hold at the last input frame.
  EXPECT_EQ(pcm[1918], static_cast<std::int16_t>(0.881f * 32767.0f));

  // Each call appends one frame to the same vector, so the three calls fill indices 0 to 5. Values
  // are limited to ±1 before scaling, which is why -1.5 gives -32767 and not -32768.
  std::vector<std::int16_t> out;
  resample_block_to_pcm(std::vector<float>{1.5f, -1.5f}, 48000, 2, out);
  resample_block_to_pcm(std::vector<float>{-1.0f, 1.0f}, 48000, 2, out);
  resample_block_to_pcm(std::vector<float>{0.5f, -0.5f}, 48000, 2, out);
  EXPECT_EQ(out[0], 32767);
  EXPECT_EQ(out[1], -32767);
  EXPECT_EQ(out[2], -32767);
  EXPECT_EQ(out[3], 32767);
  EXPECT_EQ(out[4], 16383);
  EXPECT_EQ(out[5], -16383);
}

TEST_F(StreamFixture, InactiveTapKeepsNothingAndActiveTapBroadcastsOnLoopback) {
  ASSERT_TRUE(stream.has_socket());
  // One full stereo block, loud enough to stand out if it were kept and sent after the start.
  std::vector<float> stale(1920, 0.9f);
  stream.tap(stale, 48000, 2);
  EXPECT_TRUE(peer.receive().empty());

  stream.start(std::nullopt);
  // Mono 48 kHz in uneven pieces: one 960-frame block, one packet.
  std::vector<float> mono(960);
  for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = static_cast<float>(i) / 2000.0f;
  stream.tap(std::span(mono).first(100), 48000, 1);
  EXPECT_TRUE(peer.receive().empty());
  // The remaining 860 samples complete the block of 960.
  stream.tap(std::span(mono).subspan(100), 48000, 1);
  stream.flush();

  const auto d = peer.receive();
  ASSERT_EQ(d.size(), kLanPacketBytes);
  EXPECT_EQ(std::memcmp(d.data(), "OXST", 4), 0);
  std::uint64_t ns = 0;
  std::memcpy(&ns, d.data() + 4, 8);
  EXPECT_EQ(ns, 1'700'000'000'123'456'789ull);
  // Numbering starts at 1; the block tapped while inactive used up no number.
  EXPECT_EQ(u32_at(d.data() + 12), 1u);
  LanPacket p{};
  std::copy(d.begin(), d.end(), p.begin());
  for (std::size_t i : {0u, 1u, 500u, 959u}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pcm_at(p, 2 * i), pcm_at(p, 2 * i + 1)); // mono feeds both sides
    EXPECT_EQ(pcm_at(p, 2 * i), static_cast<std::int16_t>(mono[i] * 32767.0f));
  }
  EXPECT_TRUE(peer.receive().empty());
}

// The first block was complete before the stop, so its packet still goes out as 1. Stopping does
// not reset the counter, so the block after the restart is 2.
TEST_F(StreamFixture, SequenceContinuesAcrossStopAndStopDiscardsWaitingSamples) {
  auto sub = stream.subscribe();
  std::vector<float> block(1920, 0.1f);
  stream.start(120);
  stream.tap(block, 48000, 2);
  stream.tap(std::span(block).first(1000), 48000, 2); // waits for a full block
  stream.stop();
  stream.tap(block, 48000, 2); // off: ignored
  stream.start(std::nullopt);
  stream.tap(block, 48000, 2);
  stream.flush();

  std::vector<std::uint32_t> seqs;
  while (auto p = sub.try_recv()) seqs.push_back(u32_at((*p)->data() + 12));
  EXPECT_EQ(seqs, (std::vector<std::uint32_t>{1, 2}));
  int datagrams = 0;
  while (!peer.receive().empty()) ++datagrams;
  // Subscribers and the UDP destination receive the same packets.
  EXPECT_EQ(datagrams, 2);
}

TEST_F(StreamFixture, SubscriberThatNeverReadsIsDroppedAtThe65thPacket) {
  auto idle = stream.subscribe();
  auto reader = stream.subscribe();
  stream.start(std::nullopt);
  std::vector<float> block(1920, 0.0f);
  // Flushing and reading in every round keeps the reader's queue short, while the idle one gains a
  // packet each time until its limit of 64.
  for (int i = 0; i < 65; ++i) {
    stream.tap(block, 48000, 2);
    stream.flush();
    ASSERT_TRUE(reader.try_recv().has_value());
  }
  EXPECT_FALSE(reader.closed());
  int waiting = 0;
  while (idle.try_recv()) ++waiting;
  EXPECT_EQ(waiting, 64);
  EXPECT_TRUE(idle.closed());
  // Once the queue is closed and drained, recv reports the end.
  EXPECT_FALSE(idle.recv().has_value());
}

// A wall clock whose reading blocks until released: the packets' time stamp is read on the side
// that builds packets, so a stuck network side shows whether the tap waits for it.
class GateClock final : public Clock {
public:
  std::chrono::system_clock::time_point now() const override {
    // Set before the wait, so the test can tell that the network side is now stuck here. The wait
    // has a limit, so a failed test still ends.
    entered = true;
    (void)opened.wait_for(std::chrono::seconds(20));
    return std::chrono::system_clock::time_point{};
  }
  std::chrono::steady_clock::time_point steady() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds d) const override { std::this_thread::sleep_for(d); }
  mutable std::atomic<bool> entered{false};
  std::promise<void> gate;
  // Must be declared after the gate it is made from. Being shared, it can be waited on for every
  // packet, and after the release each wait returns at once.
  std::shared_future<void> opened = gate.get_future().share();
};

TEST(LanStreamTap, TheTapNeitherAllocatesNorWaitsForTheNetworkSide) {
  GateClock clock;
  LanStream stream{LanStreamOptions{.destination_host = "127.0.0.1", .clock = &clock}};
  auto sub = stream.subscribe();
  stream.start(std::nullopt);
  std::vector<float> block(1920, 0.25f);

  // A full block: the network side starts building its packet and blocks on the clock.
  stream.tap(block, 48000, 2);
  for (int i = 0; i < 20000 && !clock.entered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(clock.entered);

  // Runs on its own thread so that a blocked tap can be noticed from here. Counting is switched on
  // only around the taps, while the first packet is still held at the clock.
  auto tapped = std::async(std::launch::async, [&] {
    g_counting = true;
    g_allocations = 0;
    for (int i = 0; i < 10; ++i) stream.tap(block, 44100, 2);
    g_counting = false;
    return g_allocations;
  });
  // Bounded only so that a tap stuck behind the network side fails instead of hanging.
  const bool returned = tapped.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the tap waited for the network side";
  // The gate opens even when the check above failed; get() would otherwise wait behind a tap that
  // is itself waiting.
  clock.gate.set_value();
  EXPECT_EQ(tapped.get(), 0) << "the tap allocated";

  stream.flush();
  // 19200 / 1764 gives 10 full blocks; the 1560 samples left over make no packet.
  int packets = 0;
  while (sub.try_recv()) ++packets;
  // 1920 + 10 × 1920 samples: one 48 kHz block, then 19200 samples in 1764-sample 44.1 kHz blocks.
  EXPECT_EQ(packets, 1 + 10);
}

TEST(StreamCommandsTest, StatusAndBufferSetting) {
  LanStream stream{LanStreamOptions{.destination_host = "127.0.0.1"}};
  EXPECT_EQ(json::to_text(get_oxe_stream_status_cmd(stream)),
            R"({"active":false,"udp_port":28769,"buffer_ms":100,"codec":"pcm_s16","packets_sent":0})");
  EXPECT_FALSE(stop_oxe_stream_cmd(stream).active);

  struct Case {
    std::string_view name;
    std::optional<std::uint32_t> buffer_ms;
    std::uint32_t stored;
  };
  // Values are held to 50 to 200 ms. The rows share one stream and must stay in this order,
  // because an absent value keeps what the row before stored.
  const Case cases[] = {{"absent keeps the first 100", std::nullopt, 100}, {"10 is raised", 10, 50},
                        {"500 is cut", 500, 200},                          {"120 kept", 120, 120},
                        {"absent keeps the last", std::nullopt, 120}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = start_oxe_stream_cmd(c.buffer_ms, stream);
    EXPECT_TRUE(s.active);
    EXPECT_EQ(s.buffer_ms, c.stored);
  }
  stream.add_packets_sent(3);
  // Stopping keeps the packet count, so the 3 added above is still reported.
  const auto s = stop_oxe_stream_cmd(stream);
  EXPECT_FALSE(s.active);
  EXPECT_EQ(s.packets_sent, 3u);
  EXPECT_FALSE(stream.set_destination("not-an-address", 1).has_value());
}

} // namespace
} // namespace vornix
