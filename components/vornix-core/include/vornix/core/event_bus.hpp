#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>

#include "vornix/base/clock.hpp"
#include "vornix/base/error.hpp"

namespace vornix {

enum class AppEventKind : std::uint8_t {
  DeepLink, // payload: the link the application was started with
};

struct AppEvent {
  AppEventKind kind = AppEventKind::DeepLink;
  std::string payload;
  std::string timestamp; // RFC 3339 UTC, written by the bus when published
};

struct RecvError {
  enum class Kind : std::uint8_t {
    Empty,   // nothing new yet (try_receive only)
    Lagged,  // `missed` events were overwritten before this receiver read them
    Closed,  // every bus handle is gone and nothing is left to read
    Stopped, // the stop token fired while waiting (receive only)
  };
  Kind kind = Kind::Empty;
  std::uint64_t missed = 0;
};

namespace detail {
struct EventChannel;
}

// Sees every event published after it was made, in publishing order. Move-only; one thread at a
// time per receiver. After a Lagged report it continues with the oldest event still held.
class EventReceiver {
public:
  EventReceiver(EventReceiver &&) noexcept;
  EventReceiver &operator=(EventReceiver &&) noexcept;
  EventReceiver(const EventReceiver &) = delete;
  EventReceiver &operator=(const EventReceiver &) = delete;
  ~EventReceiver();

  [[nodiscard]] std::expected<AppEvent, RecvError> try_receive();
  // Blocks until an event, a lag report, the channel's closing or a stop request.
  [[nodiscard]] std::expected<AppEvent, RecvError> receive(std::stop_token stop = {});

private:
  friend class EventBus;
  EventReceiver(std::shared_ptr<detail::EventChannel> channel, std::uint64_t next);
  std::shared_ptr<detail::EventChannel> channel_;
  std::uint64_t next_ = 0;
};

// The sending side of a bounded broadcast channel of application events. Copies share one
// channel; the channel closes for its receivers once the last copy is gone. Any thread.
class EventBus {
public:
  EventBus(const EventBus &other);
  EventBus &operator=(const EventBus &other);
  EventBus(EventBus &&other) noexcept;
  EventBus &operator=(EventBus &&other) noexcept;
  ~EventBus();

  // Stamps the event with the current time and hands a copy to every receiver; never waits.
  // Returns how many receivers it reached: with none the event is dropped, nothing is kept.
  std::size_t publish(AppEvent event) const;
  [[nodiscard]] EventReceiver subscribe() const;

  [[nodiscard]] std::size_t capacity() const;
  [[nodiscard]] std::size_t receiver_count() const;
  // Events currently held for receivers that have not read them all.
  [[nodiscard]] std::size_t queued() const;

private:
  friend Result<EventBus> create_event_bus(std::size_t capacity, const Clock &clock);
  explicit EventBus(std::shared_ptr<detail::EventChannel> channel);
  void release();
  std::shared_ptr<detail::EventChannel> channel_;
};

// Fails for a capacity of 0. The clock must outlive the bus.
[[nodiscard]] Result<EventBus> create_event_bus(std::size_t capacity, const Clock &clock = system_clock());

inline constexpr std::size_t kEventBusCapacity = 256;

} // namespace vornix
