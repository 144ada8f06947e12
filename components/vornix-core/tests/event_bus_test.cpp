/*
 * Exercises the event bus through its public interface: capacity, timestamps, lag, ordering,
 * closing, release of held events and blocking reads across threads. Most tests stay on one thread
 * and use `try_receive`, so their outcome does not depend on timing; the last one adds publisher
 * threads and a stop request.
 */
#include "vornix/core/event_bus.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "vornix/base/time.hpp"

namespace vornix {
namespace {

AppEvent link(std::string payload) {
  return AppEvent{.kind = AppEventKind::DeepLink, .payload = std::move(payload), .timestamp = ""};
}

EventBus make_bus(std::size_t capacity, const Clock &clock = system_clock()) {
  auto bus = create_event_bus(capacity, clock);
  EXPECT_TRUE(bus.has_value());
  return std::move(*bus);
}

TEST(EventBus, RefusesCapacityZero) {
  EXPECT_FALSE(create_event_bus(0).has_value());
  EXPECT_EQ(make_bus(1).capacity(), 1u);
}

TEST(EventBus, PublishWithoutSubscriberKeepsNothing) {
  EventBus bus = make_bus(kEventBusCapacity);
  EXPECT_EQ(bus.publish(link("vornix://deep-link")), 0u);
  EXPECT_EQ(bus.queued(), 0u);
  // Subscribing after the publish must show nothing, since the event was not kept for later
  // receivers.
  EventReceiver late = bus.subscribe();
  auto r = late.try_receive();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, RecvError::Kind::Empty);
}

TEST(EventBus, StampsThePublishTimeOverTheGivenOne) {
  ManualClock clock;
  EventBus bus = make_bus(4, clock);
  EventReceiver rx = bus.subscribe();
  AppEvent event = link("vornix://play-track");
  // A value unlike the clock's, so the test fails if the given timestamp survives.
  event.timestamp = "1999-01-01T00:00:00+00:00";
  clock.advance(std::chrono::milliseconds(250));
  EXPECT_EQ(bus.publish(event), 1u);
  auto got = rx.try_receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->timestamp, rfc3339(clock.now()));
  EXPECT_EQ(got->timestamp, "2023-11-14T22:13:20.250+00:00");
  EXPECT_EQ(got->payload, "vornix://play-track");
}

TEST(EventBus, SlowReceiverLearnsHowManyItMissedAndContinuesWithTheOldestHeld) {
  EventBus bus = make_bus(kEventBusCapacity);
  EventReceiver rx = bus.subscribe();
  // One event more than the ring holds: "1" at position 0 is overwritten, leaving "2" to "257".
  for (int i = 1; i <= 257; ++i)
    bus.publish(link(std::to_string(i)));
  EXPECT_EQ(bus.queued(), 256u);

  auto lag = rx.try_receive();
  ASSERT_FALSE(lag.has_value());
  EXPECT_EQ(lag.error().kind, RecvError::Kind::Lagged);
  EXPECT_EQ(lag.error().missed, 1u);
  for (int i = 2; i <= 257; ++i) {
    auto got = rx.try_receive();
    ASSERT_TRUE(got.has_value()) << i;
    EXPECT_EQ(got->payload, std::to_string(i));
  }
  EXPECT_EQ(rx.try_receive().error().kind, RecvError::Kind::Empty);
}

TEST(EventBus, EachReceiverSeesWhatCameAfterItSubscribedInOrder) {
  EventBus bus = make_bus(8);
  EventReceiver early = bus.subscribe();
  bus.publish(link("a"));
  EventReceiver late = bus.subscribe();
  EXPECT_EQ(bus.publish(link("b")), 2u);

  std::vector<std::string> seen_early, seen_late;
  // Ends at the first error of any kind; here that is Empty, once the receiver has caught up.
  while (auto e = early.try_receive())
    seen_early.push_back(e->payload);
  while (auto e = late.try_receive())
    seen_late.push_back(e->payload);
  EXPECT_EQ(seen_early, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(seen_late, (std::vector<std::string>{"b"}));
}

TEST(EventBus, CopiesShareOneChannelThatClosesWithTheLastCopy) {
  // Optionals let each sender be destroyed at a chosen point while the receiver lives on.
  std::optional<EventBus> first = make_bus(4);
  EventReceiver rx = first->subscribe();
  std::optional<EventBus> second = *first;
  first.reset();
  second->publish(link("still open"));
  second.reset();

  auto got = rx.try_receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->payload, "still open");
  EXPECT_EQ(rx.try_receive().error().kind, RecvError::Kind::Closed);
  // Called without a stop request: it returns because no sender is left, where an open, empty
  // channel would block the test.
  EXPECT_EQ(rx.receive().error().kind, RecvError::Kind::Closed);
}

TEST(EventBus, DroppingTheLastReceiverReleasesHeldEvents) {
  EventBus bus = make_bus(4);
  {
    EventReceiver rx = bus.subscribe();
    bus.publish(link("x"));
    bus.publish(link("y"));
    EXPECT_EQ(bus.queued(), 2u);
    // The moved-from `rx` must not count, either now or when both objects are destroyed at the end
    // of the block.
    EventReceiver moved = std::move(rx);
    EXPECT_EQ(bus.receiver_count(), 1u);
  }
  EXPECT_EQ(bus.receiver_count(), 0u);
  EXPECT_EQ(bus.queued(), 0u);
}

TEST(EventBus, BlockingReceiveGetsEventsFromOtherThreadsAndStopsOnRequest) {
  // Room for all 800 events, so none is lost even though reading starts after the publishers
  // finish; a Lagged result would fail the loop below.
  EventBus bus = make_bus(1024);
  EventReceiver rx = bus.subscribe();
  constexpr int kPublishers = 4;
  constexpr int kEach = 200;
  {
    // The threads join when this vector goes out of scope, so every event is in the ring before
    // the first `receive`.
    std::vector<std::jthread> publishers;
    for (int p = 0; p < kPublishers; ++p)
      publishers.emplace_back([&bus, p] {
        for (int i = 0; i < kEach; ++i)
          bus.publish(link(std::to_string(p) + ":" + std::to_string(i)));
      });
  }
  // Starts at -1 so that the first number expected from each publisher is 0.
  std::vector<int> last(kPublishers, -1);
  for (int n = 0; n < kPublishers * kEach; ++n) {
    auto got = rx.receive();
    ASSERT_TRUE(got.has_value());
    const auto colon = got->payload.find(':');
    const int p = std::stoi(got->payload.substr(0, colon));
    const int i = std::stoi(got->payload.substr(colon + 1));
    // Only the order within one publisher is checked; how the four interleave is left open.
    EXPECT_EQ(i, last[p] + 1) << "publisher " << p << " out of order";
    last[p] = i;
  }

  std::stop_source stop;
  std::optional<RecvError> outcome;
  // The bus is still alive, so the result cannot be Closed. Stopped is expected whether the
  // request comes before the wait or during it.
  std::jthread waiter([&] { outcome = rx.receive(stop.get_token()).error(); });
  stop.request_stop();
  // `outcome` is written by the other thread and may be read only after this join.
  waiter.join();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->kind, RecvError::Kind::Stopped);
}

} // namespace
} // namespace vornix
