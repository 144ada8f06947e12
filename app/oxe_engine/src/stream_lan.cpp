/*
 * Sends the sound being played to the local network and to subscribers in this process as
 * fixed-size PCM packets. The output thread's tap copies samples into a ring of chunks without
 * waiting; deliver, run by the network thread and also by flush and stop, gathers them into
 * blocks, resamples them and cuts packets. Each packet goes to every subscriber's bounded queue
 * and, when there is a socket and a destination, out as a datagram. Locks are taken in the order
 * delivering, buffer, then a channel's mutex.
 */
#include "vornix/oxe_engine/stream_lan.hpp"

#include <cstdlib>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "stream_socket.hpp"
#include "vornix/base/guarded.hpp"
#include "vornix/base/thread.hpp"
#include "vornix/workers/workers.hpp"

namespace vornix {

namespace detail {

// One subscription: a bounded queue between the tap (sender) and one listener (receiver).
struct LanChannel {
  // Guards the queue and both flags, which must be judged together.
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::shared_ptr<const LanPacket>> queue;
  bool sender_gone = false;
  bool receiver_gone = false;

  // Never waits. False when the queue is full or the receiver is gone.
  bool try_send(const std::shared_ptr<const LanPacket> &packet) {
    {
      std::lock_guard g(mutex);
      // A full queue counts as failure, so a listener that stops reading cannot make memory grow
      // or hold up the others.
      if (receiver_gone || queue.size() >= kLanSubscriberCapacity) return false;
      queue.push_back(packet);
    }
    ready.notify_one();
    return true;
  }

