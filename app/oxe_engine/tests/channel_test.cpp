// The bounded command channel, the sending deadline and the engine's start, death and restart.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "engine_test_rig.hpp"
#include "vornix/oxe_engine/channel.hpp"
#include "vornix/oxe_engine/play.hpp"

namespace vornix {
namespace {

using namespace std::chrono_literals;
using oxetest::EngineRig;

TEST(OxeChannelQueue, HoldsSixtyFourAndReportsBothKindsOfDisconnection) {
  auto [tx, rx] = make_bounded_channel<OxeCommand>(kOxeChannelCapacity);
  for (int i = 0; i < 64; ++i) {
    OxeCommand c{OxeCommand::FadeOutStop{.fade_ms = static_cast<std::uint32_t>(i)}};
    ASSERT_EQ(tx.try_send(c), TrySendResult::Sent);
  }
  OxeCommand extra{OxeCommand::SwitchDevice{.device_id = "out-3"}};
  EXPECT_EQ(tx.try_send(extra), TrySendResult::Full);
  EXPECT_EQ(std::get<OxeCommand::SwitchDevice>(extra.kind).device_id, "out-3") << "a refused message stays with its sender";

  // Senders gone: what was queued still arrives, in order, then the end.
  { auto gone = std::move(tx); }
  std::optional<OxeCommand> got;
  for (std::uint32_t i = 0; i < 64; ++i) {
    ASSERT_EQ(rx.recv(got), RecvStatus::Received);
    EXPECT_EQ(std::get<OxeCommand::FadeOutStop>(got->kind).fade_ms, i);
    got.reset();
  }
  EXPECT_EQ(rx.recv(got), RecvStatus::Disconnected);

  // Receiver gone: senders learn it at once.
  auto [tx2, rx2] = make_bounded_channel<OxeCommand>(4);
  rx2.close();
  OxeCommand stop{OxeCommand::Stop{}};
  EXPECT_EQ(tx2.try_send(stop), TrySendResult::Disconnected);

  auto [tx3, rx3] = make_bounded_channel<OxeCommand>(4);
  std::optional<OxeCommand> none;
  EXPECT_EQ(rx3.recv_until(std::chrono::steady_clock::now() + 1ms, none), RecvStatus::Timeout);
}

// Pops one message from a full queue at its Nth sleep: room appears before the deadline.
class DrainingClock final : public Clock {
public:
  DrainingClock(OxeCommandReceiver& rx, int drain_at) : rx_(rx), drain_at_(drain_at) {}
  std::chrono::system_clock::time_point now() const override { return manual_.now(); }
  std::chrono::steady_clock::time_point steady() const override { return manual_.steady(); }
  void sleep_for(std::chrono::nanoseconds d) const override {
    manual_.advance(d);
    if (++sleeps == drain_at_) {
      std::optional<OxeCommand> out;
      (void)rx_.recv_until(std::chrono::steady_clock::now(), out);
    }
  }
  mutable int sleeps = 0;

private:
  OxeCommandReceiver& rx_;
  int drain_at_;
  ManualClock manual_;
};

TEST(OxeChannelSend, RetriesEveryEightMillisecondsUntilTheDeadline) {
  struct Case {
    const char* name;
    int drain_at; // 0: never
    bool sent;
    int sleeps;
  };
  const Case cases[] = {{"room appears after 10 retries", 10, true, 10},
                        {"room appears at the last retry", 225, true, 225},
                        {"stays full", 0, false, 225}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = make_bounded_channel<OxeCommand>(2);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(send_with_deadline(tx, OxeCommand{OxeCommand::Stop{}}));
    DrainingClock clock(rx, c.drain_at);
    auto r = send_with_deadline(tx, OxeCommand{OxeCommand::SetGain{}}, OxeSendOptions{.clock = &clock});
    EXPECT_EQ(r.has_value(), c.sent);
    if (!r) {
      EXPECT_EQ(r.error().to_string(), "Motor de audio ocupado");
    }
    EXPECT_EQ(clock.sleeps, c.sleeps); // 1.8 s in steps of 8 ms
  }
}

TEST(OxeEngineLifecycle, SendingBeforeAnyStartFailsAndCreatesNothing) {
  OxeEngine engine(OxeEngineOptions{.realtime_placement = false});
  auto r = engine.send(OxeCommand{OxeCommand::Stop{}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "OXE no inicializado");
  EXPECT_FALSE(engine.status_cell());
  EXPECT_FALSE(engine.started());
  const OxeStatus s = engine.snapshot();
  EXPECT_EQ(s, OxeStatus{});
  EXPECT_EQ(s.gain_linear, 0.0f);
}

TEST(OxeEngineLifecycle, AFullQueueBehindABusyThreadSaysBusy) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ManualClock caller;
  EngineRig rig({}, [&](OxeEngineOptions& o) {
    auto real = o.backends.open_output ? o.backends.open_output : real_oxe_backends().open_output;
    o.backends.open_output = [released, real] {
      released.wait(); // the thread is stuck before its first message
      return real();
    };
    o.caller_clock = &caller;
  });
  rig.engine->spawn();
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(rig.engine->send(OxeCommand{OxeCommand::SetGain{.gain_linear = 0.25f}}));
  auto r = rig.engine->send(OxeCommand{OxeCommand::Stop{}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Motor de audio ocupado");

  release.set_value();
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return s.gain_linear == 0.25f; })) << "the queued messages are handled";
}

TEST(OxeEngineLifecycle, PlayGivesUpAfterEightSecondsWhenTheEngineNeverReportsTheFile) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ManualClock caller;
  EngineRig rig({}, [&](OxeEngineOptions& o) {
    auto real = real_oxe_backends().open_output;
    o.backends.open_output = [released, real] {
      released.wait();
      return real();
    };
    o.caller_clock = &caller;
  });
  const auto file = rig.make_wav("half.wav", "0.5", 1.0);
  const auto before = caller.steady();
  auto r = oxe_play(*rig.engine, file, 0, 0.0, 1.0f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "OXE no pudo iniciar la pista");
  EXPECT_GE(caller.steady() - before, 8s);
  EXPECT_LT(caller.steady() - before, 8s + 20ms);
  release.set_value();
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return s.active; })) << "the queued play is still carried out";
}

