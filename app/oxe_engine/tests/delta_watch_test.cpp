#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cstring>

#include <future>
#include <gtest/gtest.h>

#include "vornix/base/ids.hpp"
#include "vornix/emit/recording_sink.hpp"
#include "vornix/oxe/output.hpp"
#include "vornix/oxe/output_virtual.hpp"
#include "vornix/oxe_engine/delta_watch_frames.hpp"
#include "vornix/oxe_engine/delta_watch_lighting.hpp"
#include "vornix/oxe_engine/delta_watch_thread.hpp"
#include "vornix/oxe_engine/engine.hpp"
#include "vornix/oxe_engine/status.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace fs = std::filesystem;

namespace vornix {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes le32(std::uint32_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)}; }
Bytes f32(float v) { return le32(std::bit_cast<std::uint32_t>(v)); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A stand-in lighting server on 127.0.0.1: the kernel completes connections before accept(), so a
// test sends first and then reads exactly what arrived.
class LightingServer {
public:
  LightingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~LightingServer() {
    if (client_ >= 0) ::close(client_);
    close();
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // Exactly n bytes of the (first) connection; fewer when the peer never sends them.
  Bytes read(std::size_t n) {
    if (client_ < 0) client_ = ::accept(fd_, nullptr, nullptr);
    Bytes out(n);
    std::size_t got = 0;
    while (got < n) {
      pollfd p{client_, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) break;
      const ssize_t r = ::recv(client_, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }
  // Whether a connection is waiting to be accepted.
  bool pending() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

private:
  int fd_ = -1;
  int client_ = -1;
  std::uint16_t port_ = 0;
};

std::uint16_t closed_port() {
  LightingServer s;
  const auto port = s.port();
  s.close();
  return port;
}

Bytes decode_frame(const std::string &payload_json) {
  auto v = json::parse(payload_json);
  EXPECT_TRUE(v.has_value());
  auto bytes = base64_decode(v->text);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(Bytes{});
}

TEST(DeltaFramesTest, PlaybackDeltaByteForByte) {
  const PlaybackDeltaValues v{.position_secs = 12.5,
                              .duration_secs = 180.25,
                              .active = true,
                              .gain_linear = 0.82f,
                              .crossfading = true,
                              .last_seek_latency_ms = 15.7f,
                              .avg_output_latency_ms = 11.0f,
                              .last_tta_ms = 42.5f};
  EXPECT_EQ(playback_delta_payload(7, kDeltaPosition, v), cat({{1}, le32(7), {1}, f32(12.5f)}));
  const Bytes full = cat({{1}, le32(0xDEADBEEF), {0xFF}, f32(12.5f), f32(180.25f), {1}, f32(0.82f), {1}, f32(15.7f),
                          f32(11.0f), f32(42.5f)});
  EXPECT_EQ(full.size(), 32u);
  EXPECT_EQ(playback_delta_payload(0xDEADBEEF, 0xFF, v), full);
  EXPECT_EQ(playback_delta_payload(1, kDeltaActive | kDeltaCrossfading, PlaybackDeltaValues{}), (Bytes{1, 1, 0, 0, 0, 20, 0, 0}));

  struct Case {
    std::string_view name;
    PlaybackDeltaValues now;
    std::uint8_t mask;
  };
  const Case cases[] = {{"position within 0.02", {.position_secs = 0.02}, 0},
                        {"position past 0.02", {.position_secs = 0.021}, kDeltaPosition},
                        {"duration within 0.05", {.duration_secs = 0.05}, 0},
                        {"gain past 0.001", {.gain_linear = 0.0011f}, kDeltaGain},
                        {"latencies within 0.5", {.last_seek_latency_ms = 0.5f, .avg_output_latency_ms = 0.5f, .last_tta_ms = 0.5f}, 0},
                        {"latencies past 0.5",
                         {.last_seek_latency_ms = 0.6f, .avg_output_latency_ms = -0.6f, .last_tta_ms = 0.6f},
                         kDeltaSeekLatency | kDeltaOutputLatency | kDeltaTimeToAudio}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(playback_delta_mask(PlaybackDeltaValues{}, c.now), c.mask);
  }
}

TEST(DeltaFramesTest, EngineVitalsByteForByte) {
  OxeStatusReport s;
  s.exclusive_active = true;
  s.device_switching = false;
  s.named_workers = 300;
  s.cache_hit_rate = 0.8766f;
  s.cache_entries = 70000;
  s.vornix_ram_mb = 123.5f;
  s.output_peak = 0.456f;
  s.avg_output_latency_ms = 10.5f;
  const Bytes want = cat({{1, 0, 255}, {0x6D, 0x03}, {0xFF, 0xFF}, {124, 0}, {46}, f32(10.5f)});
  const auto got = engine_vitals_payload(s);
  EXPECT_EQ(Bytes(got.begin(), got.end()), want);

  s.cache_hit_rate = 1.5f;
  s.vornix_ram_mb = -3.0f;
  s.output_peak = 2.0f;
  auto v = encode_engine_telemetry(s);
  EXPECT_EQ(v[3] | v[4] << 8, 1000);
  EXPECT_EQ(v[7] | v[8] << 8, 0);
  EXPECT_EQ(v[9], 100);
  s.cache_hit_rate = -0.5f;
  s.vornix_ram_mb = 1e9f;
  v = engine_vitals_payload(s);
  EXPECT_EQ(v[3] | v[4] << 8, 0);
  EXPECT_EQ(v[7] | v[8] << 8, 65535);
}

TEST(DeltaFramesTest, TrackerSendsOnlyWhatMovesAndOneStop) {
  PlaybackDeltaTracker tracker;
  std::atomic<std::uint32_t> seq{0};
  PlaybackDeltaValues v{};
  EXPECT_FALSE(tracker.next(v, seq)); // idle and never played

  v = {.position_secs = 1.0, .duration_secs = 200.0, .active = true, .gain_linear = 1.0f};
  auto first = tracker.next(v, seq);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)[5], kDeltaPosition | kDeltaDuration | kDeltaActive | kDeltaGain);
  EXPECT_FALSE(tracker.next(v, seq)); // a playing engine that stands still

  for (std::uint32_t round = 1; round <= 3; ++round) {
    v.position_secs += 0.25;
    auto d = tracker.next(v, seq);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, cat({{1}, le32(round), {kDeltaPosition}, f32(static_cast<float>(v.position_secs))}));
  }
  v.active = false;
  auto stop = tracker.next(v, seq);
  ASSERT_TRUE(stop);
  EXPECT_EQ(*stop, (Bytes{1, 4, 0, 0, 0, kDeltaActive, 0}));
  v.position_secs = 0;
  EXPECT_FALSE(tracker.next(v, seq));
  EXPECT_EQ(seq.load(), 5u);
}

TEST(LightingTest, ColoursAndPacketsByteForByte) {
  struct Case {
    std::string_view name;
    bool active;
    float peak;
    LightColour want;
  };
  const Case cases[] = {{"idle", false, 0.9f, {8, 8, 14}},
                        {"silent", true, 0.0f, {12, 29, 45}},
                        {"half", true, 0.5f, {60, 42, 150}},
                        {"full", true, 1.0f, {224, 71, 255}},
                        {"over full is clamped", true, 3.0f, {224, 71, 255}}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lighting_colour(c.active, c.peak), c.want);
  }

  const auto hello = lighting_client_name_packet();
  const Bytes want_hello = cat({{'O', 'R', 'G', 'B'}, le32(0), le32(50), le32(14),
                                {'V', 'o', 'r', 'n', 'i', 'x', ' ', 'C', 'o', 'r', 't', 'e', 'x', 0}});
  EXPECT_EQ(Bytes(hello.begin(), hello.end()), want_hello);

  const auto led = lighting_led_packet({.red = 60, .green = 42, .blue = 150});
  Bytes want_led = cat({{'O', 'R', 'G', 'B'}, le32(0xFFFFFFFF), le32(1052), le32(136), le32(132), le32(32)});
  for (int i = 0; i < 32; ++i) want_led.insert(want_led.end(), {150, 42, 60, 0});
  EXPECT_EQ(Bytes(led.begin(), led.end()), want_led);
}