  // Queued packets are left in place, so the receiver can still drain them before it sees the end.
  void close_sender() {
    {
      std::lock_guard g(mutex);
      sender_gone = true;
    }
    ready.notify_all();
  }
};

} // namespace detail

namespace {

// Writes the low byte first whatever the machine's own order: 0x1234 becomes 34 12.
void put_u16(std::uint8_t *p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put_u32(std::uint8_t *p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u64(std::uint8_t *p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Scales by 32767 on both sides of zero and cuts the fraction: 0.5 gives 16383 and -1.0 gives
// -32767.
std::int16_t to_pcm16(float v) {
  // NaN falls through both clamps and is cut to 0.
  float x = std::clamp(v, -1.0f, 1.0f) * 32767.0f;
  x = std::clamp(x, -32768.0f, 32767.0f);
  return std::isnan(x) ? std::int16_t{0} : static_cast<std::int16_t>(x);
}

std::uint64_t unix_ns(const Clock &clock) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

} // namespace

std::uint32_t clamp_lan_buffer_ms(std::uint32_t ms) {
  return std::clamp(ms, kLanStreamMinBufferMs, kLanStreamMaxBufferMs);
}

// A block is a fiftieth of a second: 48000 Hz stereo gives 960 frames, 1920 samples. Rates below
// 50 still give one frame, so a block is never empty.
std::size_t lan_block_samples(std::uint32_t rate, std::uint16_t channels) {
  const std::uint32_t r = std::max<std::uint32_t>(rate, 1);
  const std::uint16_t c = std::max<std::uint16_t>(channels, 1);
  return static_cast<std::size_t>(std::max<std::uint32_t>(r / 50, 1)) * c;
}

// Appends stereo PCM to what the vector already holds, by linear interpolation. With input at half
// the stream rate, output frame 3 lies at position 1.5 and takes half each of input frames 1 and
// 2. Each block is resampled on its own, starting at its first frame.
void resample_block_to_pcm(std::span<const float> block, std::uint32_t rate, std::uint16_t channels,
                           std::vector<std::int16_t> &pcm) {
  const std::uint32_t r = std::max<std::uint32_t>(rate, 1);
  const std::size_t ch = std::max<std::uint16_t>(channels, 1);
  const std::size_t frames = block.size() / ch;
  if (frames == 0) return;
  const std::size_t out_frames = std::max<std::uint64_t>(std::uint64_t{frames} * kLanStreamRate / r, 1);
  // Mono is copied to both output channels; with more than two channels only the first two are
  // used.
  const std::size_t right = ch >= 2 ? 1 : 0;
  const double last = static_cast<double>(frames - 1);
  pcm.reserve(pcm.size() + out_frames * 2);
  for (std::size_t i = 0; i < out_frames; ++i) {
    // Held at the last input frame, as there is no following block here to interpolate towards.
    const double p = std::min(static_cast<double>(i) * r / kLanStreamRate, last);
    const std::size_t k = static_cast<std::size_t>(p);
    const std::size_t k1 = std::min(k + 1, frames - 1);
    const float w = static_cast<float>(p - static_cast<double>(k));
    const float l = block[k * ch] * (1.0f - w) + block[k1 * ch] * w;
    const float rt = block[k * ch + right] * (1.0f - w) + block[k1 * ch + right] * w;
    pcm.push_back(to_pcm16(l));
    pcm.push_back(to_pcm16(rt));
  }
}

// The fields sit at fixed offsets that listeners rely on, so changing one breaks them. The span's
// fixed size makes the compiler insist on exactly one payload of samples.
LanPacket encode_lan_packet(std::uint64_t unix_ns_value, std::uint32_t sequence,
                            std::span<const std::int16_t, kLanPacketSamples> pcm) {
  LanPacket p{};
  std::memcpy(p.data(), "OXST", 4);
  put_u64(p.data() + 4, unix_ns_value);
  put_u32(p.data() + 12, sequence);
  put_u16(p.data() + 16, 0);
  // The rate field has 16 bits, so a stream rate above 65535 would not fit.
  put_u16(p.data() + 18, static_cast<std::uint16_t>(kLanStreamRate));
  put_u16(p.data() + 20, 2);
  put_u16(p.data() + 22, static_cast<std::uint16_t>(kLanPayloadBytes));
  std::uint8_t *out = p.data() + kLanPacketHeaderBytes;
  for (std::size_t i = 0; i < kLanPacketSamples; ++i) put_u16(out + 2 * i, static_cast<std::uint16_t>(pcm[i]));
  return p;
}

// ---- receiver -----------------------------------------------------------------------------------

LanPacketReceiver::LanPacketReceiver(std::shared_ptr<detail::LanChannel> channel) : channel_(std::move(channel)) {}

// Leaving the old channel marks it as abandoned, and the sender drops it at the next packet. The
// guard's scope ends before channel_ is replaced, since that may destroy the mutex it holds.
LanPacketReceiver &LanPacketReceiver::operator=(LanPacketReceiver &&o) noexcept {
  if (this != &o) {
    if (channel_) {
      std::lock_guard g(channel_->mutex);
      channel_->receiver_gone = true;
    }
    channel_ = std::move(o.channel_);
  }
  return *this;
}

LanPacketReceiver::~LanPacketReceiver() {
  // A receiver that was moved from has no channel and nothing to give up.
  if (!channel_) return;
  std::lock_guard g(channel_->mutex);
  channel_->receiver_gone = true;
  channel_->queue.clear();
}

// An empty result only means nothing is waiting now; closed() tells whether more can come.
std::optional<std::shared_ptr<const LanPacket>> LanPacketReceiver::try_recv() {
  std::lock_guard g(channel_->mutex);
  if (channel_->queue.empty()) return std::nullopt;
  auto p = std::move(channel_->queue.front());
  channel_->queue.pop_front();
  return p;
}

std::optional<std::shared_ptr<const LanPacket>> LanPacketReceiver::recv() {
  std::unique_lock g(channel_->mutex);
  channel_->ready.wait(g, [&] { return !channel_->queue.empty() || channel_->sender_gone; });
  // The queue is looked at before the flag, so packets sent before the close are still returned
  // and only then does the empty result mark the end.
  if (channel_->queue.empty()) return std::nullopt;
  auto p = std::move(channel_->queue.front());
  channel_->queue.pop_front();
  return p;
}

bool LanPacketReceiver::closed() const {
  std::lock_guard g(channel_->mutex);
  return channel_->sender_gone && channel_->queue.empty();
}

// ---- stream -------------------------------------------------------------------------------------

namespace {

// The tap's hand-over to the network thread: a ring of fixed chunks, written by one tap at a time
// (a second concurrent tap drops its block) and read by one delivery at a time.
inline constexpr std::size_t kTapChunkSamples = 2048;
inline constexpr std::size_t kTapChunks = 128; // about 2.7 s of 48 kHz stereo

struct TapChunk {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  std::size_t count = 0;
  std::array<float, kTapChunkSamples> samples{};
};

// Set once the process stream exists; read by the tap.
std::atomic<LanStream*>& process_stream_pointer() {
  static std::atomic<LanStream*> p{nullptr};
  return p;
}

// The network side's working state, kept under the buffer lock. input collects at most one
// unfinished block, and pcm holds the converted samples that do not yet fill a packet.
struct LanStreamBuffer {
  std::vector<float> input;
  std::uint32_t input_rate = kLanStreamRate;
  std::uint16_t input_channels = 2;
  std::vector<std::int16_t> pcm;
  std::uint32_t sequence = 0;
  std::vector<std::shared_ptr<detail::LanChannel>> subscribers;
  std::optional<sockaddr_in> destination;
};

} // namespace

// written and read only ever grow, and a chunk's slot is the counter modulo kTapChunks. Equal
// counters mean an empty ring, a difference of kTapChunks a full one.
struct LanStream::Impl {
  const Clock &clock;
  net::UniqueFd socket;
  Guarded<LanStreamBuffer> buffer;
  std::atomic<bool> active{false};
  std::atomic<std::uint64_t> packets_sent{0};
  std::atomic<std::uint32_t> buffer_ms{kLanStreamDefaultBufferMs};

  std::unique_ptr<TapChunk[]> chunks = std::make_unique<TapChunk[]>(kTapChunks);
  std::atomic<std::size_t> written{0}; // chunks handed over so far (the tap's)
  std::atomic<std::size_t> read{0};    // chunks delivered so far (the delivery's)
  std::atomic_flag tapping;
  std::mutex delivering; // one delivery at a time; never taken by the tap
  std::jthread network;

  // Real-time side: copies into free chunks; what does not fit is dropped. No lock, no allocation,
  // no system call.
  void hand_over(std::span<const float> samples, std::uint32_t rate, std::uint16_t channels) {
    if (tapping.test_and_set(std::memory_order_acquire)) return;
    const std::size_t ch = std::max<std::uint16_t>(channels, 1);
    // Chunks hold whole frames: with 6 channels 2046 samples are used, so a frame is never split
    // if the ring fills up midway.
    const std::size_t per_chunk = kTapChunkSamples / ch * ch;
    std::size_t w = written.load(std::memory_order_relaxed);
    while (!samples.empty() && per_chunk > 0) {
      // The acquire pairs with the release in deliver, so a slot is overwritten only after its
      // samples have been read.
      if (w - read.load(std::memory_order_acquire) >= kTapChunks) break;
      TapChunk& c = chunks[w % kTapChunks];
      c.rate = rate;
      c.channels = channels;
      c.count = std::min(samples.size(), per_chunk);
      std::copy_n(samples.begin(), c.count, c.samples.begin());
      samples = samples.subspan(c.count);
      // Published only after the chunk is filled; the release makes its contents visible to
      // deliver's acquire.
      written.store(++w, std::memory_order_release);
    }
    tapping.clear(std::memory_order_release);
  }

  // Network side: turns the handed-over chunks into packets for the subscribers and the socket.
  void deliver() {
    std::lock_guard d(delivering);
    std::size_t r = read.load(std::memory_order_relaxed);
    // Chunks that arrive after this read wait for the next call, so a busy tap cannot keep one
    // delivery running forever.
    const std::size_t w = written.load(std::memory_order_acquire);
    if (r == w) return;
    auto l = buffer.lock();
    // read has not moved, so the chunks stay in the ring for a later attempt.
    if (!l) return;
    for (; r != w; ++r) {
      const TapChunk& c = chunks[r % kTapChunks];
      absorb(**l, std::span<const float>(c.samples.data(), c.count), c.rate, c.channels);
      // Advanced after each chunk, not at the end, so the tap gets slots back while delivery goes
      // on.
      read.store(r + 1, std::memory_order_release);
    }
  }

  // The block's rate and layout are those in force when its first sample arrived.
  void absorb(LanStreamBuffer& b, std::span<const float> samples, std::uint32_t rate, std::uint16_t channels) {
    while (!samples.empty()) {
      if (b.input.empty()) {
        b.input_rate = std::max<std::uint32_t>(rate, 1);
        b.input_channels = std::max<std::uint16_t>(channels, 1);
      }
      const std::size_t block_len = lan_block_samples(b.input_rate, b.input_channels);
      // With a block of 1920 and 1500 already held, 420 of 2048 new samples complete it and the
      // other 1628 begin the next. The inner min keeps the subtraction from wrapping.
      const std::size_t take = std::min(samples.size(), block_len - std::min(block_len, b.input.size()));
      b.input.insert(b.input.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
      samples = samples.subspan(take);
      if (b.input.size() >= block_len) flush_block(b, block_len);
    }
  }

  void start_network() {
    auto body = [this](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any idle;
      while (!stop.stop_requested()) {
        deliver();
        std::unique_lock g(m);
        // A packet is 20 ms of sound: a 5 ms poll keeps the delay small without waking the tap.
        idle.wait_for(g, stop, std::chrono::milliseconds(5), [] { return false; });
      }
    };
    // If no thread can be started, the stream still exists, but samples are delivered only by
    // flush and stop.
    if (auto t = spawn_worker_thread("vornix-oxe-lan", body)) network = std::move(*t);
  }

  explicit Impl(const LanStreamOptions &o) : clock(o.clock != nullptr ? *o.clock : system_clock()) {
    net::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd) {
      sockaddr_in any{};
      any.sin_family = AF_INET;
      any.sin_port = 0;
      any.sin_addr.s_addr = htonl(INADDR_ANY);
      int on = 1;
      // The socket is kept only if both calls succeed, since sending to a broadcast address is
      // refused without the option. Otherwise it is closed here and subscribers are still served.
      if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&any), sizeof any) == 0 &&
          ::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0)
        socket = std::move(fd);
    }
    auto l = buffer.lock();
    if (l) {
      (*l)->input.reserve(8192);
      (*l)->destination = net::ipv4_address(o.destination_host, o.destination_port);
    }
  }