TEST(OxeEngineLifecycle, ARefusedThreadIsRecordedAndTheNextCommandStartsAFreshOne) {
  std::atomic<bool> refuse{true};
  std::atomic<int> starts{0};
  EngineRig rig({}, [&](OxeEngineOptions& o) {
    o.start_thread = [&](std::string name, std::function<void(std::stop_token)> body) -> Result<std::jthread> {
      starts.fetch_add(1);
      if (refuse.load()) return fail("Resource temporarily unavailable");
      return spawn_named(std::move(name), std::move(body));
    };
  });
  rig.engine->spawn();
  EXPECT_FALSE(rig.engine->started());
  ASSERT_EQ(rig.breadcrumbs().size(), 1u);
  EXPECT_EQ(rig.breadcrumbs()[0], "thread_spawn|vornix-oxe-audio: Resource temporarily unavailable");

  auto r = rig.engine->send(OxeCommand{OxeCommand::Stop{}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Hilo OXE desconectado");
  EXPECT_EQ(starts.load(), 2) << "the send tried one restart";

  refuse = false;
  ASSERT_TRUE(rig.engine->send(OxeCommand{OxeCommand::SetGain{.gain_linear = 2.0f}}));
  EXPECT_TRUE(rig.engine->started());
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return s.gain_linear == 2.0f; }));
}

TEST(OxeEngineLifecycle, AThreadThatDiedRecoversOnTheNextPlayWithTheSameStatusRecord) {
  std::atomic<int> opens{0};
  EngineRig rig({}, [&](OxeEngineOptions& o) {
    auto real = real_oxe_backends().open_output;
    o.backends.open_output = [&opens, real]() -> Result<OxeOutput> {
      if (opens.fetch_add(1) == 0) return fail("Sin dispositivo de salida predeterminado");
      return real();
    };
  });
  rig.engine->spawn();
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return s.last_error.has_value(); }));
  EXPECT_EQ(rig.engine->snapshot().last_error, "Salida de audio: Sin dispositivo de salida predeterminado");
  ASSERT_EQ(rig.failure_records().size(), 1u);
  EXPECT_EQ(rig.failure_records()[0].code, "alsa_init_failed: Sin dispositivo de salida predeterminado");
  const auto cell = rig.engine->status_cell();
  while (rig.engine->started()) std::this_thread::sleep_for(1ms);

  const auto file = rig.make_wav("half.wav", "0.5", 1.0);
  auto r = oxe_play(*rig.engine, file, 0, 0.0, 1.0f);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(rig.engine->status_cell(), cell);
  EXPECT_TRUE(cell->snapshot().active);
}