TEST(LightingTest, StandInServerReceivesNameOnceThenColours) {
  LightingServer server;
  ManualClock clock;
  LightingLink link({.port = server.port(), .clock = &clock});
  link.send_colour({.red = 8, .green = 8, .blue = 14});
  link.send_colour({.red = 224, .green = 71, .blue = 255});
  EXPECT_TRUE(link.connected());
  EXPECT_EQ(link.attempts(), 1u);

  const auto hello = lighting_client_name_packet();
  const auto idle = lighting_led_packet({8, 8, 14});
  const auto loud = lighting_led_packet({224, 71, 255});
  EXPECT_EQ(server.read(hello.size() + 2 * idle.size()),
            cat({Bytes(hello.begin(), hello.end()), Bytes(idle.begin(), idle.end()), Bytes(loud.begin(), loud.end())}));
}

TEST(LightingTest, MissingServerIsRetriedAfterTwelveSecondsOnly) {
  ManualClock clock;
  LightingLink link({.port = closed_port(), .clock = &clock});
  link.send_colour({});
  link.send_colour({});
  EXPECT_EQ(link.attempts(), 1u);
  EXPECT_FALSE(link.connected());
  clock.advance(std::chrono::milliseconds(11'999));
  link.send_colour({});
  EXPECT_EQ(link.attempts(), 1u);
  clock.advance(std::chrono::milliseconds(1));
  link.send_colour({});
  EXPECT_EQ(link.attempts(), 2u);
}

struct WatchFixture : ::testing::Test {
  testing::TempDir data;
  testing::TempDir root; // no power supplies: mains
  RecordingEventSink sink;
  ManualClock clock;
  OxeStatusReport status;
  std::vector<bool> playing;
  int tier = 1;
  OxeEngine engine{OxeEngineOptions{}}; // never spawned: takes nothing

  DeltaWatchHooks hooks(std::uint16_t lighting_port) {
    DeltaWatchHooks h;
    h.app = &sink;
    h.active_data_dir = [this] { return std::optional<fs::path>(data.path()); };
    h.effective_tier = [this] { return tier; };
    h.playing_changed = [this](bool p) { playing.push_back(p); };
    h.status = [this] { return status; };
    h.lighting = {.port = lighting_port};
    h.profiles = {.system_root = root.path(), .engine = &engine};
    h.clock = &clock;
    return h;
  }
  std::vector<Bytes> frames(std::uint8_t kind) {
    std::vector<Bytes> out;
    for (const auto &p : sink.payloads(kBinEventName)) {
      auto f = decode_frame(p);
      if (f.size() >= 2 && f[0] == 2 && f[1] == kind) out.emplace_back(f.begin() + 2, f.end());
    }
    return out;
  }
};

TEST_F(WatchFixture, RoundsEmitDeltasVitalsAndFollowPlayback) {
  PlaybackDeltaWatch watch(hooks(closed_port()));
  status.active = true;
  status.position_secs = 1.0;
  status.gain_linear = 1.0f;
  for (int i = 0; i < 4; ++i) {
    watch.run_round();
    status.position_secs += 0.25;
  }
  const auto deltas = frames(1);
  ASSERT_EQ(deltas.size(), 4u);
  EXPECT_EQ(deltas[0][5], kDeltaPosition | kDeltaActive | kDeltaGain);
  for (int i = 1; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(deltas[i].size(), 10u);
    EXPECT_EQ(deltas[i][5], kDeltaPosition);
  }
  EXPECT_EQ(frames(3).size(), 1u); // the fourth round
  EXPECT_EQ(playing, (std::vector<bool>{true, true, true, true}));
  EXPECT_TRUE(engine_playing_flag().load());

  sink.clear();
  status.active = false;
  status.device_switching = true;
  watch.run_round();
  watch.run_round();
  EXPECT_EQ(frames(1).size(), 1u); // the stop, once
  EXPECT_EQ(frames(3).size(), 2u); // every round while switching
  EXPECT_FALSE(engine_playing_flag().load());
}

TEST_F(WatchFixture, LightingFollowsLevelExceptOnBatteryOrEco) {
  LightingServer server;
  PlaybackDeltaWatch watch(hooks(server.port()));
  status.active = true;
  status.output_peak = 0.5f;
  watch.run_round();
  const auto hello = lighting_client_name_packet();
  const auto led = lighting_led_packet({60, 42, 150});
  EXPECT_EQ(server.read(hello.size() + led.size()), cat({Bytes(hello.begin(), hello.end()), Bytes(led.begin(), led.end())}));

  tier = kEcoTier;
  watch.run_round();
  tier = 1;
  const fs::path ac = root / "sys/class/power_supply/AC";
  fs::create_directories(ac);
  testing::write_file(ac / "type", "Mains\n");
  testing::write_file(ac / "online", "0\n");
  watch.run_round();
  testing::write_file(ac / "online", "1\n");
  status.active = false;
  watch.run_round();
  // Only the last round lit anything after the first.
  const auto idle = lighting_led_packet({8, 8, 14});
  EXPECT_EQ(server.read(idle.size()), Bytes(idle.begin(), idle.end()));
  EXPECT_EQ(frames(3).size(), 1u);
}

TEST_F(WatchFixture, EighthRoundGivesTheDefaultDeviceItsProfile) {
  VirtualHostOptions o;
  o.devices = {VirtualDeviceInfo{.name = "Topping DAC"}, VirtualDeviceInfo{.name = "Speakers"}};
  o.default_device = 1;
  o.pacing = Pacing::Manual;
  install_audio_host(make_null_host(o));
  set_preferred_output_device(std::nullopt);

  PlaybackDeltaWatch watch(hooks(closed_port()));
  for (int i = 0; i < 7; ++i) watch.run_round();
  EXPECT_FALSE(fs::exists(data / std::string(kOutputProfilesFileName)));
  watch.run_round();
  EXPECT_EQ(load_output_profiles(data.path()).at("out-1"), builtin_output_profile(OutputDeviceClass::Default));
  // The choice stays the system's default, not the place the default has in today's list.
  EXPECT_EQ(preferred_output_device(), std::nullopt);

  // A chosen device that is not connected stays chosen, and nothing else's profile is applied.
  set_preferred_output_device("USB DAC");
  (void)set_output_mode({.device_id = std::string("USB DAC"), .exclusive = false});
  for (int i = 0; i < 8; ++i) watch.run_round();
  EXPECT_EQ(preferred_output_device(), "USB DAC");
  EXPECT_EQ(output_mode().backend, "alsa_shared");

  // Chosen by its name, as the picker does: its own profile, and the choice as it was.
  set_preferred_output_device("Topping DAC");
  for (int i = 0; i < 8; ++i) watch.run_round();
  EXPECT_EQ(load_output_profiles(data.path()).at("Topping DAC"), builtin_output_profile(OutputDeviceClass::Dac));
  EXPECT_EQ(preferred_output_device(), "Topping DAC");

  // The preferred device is listed and has no profile: the sixteenth round applies its own.
  set_preferred_output_device("out-0");
  for (int i = 0; i < 8; ++i) watch.run_round();
  EXPECT_EQ(load_output_profiles(data.path()).at("out-0"), builtin_output_profile(OutputDeviceClass::Dac));
  EXPECT_EQ(output_mode().backend, "alsa_exclusive");
}

TEST(DeltaWatchThreadTest, ThreadEndsOnShutdown) {
  std::atomic<bool> shutting{false};
  DeltaWatchHooks h;
  h.shutting_down = [&] { return shutting.load(); };
  h.status = [] { return OxeStatusReport{}; };
  h.lighting = {.port = closed_port()};
  auto thread = spawn_playback_delta_thread(std::move(h));
  ASSERT_TRUE(thread.has_value());
  shutting = true;
  thread->join();
}

TEST(DeltaWatchThreadTest, RunsAboveNormalInTheClassOfItsNameAndCountsOnce) {
  // Class 1 is nice -5; without the right to raise, the thread keeps the nice it was born with.
  const int own = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  const int expected = ::geteuid() == 0 ? -5 : own;
  const auto before = named_worker_count().load();
  std::atomic<bool> shutting{false};
  auto facts = std::make_shared<std::promise<std::string>>();
  DeltaWatchHooks h;
  h.shutting_down = [&] { return shutting.load(); };
  h.status = [facts, before] {
    if (facts) {
      try {
        facts->set_value(std::string(current_thread_name()) + " nice " +
                         std::to_string(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()))) + " counted " +
                         std::to_string(named_worker_count().load() - before));
      } catch (const std::future_error&) {
        // Later rounds: told already.
      }
    }
    return OxeStatusReport{};
  };
  h.lighting = {.port = closed_port()};
  auto thread = spawn_playback_delta_thread(std::move(h));
  ASSERT_TRUE(thread.has_value());
  EXPECT_EQ(facts->get_future().get(), "vornix-playback-delta nice " + std::to_string(expected) + " counted 1");
  shutting = true;
  thread->join();
  EXPECT_EQ(named_worker_count().load(), before);
}

} // namespace
} // namespace vornix