  // Under the buffer's lock: the first block-length samples become PCM and every full payload a packet.
  void flush_block(LanStreamBuffer &b, std::size_t block_len) {
    resample_block_to_pcm(std::span<const float>(b.input.data(), block_len), b.input_rate, b.input_channels, b.pcm);
    b.input.erase(b.input.begin(), b.input.begin() + static_cast<std::ptrdiff_t>(block_len));
    if (b.pcm.size() < kLanPacketSamples) return;
    // Packets cut in the same flush share this time; the sequence number tells them apart and
    // starts at 1.
    const std::uint64_t now = unix_ns(clock);
    std::size_t used = 0;
    while (b.pcm.size() - used >= kLanPacketSamples) {
      ++b.sequence;
      auto packet = std::make_shared<const LanPacket>(encode_lan_packet(
          now, b.sequence, std::span<const std::int16_t, kLanPacketSamples>(b.pcm.data() + used, kLanPacketSamples)));
      used += kLanPacketSamples;
      std::erase_if(b.subscribers, [&](const std::shared_ptr<detail::LanChannel> &s) {
        if (s->try_send(packet)) return false;
        // A listener that fell behind is closed and removed. It can still read what was queued,
        // then sees the end.
        s->close_sender();
        return true;
      });
      // The send does not wait and its result is ignored: a datagram that cannot go out at once is
      // lost, as late sound would be of no use.
      if (socket && b.destination)
        (void)::sendto(socket.get(), packet->data(), packet->size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr *>(&*b.destination), sizeof(sockaddr_in));
    }
    // The remainder stays at the front and opens the next packet.
    b.pcm.erase(b.pcm.begin(), b.pcm.begin() + static_cast<std::ptrdiff_t>(used));
  }

