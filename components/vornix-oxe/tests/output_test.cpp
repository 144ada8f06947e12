/*
 * Exercises audio output against virtual hosts: device ids and listing, buffer sizes, sinks,
 * device switching and exclusive mode. A test that needs devices describes them in
 * VirtualHostOptions, builds a host and installs it for the process, because the functions that
 * list, open and switch take no host; installing must therefore come first. Sinks made from the
 * opened stream feed it with VectorSource samples, and a file host writes what was rendered to a
 * capture that the test reads back. With manual pacing the test calls pump itself, so sample
 * positions can be worked out exactly. The preferred device and the switch state also live outside
 * any one stream.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numeric>
#include <thread>

#include "oxe_test_support.hpp"
#include "vornix/oxe/output.hpp"
#include "vornix/oxe/output_virtual.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

using oxe_test::VectorSource;
using testing::TempDir;

// Neighbouring samples differ, so a sample that is lost, repeated or shifted shows up in a
// comparison, which a constant signal would hide. The first value is 0.
std::vector<float> ramp(std::size_t n, float step = 0.001f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i) * step;
  return v;
}

VirtualDeviceInfo device(std::string name, std::uint32_t rate = 48000, std::uint16_t channels = 2) {
  return VirtualDeviceInfo{.name = std::move(name), .config = {rate, channels}};
}

// A file host pumped by hand with one 48 kHz stereo device, installed as the process's host.
std::shared_ptr<VirtualHost> install_manual_file_host(const TempDir& dir, std::vector<VirtualDeviceInfo> devices = {
                                                                               device("Speakers")}) {
  VirtualHostOptions o;
  o.devices = std::move(devices);
  // Blocks are rendered when the test calls pump, so a capture's length follows from the pumped
  // frames and not from timing.
  o.pacing = Pacing::Manual;
  o.underrun_wait = std::chrono::milliseconds(0);
  o.capture_dir = dir.path();
  auto host = make_file_host(std::move(o));
  install_audio_host(host);
  return host;
}

// An unreadable capture records a failure and gives an empty vector. Callers therefore assert the
// size before they index into the result.
std::vector<float> capture(const VirtualHost& host, std::size_t which = 0) {
  auto wav = read_float_wav(host.captures().at(which));
  EXPECT_TRUE(wav.has_value()) << (wav ? "" : wav.error().to_string());
  return wav ? wav->samples : std::vector<float>{};
}

TEST(OxeOutputDevices, ParsesDeviceIds) {
  using K = ParsedDeviceId::Kind;
  struct Case {
    std::string_view id;
    bool ok;
    K kind = K::Default;
    std::size_t index = 0;
    std::string text = {};
  };
  // Blanks around an id are dropped, the no-break space included, and an id with nothing left
  // means the default device. The prefix out- commits the id to being an index: a missing,
  // signed-negative, trailing or overflowing number is an error and does not fall back to a name.
  // Plain "out" lacks the hyphen and is a name. The kept text is trimmed but not normalised, so
  // "out-+2" has index 2 and text "out-+2".
  const Case cases[] = {
      {"", true, K::Default},
      {" \t\u00a0", true, K::Default},
      {"  out-2 ", true, K::Index, 2, "out-2"},
      {"out-+2", true, K::Index, 2, "out-+2"},
      {"out-0", true, K::Index, 0, "out-0"},
      {"out-", false},
      {"out-+", false},
      {"out--1", false},
      {"out-2x", false},
      {"out-99999999999999999999999", false},
      {"out", true, K::Name, 0, "out"},
      {" Auriculares USB ", true, K::Name, 0, "Auriculares USB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto p = parse_output_device_id(c.id);
    // A mismatch must end the test here, since the lines below read either the error or the value
    // on the strength of c.ok.
    ASSERT_EQ(p.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(p.error().to_string().starts_with("ID de dispositivo inválido: ")) << p.error().to_string();
      continue;
    }
    EXPECT_EQ(p->kind, c.kind);
    EXPECT_EQ(p->index, c.index);
    if (c.kind != K::Default) {
      EXPECT_EQ(p->text, c.text);
    }
  }
}

TEST(OxeOutputDevices, BufferFramesFollowTheLatencyRule) {
  // 512 frames last 10.667 ms at 48 kHz and 5.333 ms at 96 kHz. These are the measured latencies
  // that the rows start from.
  const float m48 = 512.0f / 48000.0f * 1000.0f;
  const float m96 = 512.0f / 96000.0f * 1000.0f;
  struct Case {
    std::string_view name;
    float measured;
    std::uint32_t override_ms;
    bool exclusive;
    std::uint32_t rate;
    std::uint32_t frames;
  };
  // Shared mode keeps the measured time: 10.667 ms is 512 frames at 48 kHz and 470 at 44.1 kHz.
  // Exclusive mode expects five eighths of it, 6.667 ms, so 320 and 294 frames. The 96 kHz device
  // would give 256 and 160 frames by that reckoning, but the rows expect 384 and 192, which are 8
  // ms and 4 ms. An override replaces the measurement: 1 ms is about 44 frames and is raised to
  // 128, while 500 ms is 24000 frames and is cut to 8192.
  const Case cases[] = {
      {"48k shared", m48, 0, false, 48000, 512},
      {"48k exclusive", m48, 0, true, 48000, 320},
      {"96k device shared, frames at 48k", m96, 0, false, 48000, 384},
      {"96k device exclusive, frames at 48k", m96, 0, true, 48000, 192},
      {"44.1k shared", m48, 0, false, 44100, 470},
      {"44.1k exclusive", m48, 0, true, 44100, 294},
      {"1 ms override", m48, 1, false, 44100, 128},
      {"500 ms override", m48, 500, false, 48000, 8192},
      {"no device (12 ms)", 12.0f, 0, false, 48000, 576},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(buffer_frames_for(c.measured, c.override_ms, c.exclusive, c.rate), c.frames);
  }
  // The expected drain grows by 8 ms when the buffer grows by 4 ms, from 6.667 ms (320 frames) to
  // 10.667 ms (512 frames). A zero rate with zero frames must still give a usable 32 ms, and 8192
  // frames at 8 kHz, which last 1024 ms, are held to 180 ms.
  EXPECT_EQ(switch_drain_ms(48000, 512), 45u);
  EXPECT_EQ(switch_drain_ms(48000, 320), 37u);
  EXPECT_EQ(switch_drain_ms(0, 0), 32u);
  EXPECT_EQ(switch_drain_ms(8000, 8192), 180u);
}

TEST(OxeOutputDevices, ListsAndResolvesDevices) {
  VirtualHostOptions o;
  o.devices = {device("Altavoces"), device("out-1"), device("DAC USB", 96000), device("Micrófono"),
               device("Oculto")};
  // Device 3 cannot render but stays in the list, without a rate or a buffer figure. Device 4 is
  // left out of the list, which is why four of the five are expected below.
  o.devices[3].render = false;
  o.devices[4].listed = false;
  o.default_device = 0;
  auto host = make_faulty_host(o);
  install_audio_host(host);

  auto list = list_output_devices();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 4u);
  // Ids are positions in the host's device order. The last figure is the rate divided by 200 in
  // both rows: 240 for 48000 and 480 for 96000.
  EXPECT_EQ((*list)[0], (OutputDeviceInfo{"out-0", "Altavoces", true, 48000, 240}));
  EXPECT_EQ((*list)[2], (OutputDeviceInfo{"out-2", "DAC USB", false, 96000, 480}));
  EXPECT_EQ((*list)[3], (OutputDeviceInfo{"out-3", "Micrófono", false, std::nullopt, std::nullopt}));

  // One device failing a query must not fail the whole list. A name that cannot be read becomes
  // "Dispositivo" and the position, and a configuration that cannot be read leaves the rate empty.
  host->inject(Fault::DeviceName, "DAC USB");
  host->inject(Fault::DefaultConfig, "Altavoces");
  list = list_output_devices();
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ((*list)[2].name, "Dispositivo 2");
  EXPECT_EQ((*list)[0].sample_rate_hz, std::nullopt);
  // Altavoces is the default device, so while its configuration fails the latency is the fixed 12
  // ms. Once healed it is 512 / 48000 s, or 10.6667 ms.
  EXPECT_EQ(measured_output_latency_ms(), 12.0f);
  host->heal_all();
  EXPECT_NEAR(measured_output_latency_ms(), 10.6667f, 1e-3);

  struct Case {
    std::string_view id;
    std::string expect; // device name, or the error text
    bool ok = true;
  };
  const Case cases[] = {
      {"", "Altavoces"},
      {"  out-2 ", "DAC USB"},
      {"out-+2", "DAC USB"},
      {"out-1", "out-1"}, // the index, which happens to be the device named out-1
      {"DAC USB", "DAC USB"},
      {"out-9", "Dispositivo no encontrado: out-9", false},
      {"out-", "ID de dispositivo inválido: out-", false},
      {"Nadie", "Dispositivo no encontrado: Nadie", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto d = open_default_output_device(c.id);
    ASSERT_EQ(d.has_value(), c.ok);
    // The assertion above has made d agree with c.ok, so the side of the result that is read here
    // exists.
    EXPECT_EQ(c.ok ? d->name.value_or("") : d.error().to_string(), c.expect);
  }

  // A device named like an index cannot be reached by its name: out-0 is Altavoces.
  EXPECT_EQ(open_default_output_device("out-0")->name, "Altavoces");
  // A name no listed device has, but the default device has, opens the default device.
  o.default_device = 4;
  install_audio_host(make_faulty_host(o));
  EXPECT_EQ(open_default_output_device("Oculto")->name, "Oculto");

  auto none = make_faulty_host(o);
  none->inject(Fault::DefaultDevice);
  install_audio_host(none);
  // No id and a blank id both lead to the default device, so they must fail with the same message
  // when there is none.
  EXPECT_EQ(open_output_stream(std::nullopt).error().to_string(), "Sin dispositivo de salida predeterminado");
  EXPECT_EQ(open_default_output_device(" ").error().to_string(), "Sin dispositivo de salida predeterminado");
  none->inject(Fault::Enumerate);
  // A failed enumeration is an error, which callers can tell apart from a host with no devices.
  EXPECT_FALSE(list_output_devices().has_value());
}

TEST(OxeOutputSinks, CaptureHoldsExactlyWhatSinksGave) {
  TempDir dir;
  auto host = install_manual_file_host(dir);
  auto out = open_output_stream(std::nullopt);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->config(), (DeviceConfig{48000, 2}));
  EXPECT_FALSE(out->device_id().has_value());

  auto sink = out->create_sink();
  ASSERT_TRUE(sink.has_value());
  // 960 stereo samples are 480 frames, twice what the first pump takes.
  const auto a = ramp(960);
  ASSERT_TRUE(sink->append(std::make_unique<VectorSource>(a, 2, 48000)).has_value());
  sink->set_volume(0.5f);
  host->pump(240); // 480 samples at half volume
  sink->pause();
  host->pump(100); // silence while paused
  sink->play();
  sink->set_volume(1.0f);
  host->pump(300); // the other 480 samples, then 60 frames of silence once the source has ended
  EXPECT_TRUE(sink->empty());
  // Frames played count what came from the source: 240 + 240. The 100 paused frames and the 60
  // after the end are left out.
  EXPECT_EQ(sink->frames_played(), 480u);

  const auto got = capture(*host);
  ASSERT_EQ(got.size(), (240u + 100u + 300u) * 2u);
  // The source has the device's rate and channel count, so no resampling blurs the values, and
  // halving a float is exact here. That allows exact comparison. Pumped frames double into
  // samples: 0 to 479 are the half-volume part, 480 to 679 the pause, 680 to 1159 the rest of the
  // ramp, and 1160 to 1279 the silence after it.
  for (std::size_t i = 0; i < 480; ++i) ASSERT_EQ(got[i], a[i] * 0.5f) << i;
  for (std::size_t i = 480; i < 680; ++i) ASSERT_EQ(got[i], 0.0f) << i;
  for (std::size_t i = 0; i < 480; ++i) ASSERT_EQ(got[680 + i], a[480 + i]) << i;
  for (std::size_t i = 1160; i < got.size(); ++i) ASSERT_EQ(got[i], 0.0f) << i;
  // The ramp's last sample is its largest and was played at full volume; the first half reached
  // 0.2395 at most.
  EXPECT_EQ(out->peak(), a[959]);
}

TEST(OxeOutputSinks, SkipStopDropAndTwoSinksMixing) {
  TempDir dir;
  auto host = install_manual_file_host(dir);
  auto out = open_output_stream(std::nullopt);
  ASSERT_TRUE(out.has_value());
  auto first = out->create_sink();
  auto second = out->create_sink();
  ASSERT_TRUE(first.has_value() && second.has_value());
  // The sources are far longer than the 40 frames pumped in this test, so a change in the capture
  // comes from a sink call and not from a source running out. The levels are sums of powers of
  // two, so the mixed values compare exactly.
  ASSERT_TRUE(first->append(std::make_unique<VectorSource>(std::vector<float>(2000, 0.25f), 2, 48000)).has_value());
  ASSERT_TRUE(first->append(std::make_unique<VectorSource>(std::vector<float>(2000, 0.5f), 2, 48000)).has_value());
  ASSERT_TRUE(second->append(std::make_unique<VectorSource>(std::vector<float>(4000, 0.125f), 2, 48000)).has_value());
  host->pump(10);      // 0.25 + 0.125
  // The first source has played 10 of its 1000 frames; skipping drops the rest and moves on to the
  // queued 0.5 source.
  first->skip_one();
  host->pump(10);      // 0.5 + 0.125
  first->stop();
  host->pump(10);      // 0.125
  // A stopped sink refuses new sources; it is not a sink waiting to be refilled.
  EXPECT_FALSE(first->append(std::make_unique<VectorSource>(std::vector<float>(2, 1.0f), 2, 48000)).has_value());
  { auto gone = std::move(*second); }
  // Moving second into a local that ends at its brace destroyed that sink. Its source still had
  // most of its frames left, so the silence shows that destroying a sink takes its sound out of
  // the mix.
  host->pump(10);      // nothing
  const auto got = capture(*host);
  ASSERT_EQ(got.size(), 80u);
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(got[i], 0.375f);
  for (std::size_t i = 20; i < 40; ++i) EXPECT_EQ(got[i], 0.625f);
  for (std::size_t i = 40; i < 60; ++i) EXPECT_EQ(got[i], 0.125f);
  for (std::size_t i = 60; i < 80; ++i) EXPECT_EQ(got[i], 0.0f);
  EXPECT_TRUE(first->empty());
}

TEST(OxeOutputSinks, ConvertsRateAndChannelsToTheDevice) {
  TempDir dir;
  auto host = install_manual_file_host(dir);
  auto out = open_output_stream(std::nullopt);
  ASSERT_TRUE(out.has_value());
  auto sink = out->create_sink();
  ASSERT_TRUE(sink.has_value());
  // 24 kHz mono ramp on a 48 kHz stereo device: twice the frames, both channels, halfway values between.
  ASSERT_TRUE(sink->append(std::make_unique<VectorSource>(ramp(100, 0.01f), 1, 24000)).has_value());
  // 100 source frames become 200 device frames. Pumping 150 stays clear of the end, so the values
  // checked are plain interpolation: device frame 1 lies halfway between 0 and 0.01, at 0.005.
  host->pump(150);
  const auto got = capture(*host);
  ASSERT_EQ(got.size(), 300u);
  for (std::size_t k = 0; k < 150; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(got[2 * k], got[2 * k + 1]);
    EXPECT_NEAR(got[2 * k], 0.005f * static_cast<float>(k), 1e-6);
  }
  // Speed multiplies the rate a source is taken at: 24 kHz at speed 2 gives one source frame per device frame.
  auto fast = out->create_sink();
  ASSERT_TRUE(fast.has_value());
  // The first sink still has 50 device frames left and would mix into the ones checked next.
  sink->stop();
  fast->set_speed(2.0f);
  ASSERT_TRUE(fast->append(std::make_unique<VectorSource>(ramp(200, 0.01f), 1, 24000)).has_value());
  host->pump(10);
  const auto sped = capture(*host);
  ASSERT_EQ(sped.size(), 320u);
  // The capture goes on from the first 300 samples, so 300 is the left channel of the new sink's
  // first frame. Frame 1 is at 302 and frame 2 at 304; at normal speed they would hold 0.005 and
  // 0.01.
  EXPECT_NEAR(sped[300 + 2], 0.01f, 1e-6);
  EXPECT_NEAR(sped[300 + 4], 0.02f, 1e-6);
}

TEST(OxeOutputSinks, AStarvedSourcePlaysSilenceAndResumes) {
  TempDir dir;
  auto host = install_manual_file_host(dir);
  auto out = open_output_stream(std::nullopt);
  ASSERT_TRUE(out.has_value());
  auto sink = out->create_sink();
  ASSERT_TRUE(sink.has_value());
  auto src = std::make_unique<VectorSource>(std::vector<float>(40, 0.5f), 2, 48000);
  // The sink takes ownership of the source, so a plain pointer is kept to switch starvation on and
  // off from the test.
  auto* raw = src.get();
  raw->starved = true;
  ASSERT_TRUE(sink->append(std::move(src)).has_value());
  host->pump(10);
  // Starved is not the same as ended: the sink keeps the source and does not call itself empty,
  // although the output was silent.
  EXPECT_FALSE(sink->empty());
  raw->starved = false;
  // The source's 20 frames come out whole after the 10 silent ones, so nothing was skipped while
  // it starved. The remaining 10 frames let the sink notice the end.
  host->pump(30);
  const auto got = capture(*host);
  ASSERT_EQ(got.size(), 80u);
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(got[i], 0.0f);
  for (std::size_t i = 20; i < 60; ++i) EXPECT_EQ(got[i], 0.5f);
  EXPECT_TRUE(sink->empty());
  EXPECT_FALSE(raw->try_seek(3.0).has_value());
  EXPECT_EQ(raw->try_seek(3.0).error().to_string(), "seek no soportado por VectorSource");
}

TEST(OxeOutputSwitch, SwitchesRollsBackAndReportsBothFailures) {
  VirtualHostOptions o;
  o.devices = {device("Altavoces"), device("Auriculares"), device("HDMI")};
  o.pacing = Pacing::Manual;
  auto host = make_faulty_host(o);
  install_audio_host(host);
  OxeOutputBackend backend;

  auto first = open_output_stream(std::string("out-1"));
  ASSERT_TRUE(first.has_value());
  // The open stream is moved into the switch and comes back in the result's output, which is then
  // passed to the next switch. The estimated latency matches switch_drain_ms for the same rate and
  // buffer: 45 ms for 512 frames and 37 ms for 320.
  auto ok = switch_output_device(std::move(*first), std::string("out-2"), false, 48000, 512);
  EXPECT_TRUE(ok.switched);
  EXPECT_FALSE(ok.rolled_back);
  ASSERT_TRUE(ok.output.has_value());
  EXPECT_EQ(ok.output->device_name(), "HDMI");
  EXPECT_EQ(ok.device_id, "out-2");
  EXPECT_EQ(ok.estimated_latency_ms, 45u);
  EXPECT_EQ(preferred_output_device(), "out-2");
  EXPECT_EQ(output_device_state().phase, OutputSwitchPhase::Idle);
  EXPECT_EQ(output_device_state().active_device_id, "out-2");
  // The stream on out-1 is closed by now; a switch must not leave two open.
  EXPECT_EQ(host->streams_open(), 1u);

  // Opening the target fails, so the switch goes back to HDMI. The result then describes the
  // device in use, out-2, and carries the error of the one that was asked for.
  host->inject(Fault::OpenStream, "Altavoces");
  auto back = switch_output_device(std::move(ok.output), std::string("out-0"), false, 48000, 320);
  EXPECT_FALSE(back.switched);
  EXPECT_TRUE(back.rolled_back);
  ASSERT_TRUE(back.output.has_value());
  EXPECT_EQ(back.output->device_name(), "HDMI");
  EXPECT_EQ(back.device_id, "out-2");
  EXPECT_EQ(back.error, "no se pudo abrir el flujo de salida: Altavoces");
  EXPECT_EQ(back.estimated_latency_ms, 37u);
  auto state = output_device_state();
  EXPECT_EQ(state.phase, OutputSwitchPhase::Failed);
  EXPECT_EQ(state.last_switch_error, back.error);
  EXPECT_EQ(backend.output_status().last_error, back.error);
  // A failed switch is finished. The phase stays Failed and keeps its error, but the status must
  // not report a switch in progress.
  EXPECT_FALSE(backend.output_status().device_switching);

  // The fault on Altavoces still stands, so now both the target and the way back fail. That this
  // loses the output shows that the old stream is closed before the target is opened, and that
  // rolling back means opening HDMI again. The combined error names both failures, the target's
  // first.
  host->inject(Fault::OpenStream, "HDMI");
  auto lost = switch_output_device(std::move(back.output), std::string("out-0"), false, 48000, 512);
  EXPECT_FALSE(lost.switched);
  EXPECT_FALSE(lost.rolled_back);
  EXPECT_FALSE(lost.output.has_value());
  EXPECT_FALSE(lost.device_id.has_value());
  EXPECT_EQ(lost.error, "Apertura fallida (no se pudo abrir el flujo de salida: Altavoces); rollback fallido "
                        "(no se pudo abrir el flujo de salida: HDMI)");
  state = output_device_state();
  EXPECT_EQ(state.phase, OutputSwitchPhase::Failed);
  EXPECT_FALSE(state.active_device_id.has_value());
  EXPECT_EQ(backend.output_status().last_error, lost.error);
  EXPECT_FALSE(backend.output_status().device_switching);
  EXPECT_EQ(host->streams_open(), 0u);

  // configure_output never reports the switch's error.
  auto configured = backend.configure_output({.device_id = std::nullopt, .exclusive = false});
  ASSERT_TRUE(configured.has_value());
  EXPECT_EQ(configured->last_error, std::nullopt);
  EXPECT_FALSE(configured->device_switching);
  EXPECT_EQ(to_string(OutputSwitchPhase::Rollback), "Rollback");
}

TEST(OxeOutputMode, ExclusiveIsReportedOnlyWhenTheDeviceIsReallyHeld) {
  VirtualHostOptions o;
  o.devices = {device("Compartido"), device("DAC")};
  // The default device can be shared but not held alone, while DAC keeps the default capability.
  o.devices[0].exclusive_capable = false;
  o.pacing = Pacing::Manual;
  auto host = make_null_host(o);
  install_audio_host(host);
  OxeOutputBackend backend;

  auto status = backend.configure_output({.device_id = std::nullopt, .exclusive = true});
  ASSERT_TRUE(status.has_value());
  // Asked for, but nothing is open: nothing is held exclusively.
  EXPECT_EQ(*status, (OutputDeviceStatus{false, "alsa_exclusive", 320u, std::nullopt, std::nullopt, false}));
  EXPECT_TRUE(exclusive_requested());
  // The time is kept and not the frame count: 320 frames at 48 kHz and 640 at 96 kHz both last
  // 6.667 ms.
  EXPECT_EQ(backend.buffer_frames_for_rate(96000), 640u);

  {
    auto shared_only = open_preferred_output();
    ASSERT_TRUE(shared_only.has_value());
    // The request reaches the host with exclusive set, and the device still opens, but shared. The
    // stream must report what it got and not what was asked for.
    EXPECT_EQ(host->last_stream_options()->exclusive, true);
    EXPECT_EQ(host->last_stream_options()->buffer_frames, 320u);
    EXPECT_FALSE(shared_only->exclusive());
    EXPECT_FALSE(exclusive_output_active());
  }
  // The preferred id is trimmed, as the stream opened below reports "out-1" without the blanks.
  ASSERT_TRUE(backend.select_output_device(std::string(" out-1 ")).has_value());
  {
    auto dac = open_preferred_output();
    ASSERT_TRUE(dac.has_value());
    EXPECT_EQ(dac->device_name(), "DAC");
    EXPECT_EQ(dac->device_id(), "out-1");
    EXPECT_TRUE(dac->exclusive());
    EXPECT_TRUE(exclusive_output_active());
    EXPECT_TRUE(backend.output_status().active);
  }
  // The stream closed at the end of the block, and the exclusive hold ended with it although
  // exclusive mode is still requested.
  EXPECT_FALSE(exclusive_output_active());

  auto shared = set_output_mode({.device_id = std::string("out-0"), .exclusive = false});
  EXPECT_EQ(shared, (OutputMode{"alsa_shared", false}));
  const auto after = backend.output_status();
  EXPECT_FALSE(after.active);
  EXPECT_EQ(after.backend, "alsa_shared");
  EXPECT_EQ(after.buffer_frames, 320u);
  EXPECT_EQ(after.output_device_id, "out-0");
  EXPECT_FALSE(after.device_switching);
  set_latency_override_ms(500);
  // 500 ms at 48 kHz would be 24000 frames; the result is capped at 8192.
  EXPECT_EQ(backend.buffer_frames_for_rate(48000), 8192u);
  // Both streams of this test went out of scope earlier, so releasing with nothing open must
  // succeed.
  EXPECT_TRUE(backend.release_output().has_value());
}

} // namespace
} // namespace vornix

namespace vornix {
namespace {

TEST(OxeOutputDrivers, FreeRunningCaptureStartsWithTheSoundAndPacedOutputsKeepPulling) {
  TempDir dir;
  VirtualHostOptions o;
  o.devices = {device("Archivo")};
  // The host drives itself here and nobody calls pump, so the test has to wait for the sink to run
  // dry.
  o.pacing = Pacing::FreeRunning;
  o.block_frames = 64;
  o.capture_dir = dir.path();
  auto host = make_file_host(o);
  install_audio_host(host);
  const auto samples = ramp(1000);
  {
    auto out = open_output_stream(std::nullopt);
    ASSERT_TRUE(out.has_value());
    auto sink = out->create_sink();
    ASSERT_TRUE(sink.has_value());
    auto src = std::make_unique<oxe_test::VectorSource>(samples, 2, 48000);
    ASSERT_TRUE(sink->append(std::move(src)).has_value());
    // Bounded wait for the driver, not a timing assertion.
    for (int i = 0; i < 2000 && !sink->empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(sink->empty());
  }
  // The block above has closed the stream before the capture is read.
  auto wav = read_float_wav(host->captures().at(0));
  ASSERT_TRUE(wav.has_value());
  EXPECT_EQ(wav->sample_rate, 48000u);
  EXPECT_EQ(wav->channels, 2u);
  // Nothing is recorded while no sink plays: the capture is the sound, padded to a whole block.
  ASSERT_EQ(wav->samples.size(), 1024u);
  EXPECT_TRUE(std::equal(samples.begin(), samples.end(), wav->samples.begin()));
  EXPECT_TRUE(std::all_of(wav->samples.begin() + 1000, wav->samples.end(), [](float s) { return s == 0.0f; }));

  VirtualHostOptions paced;
  paced.devices = {device("Nulo")};
  // 48 frames are 1 ms at 48 kHz, so three blocks come well within the wait. No sink exists here:
  // unlike the free-running capture, this output must go on rendering without one.
  paced.block_frames = 48;
  install_audio_host(make_null_host(paced));
  auto out = open_output_stream(std::nullopt);
  ASSERT_TRUE(out.has_value());
  for (int i = 0; i < 2000 && out->blocks_rendered() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GE(out->blocks_rendered(), 3u);
}

} // namespace
} // namespace vornix

namespace vornix {
namespace {

// A chosen USB DAC unplugged: the engine's next output is the default device, and the choice waits for the DAC.
TEST(OxeOutputDevices, APreferredDeviceThatIsGoneFallsBackToTheDefault) {
  VirtualHostOptions o;
  o.devices = {VirtualDeviceInfo{.name = "Altavoces"}, VirtualDeviceInfo{.name = "USB DAC"}};
  o.pacing = Pacing::Manual;
  install_audio_host(make_null_host(o));
  set_preferred_output_device("USB DAC");
  struct Case {
    std::string_view name;
    std::vector<VirtualDeviceInfo> devices;
    std::optional<std::string> device_id;
    std::string device_name;
  };
  // The device id is the one the stream was opened for, so it is empty after falling back to the
  // default. In the last row the DAC returns at position 0 instead of 1 and is still found,
  // because the choice was made by name.
  const Case cases[] = {
      {"connected", {{.name = "Altavoces"}, {.name = "USB DAC"}}, "USB DAC", "USB DAC"},
      {"unplugged", {{.name = "Altavoces"}}, std::nullopt, "Altavoces"},
      {"back again", {{.name = "USB DAC"}, {.name = "Altavoces"}}, "USB DAC", "USB DAC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualHostOptions now = o;
    now.devices = c.devices;
    // Installing a new host stands for the change of devices. The preference set before the loop
    // survives it, which the last check in the loop relies on.
    install_audio_host(make_null_host(now));
    auto out = open_preferred_output();
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    EXPECT_EQ(out->device_id(), c.device_id);
    EXPECT_EQ(out->device_name(), c.device_name);
    EXPECT_EQ(preferred_output_device(), "USB DAC");
  }
  // The preference outlives the host and this test, so it is cleared for whatever runs next in the
  // process.
  set_preferred_output_device(std::nullopt);
}

TEST(OxeOutputDevices, APluggedInDeviceShowsInTheNextListAndAnUnknownIdLooksAgain) {
  VirtualHostOptions o;
  o.devices = {VirtualDeviceInfo{.name = "Altavoces"}};
  o.pacing = Pacing::Manual;
  auto host = make_null_host(o);
  install_audio_host(host);
  // Listing once before plugging gives a list that could go stale, which is what the next listing
  // is checked against.
  ASSERT_EQ(list_output_devices()->size(), 1u);

  host->plug(VirtualDeviceInfo{.name = "USB DAC"});
  auto listed = list_output_devices();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[1].id, "out-1");
  EXPECT_EQ((*listed)[1].name, "USB DAC");

  // Named before any list was asked for: the open itself looks again.
  host->plug(VirtualDeviceInfo{.name = "Auriculares BT"});
  auto out = open_output_stream(std::string("Auriculares BT"));
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(out->device_name(), "Auriculares BT");
  // Looking again does not turn an unknown id into the default device; it is still reported as not
  // found.
  auto missing = open_output_stream(std::string("out-9"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "Dispositivo no encontrado: out-9");
}

TEST(OxeOutputMode, AnExclusiveRequestIsRefusedForADeviceThatCannotBeHeldAlone) {
  VirtualHostOptions o;
  o.devices = {VirtualDeviceInfo{.name = "Mezclador", .exclusive_capable = false}, VirtualDeviceInfo{.name = "DAC"}};
  o.pacing = Pacing::Manual;
  install_audio_host(make_null_host(o));
  struct Case {
    std::string_view name;
    std::optional<std::string> id;
    std::optional<std::string> refusal;
  };
  // The refusal names the device that the id leads to, so no id, a blank id and the name itself
  // give the same text. out-7 is past the two devices and is let through here, which leaves the
  // decision to the moment it is opened.
  const Case cases[] = {{"the default device mixes", std::nullopt, "Salida exclusiva no disponible en Mezclador"},
                        {"a blank id is the default", std::string("  "), "Salida exclusiva no disponible en Mezclador"},
                        {"by name", std::string("Mezclador"), "Salida exclusiva no disponible en Mezclador"},
                        {"a device that can", std::string("out-1"), std::nullopt},
                        {"unknown now: judged when it opens", std::string("out-7"), std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Status s = exclusive_output_possible(c.id);
    EXPECT_EQ(s.has_value(), !c.refusal.has_value());
    if (!s) {
      EXPECT_EQ(s.error().to_string(), *c.refusal);
    }
  }
}

TEST(OxeOutputSwitch, ASwitchWithNothingOpenHasNothingToRollBackTo) {
  VirtualHostOptions o;
  o.devices = {VirtualDeviceInfo{.name = "Altavoces"}, VirtualDeviceInfo{.name = "HDMI"}};
  o.pacing = Pacing::Manual;
  auto host = make_faulty_host(o);
  install_audio_host(host);
  host->inject(Fault::OpenStream, "HDMI");
  // With no stream passed in, the error is the plain failure to open, without the text about a
  // failed rollback that a switch from an open stream gives.
  auto failed = switch_output_device(std::nullopt, std::string("out-1"), false, 48000, 512);
  EXPECT_FALSE(failed.switched);
  EXPECT_FALSE(failed.rolled_back);
  EXPECT_FALSE(failed.output.has_value());
  EXPECT_EQ(failed.error, "no se pudo abrir el flujo de salida: HDMI");
  // streams_opened counts openings over the host's life, so 0 also rules out a device that was
  // opened and closed again.
  EXPECT_EQ(host->streams_opened(), 0u) << "the default device was not opened as a rollback";
  EXPECT_FALSE(output_device_state().active_device_id.has_value());

  // The fault is tied to HDMI by name, so Altavoces opens on the same host without healing it, and
  // the earlier failure does not block a new switch.
  auto opened = switch_output_device(std::nullopt, std::string("out-0"), false, 48000, 512);
  EXPECT_TRUE(opened.switched);
  ASSERT_TRUE(opened.output.has_value());
  EXPECT_EQ(opened.output->device_name(), "Altavoces");
}

} // namespace
} // namespace vornix

namespace vornix {
namespace {

// A host that has seen its cards change and can only list them again with its streams closed.
class WaitingHost final : public VirtualHost {
public:
  using VirtualHost::VirtualHost;
  // Set by the test before the host is installed and handed out unchanged by rescan_waiting, so a
  // pending change of cards can be played without one taking place.
  bool waiting = false;
  bool rescan_waiting() override { return waiting; }
};

// Where an open output is to go for the chosen device: the engine asks this every second.
TEST(OxeOutputDevices, AnOutputMovesOnlyWhenTheChosenDeviceIsBackOrItsOwnIsGone) {
  struct Case {
    std::string_view name;
    std::optional<std::string> chosen;
    std::optional<std::string> open_for;
    bool headset_plugged;
    bool waiting;
    PreferredOutputMove want;
  };
  using M = PreferredOutputMove;
  // No usable choice, whether empty, blank or malformed, means Stay. A match between the choice
  // and the id the output was opened for, blanks aside, means Stay while the device is present and
  // Reopen once it is gone. An output on the default stays there while the chosen device is away,
  // so a check every second does not keep reopening it, and moves when the device is back. A
  // waiting rescan gives Reopen even with the headset plugged in.
  const Case cases[] = {
      {"no choice", std::nullopt, std::nullopt, true, false, M::Stay},
      {"the default chosen", "  ", std::nullopt, true, false, M::Stay},
      {"on the chosen device", "Headset", "Headset", true, false, M::Stay},
      {"on the chosen device, by its position", "out-1", "out-1", true, false, M::Stay},
      {"on the chosen device, blanks around", " Headset ", "Headset", true, false, M::Stay},
      {"the chosen device pulled out", "Headset", "Headset", false, false, M::Reopen},
      {"on the default while the chosen is away", "Headset", std::nullopt, false, false, M::Stay},
      {"on the default and the chosen is back", "Headset", std::nullopt, true, false, M::OpenPreferred},
      {"another device chosen since", "Headset", "Speakers", true, false, M::OpenPreferred},
      {"cards changed behind open streams", "Headset", "Headset", true, true, M::Reopen},
      {"an id that names nothing", "out-x", std::nullopt, true, false, M::Stay},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualHostOptions o;
    o.devices = {VirtualDeviceInfo{.name = "Speakers"}, VirtualDeviceInfo{.name = "Headset"}};
    o.pacing = Pacing::Manual;
    auto host = std::make_shared<WaitingHost>(o);
    host->waiting = c.waiting;
    // Unplugging leaves Speakers as the one device, so both "Headset" and the default lead
    // somewhere different from the plugged cases.
    if (!c.headset_plugged) host->unplug("Headset");
    install_audio_host(host);
    set_preferred_output_device(c.chosen);
    // No stream is opened in this test; the answer comes from the id passed in, the preference and
    // the installed host.
    EXPECT_EQ(preferred_output_move(c.open_for), c.want);
  }
  set_preferred_output_device(std::nullopt);
}

} // namespace
} // namespace vornix