TEST(OxeEngineLifecycle, AFailureInsideTheThreadIsRecordedUnderItsName) {
  EngineRig rig({}, [&](OxeEngineOptions& o) {
    o.backends.open_output = []() -> Result<OxeOutput> { throw std::runtime_error("salida rota"); };
  });
  rig.engine->spawn();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The failure is recorded before the thread counts as ended.
  while (rig.engine->started() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(rig.breadcrumbs().size(), 1u);
  EXPECT_EQ(rig.breadcrumbs()[0], "vornix-oxe-audio|salida rota");
  EXPECT_FALSE(rig.engine->started());
}

TEST(OxeEngineLifecycle, AThreadThatFailsWhilePlayingLeavesAnIdleStatusAndTheNextCommandRestartsIt) {
  EngineRig rig({}, [&](OxeEngineOptions& o) {
    o.backends.open_decoder = [](const std::filesystem::path& p,
                                 std::shared_ptr<const SeekIndex> index) -> Result<std::unique_ptr<BufferDecoder>> {
      if (p.filename() == "boom.wav") throw std::runtime_error("decoder exploded");
      return open_buffer_decoder(p, std::move(index));
    };
  });
  const auto file = rig.make_wav("half.wav", "0.5", 1.0);
  const auto boom = rig.make_wav("boom.wav", "0.5", 1.0);
  ASSERT_TRUE(oxe_play(*rig.engine, file, 0, 0.0, 1.0f));
  rig.send(OxeCommand::Crossfade{.path = boom.native(), .fade_ms = 300});
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return !s.active && !s.crossfading; }));
  while (rig.engine->started()) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(rig.breadcrumbs(), std::vector<std::string>{"vornix-oxe-audio|decoder exploded"});

  // Before the restart a seek reaches a dead thread; the engine comes back to play it anyway.
  ASSERT_TRUE(rig.engine->send(OxeCommand{OxeCommand::Seek{.secs = 0.5}}));
  EXPECT_TRUE(rig.engine->started());
  auto r = oxe_play(*rig.engine, file, 0, 0.0, 1.0f);
  ASSERT_TRUE(r) << r.error().to_string();
}

TEST(OxeEngineLifecycle, ACommandSentWhileTheDeadThreadFinishesStartsTheNextOne) {
  std::atomic<int> opens{0};
  std::atomic<int> starts{0};
  std::atomic<int> finished{0};
  std::atomic<bool> in_last_lines{false};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  EngineRig rig({}, [&](OxeEngineOptions& o) {
    auto real = real_oxe_backends().open_output;
    o.backends.open_output = [&opens, real]() -> Result<OxeOutput> {
      if (opens.fetch_add(1) == 0) throw std::runtime_error("salida rota");
      return real();
    };
    // The dead thread's last lines: its channel is gone, its start flag not yet cleared.
    o.breadcrumb = [&, released](std::string_view tag, std::string_view) {
      if (tag != kAudioThreadName) return;
      in_last_lines = true;
      (void)released.wait_for(20s);
    };
    o.start_thread = [&](std::string name, std::function<void(std::stop_token)> body) {
      starts.fetch_add(1);
      return spawn_named(std::move(name), [body = std::move(body), &finished](std::stop_token st) {
        body(st);
        finished.fetch_add(1);
      });
    };
  });
  rig.engine->spawn();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!in_last_lines && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(in_last_lines);

  auto sent = std::async(std::launch::async,
                         [&] { return rig.engine->send(OxeCommand{OxeCommand::SetGain{.gain_linear = 2.0f}}); });
  // Bounded only so that a send stuck behind the dead thread fails instead of hanging.
  const bool answered = sent.wait_for(15s) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the send waited for the dead thread";
  release.set_value();
  const Status r = sent.get();
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE(rig.wait_for([](const OxeStatus& s) { return s.gain_linear == 2.0f; }));

  // The dead thread ends after its successor started and must not mark the engine stopped.
  while (finished.load() < 1 && std::chrono::steady_clock::now() < deadline + 20s) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(rig.engine->started());
  rig.engine->spawn();
  EXPECT_EQ(starts.load(), 2);
}

TEST(OxeEngineLifecycle, ConcurrentStartsMakeOneThread) {
  std::atomic<int> starts{0};
  EngineRig rig({}, [&](OxeEngineOptions& o) {
    o.start_thread = [&](std::string name, std::function<void(std::stop_token)> body) {
      starts.fetch_add(1);
      return spawn_named(std::move(name), std::move(body));
    };
  });
  std::vector<std::jthread> callers;
  for (int i = 0; i < 8; ++i) callers.emplace_back([&] { rig.engine->spawn(); });
  callers.clear();
  EXPECT_EQ(starts.load(), 1);
  rig.engine->spawn();
  EXPECT_EQ(starts.load(), 1);
}

} // namespace
} // namespace vornix