  StreamStatus status() const {
    return StreamStatus{.active = active.load(),
                        .udp_port = kLanStreamPort,
                        .buffer_ms = buffer_ms.load(std::memory_order_relaxed),
                        .codec = std::string(kLanStreamCodec),
                        .packets_sent = packets_sent.load()};
  }
};

// The thread starts only after Impl is fully built, because its body uses the buffer, the ring and
// the socket.
LanStream::LanStream(LanStreamOptions options) : impl_(std::make_unique<Impl>(options)) { impl_->start_network(); }

LanStream::~LanStream() {
  // The thread is joined first, so no delivery is running when the subscribers are closed. Closing
  // them wakes any receiver blocked in recv.
  if (impl_->network.joinable()) {
    impl_->network.request_stop();
    impl_->network.join();
  }
  if (auto l = impl_->buffer.lock())
    for (auto &s : (*l)->subscribers) s->close_sender();
}

void LanStream::tap(std::span<const float> samples, std::uint32_t rate, std::uint16_t channels) {
  if (!impl_->active.load(std::memory_order_acquire) || samples.empty()) return;
  impl_->hand_over(samples, rate, channels);
}

void LanStream::flush() { impl_->deliver(); }

StreamStatus LanStream::start(std::optional<std::uint32_t> buffer_ms) {
  // Without a value the current setting stays. It is stored before active, so whoever sees the
  // stream on also sees the new setting.
  if (buffer_ms) impl_->buffer_ms.store(clamp_lan_buffer_ms(*buffer_ms), std::memory_order_relaxed);
  impl_->active.store(true, std::memory_order_release);
  return impl_->status();
}

StreamStatus LanStream::stop() {
  // Turned off before the delivery, so that later taps are refused while the ring is emptied.
  impl_->active.store(false, std::memory_order_release);
  // What was played before the stop still goes out; only a partial block is discarded.
  impl_->deliver();
  if (auto l = impl_->buffer.lock()) (*l)->input.clear();
  return impl_->status();
}

StreamStatus LanStream::status() const { return impl_->status(); }

bool LanStream::active() const { return impl_->active.load(); }

LanPacketReceiver LanStream::subscribe() {
  auto channel = std::make_shared<detail::LanChannel>();
  auto l = impl_->buffer.lock();
  if (l) (*l)->subscribers.push_back(channel);
  else channel->close_sender();
  return LanPacketReceiver(std::move(channel));
}

void LanStream::add_packets_sent(std::uint64_t n) { impl_->packets_sent.fetch_add(n); }

bool LanStream::has_socket() const { return static_cast<bool>(impl_->socket); }

Status LanStream::set_destination(std::string_view host, std::uint16_t port) {
  auto addr = net::ipv4_address(host, port);
  // A bad address is refused before the lock is taken, and the previous destination stays in
  // force.
  if (!addr) return fail(fmt::format("dirección IPv4 no válida: {}", host));
  auto l = TRY(impl_->buffer.lock());
  l->destination = addr;
  return {};
}

LanStream &process_lan_stream() {
  // With the party kept to this machine (VORNIX_PARTY_LOOPBACK), its sound stays here too.
  static LanStream stream([] {
    LanStreamOptions o;
    if (const char* loopback = std::getenv("VORNIX_PARTY_LOOPBACK"); loopback != nullptr && std::string_view(loopback) == "1")
      o.destination_host = "127.0.0.1";
    return o;
  }());
  // Stored after construction with release order, so a tap that sees the pointer also sees a
  // complete stream. Later calls store the same address again.
  process_stream_pointer().store(&stream, std::memory_order_release);
  return stream;
}

void lan_stream_tap(std::span<const float> samples, std::uint32_t rate, std::uint16_t channels) {
  // The output thread never creates the stream (a socket, a thread): until a command has, it is off.
  if (LanStream* s = process_stream_pointer().load(std::memory_order_acquire)) s->tap(samples, rate, channels);
}

StreamStatus lan_stream_start(std::uint32_t buffer_ms) { return process_lan_stream().start(buffer_ms); }

StreamStatus lan_stream_status() { return process_lan_stream().status(); }

LanPacketReceiver lan_stream_subscribe() { return process_lan_stream().subscribe(); }

StreamStatus start_oxe_stream_cmd(std::optional<std::uint32_t> buffer_ms, LanStream& stream) { return stream.start(buffer_ms); }

StreamStatus stop_oxe_stream_cmd(LanStream& stream) { return stream.stop(); }

StreamStatus get_oxe_stream_status_cmd(LanStream& stream) { return stream.status(); }

} // namespace vornix
