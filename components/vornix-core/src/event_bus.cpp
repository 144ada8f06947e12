/*
 * Broadcasts events from any number of senders to any number of receivers through one shared ring,
 * with its positions and counts guarded by one mutex. Publishing stamps the event, gives up the
 * oldest slot when the ring is full and wakes the waiting receivers. Each receiver copies events
 * out at its own position, so a slow one loses events instead of holding up the sender. The last
 * sender to leave closes the channel, and the last receiver to leave empties it.
 */
#include "vornix/core/event_bus.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "vornix/base/time.hpp"

namespace vornix {
namespace detail {

// A ring of `capacity` slots addressed by an ever-growing position. Receivers keep their own next
// position; one that fell below `oldest` has lost the difference.
struct EventChannel {
  explicit EventChannel(std::size_t cap, const Clock &c) : capacity(cap), clock(&c), slots(cap) {}

  const std::size_t capacity;
  // Held by pointer only, so the clock must outlive every bus on this channel.
  const Clock *clock;

  std::mutex mutex;
  std::condition_variable_any arrived;
  std::vector<std::optional<AppEvent>> slots;
  // Under the mutex, `oldest <= tail` and `tail - oldest <= capacity` hold; neither position ever
  // goes back.
  std::uint64_t oldest = 0; // position of the oldest event held
  std::uint64_t tail = 0;   // position the next event takes
  std::size_t senders = 0;
  std::size_t receivers = 0;

  // With capacity 4, positions 1 and 5 share slot 1, so a position is meaningful only from
  // `oldest` up to, not including, `tail`.
  std::optional<AppEvent> &slot(std::uint64_t pos) { return slots[pos % capacity]; }

  void drop_all(const std::lock_guard<std::mutex> &) {
    for (auto &s : slots)
      s.reset();
    oldest = tail;
  }
};

} // namespace detail

// ---- receiver -------------------------------------------------------------------------------

EventReceiver::EventReceiver(std::shared_ptr<detail::EventChannel> channel, std::uint64_t next)
    : channel_(std::move(channel)), next_(next) {}

// The source is left with a null channel, so its destructor skips the count: a move leaves
// `receivers` unchanged.
EventReceiver::EventReceiver(EventReceiver &&other) noexcept : channel_(std::move(other.channel_)), next_(other.next_) {}

EventReceiver &EventReceiver::operator=(EventReceiver &&other) noexcept {
  if (this != &other) {
    EventReceiver old(std::move(*this)); // leaves the channel when it goes
    channel_ = std::move(other.channel_);
    next_ = other.next_;
  }
  return *this;
}

EventReceiver::~EventReceiver() {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex);
  // The last receiver gone: nobody will read what is held.
  if (--channel_->receivers == 0) channel_->drop_all(lock);
}

namespace {
std::expected<AppEvent, RecvError> take_locked(detail::EventChannel &ch, std::uint64_t &next) {
  if (next < ch.oldest) {
    // With capacity 256 and 257 events published, `oldest` is 1; a receiver still at 0 gets
    // `missed` 1 and moves to 1. The loss is thus reported once, and the next call delivers an
    // event.
    const std::uint64_t missed = ch.oldest - next;
    next = ch.oldest;
    return std::unexpected(RecvError{RecvError::Kind::Lagged, missed});
  }
  if (next == ch.tail) {
    // Reached only when nothing is left to read, so events held at closing are still delivered
    // before Closed.
    return std::unexpected(RecvError{ch.senders == 0 ? RecvError::Kind::Closed : RecvError::Kind::Empty, 0});
  }
  // Copied, not moved: other receivers may still have to read this slot.
  AppEvent event = *ch.slot(next);
  ++next;
  return event;
}
} // namespace

std::expected<AppEvent, RecvError> EventReceiver::try_receive() {
  std::lock_guard lock(channel_->mutex);
  return take_locked(*channel_, next_);
}

std::expected<AppEvent, RecvError> EventReceiver::receive(std::stop_token stop) {
  std::unique_lock lock(channel_->mutex);
  auto &ch = *channel_;
  // After a stop request the wait returns the predicate's value, so an event already waiting is
  // still delivered and Stopped means there was nothing to report.
  const bool ready = ch.arrived.wait(lock, stop, [&] { return next_ != ch.tail || next_ < ch.oldest || ch.senders == 0; });
  if (!ready) return std::unexpected(RecvError{RecvError::Kind::Stopped, 0});
  return take_locked(ch, next_);
}

// ---- sender ---------------------------------------------------------------------------------

EventBus::EventBus(std::shared_ptr<detail::EventChannel> channel) : channel_(std::move(channel)) {
  std::lock_guard lock(channel_->mutex);
  ++channel_->senders;
}

EventBus::EventBus(const EventBus &other) : EventBus(other.channel_) {}

EventBus &EventBus::operator=(const EventBus &other) {
  if (this != &other && channel_ != other.channel_) {
    // The copy registers with the new channel first; moving its pointer out afterwards hands that
    // registration over, since its destructor then finds null.
    EventBus copy(other);
    release();
    channel_ = std::move(copy.channel_);
  }
  return *this;
}

EventBus::EventBus(EventBus &&other) noexcept : channel_(std::move(other.channel_)) {}

EventBus &EventBus::operator=(EventBus &&other) noexcept {
  if (this != &other) {
    release();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

EventBus::~EventBus() { release(); }

void EventBus::release() {
  if (!channel_) return;
  bool closed = false;
  {
    std::lock_guard lock(channel_->mutex);
    closed = --channel_->senders == 0;
  }
  // Receivers blocked on an empty channel must wake to see that no sender remains.
  if (closed) channel_->arrived.notify_all();
  channel_.reset();
}

std::size_t EventBus::publish(AppEvent event) const {
  auto &ch = *channel_;
  event.timestamp = rfc3339(ch.clock->now());
  std::size_t reached = 0;
  {
    std::lock_guard lock(ch.mutex);
    if (ch.receivers == 0) return 0;
    // When full, the oldest event sits in the very slot about to be written: capacity 4, `oldest`
    // 3 and `tail` 7 both map to slot 3.
    if (ch.tail - ch.oldest == ch.capacity) ++ch.oldest;
    ch.slot(ch.tail) = std::move(event);
    ++ch.tail;
    reached = ch.receivers;
  }
  ch.arrived.notify_all();
  return reached;
}

EventReceiver EventBus::subscribe() const {
  std::lock_guard lock(channel_->mutex);
  ++channel_->receivers;
  // Starting at `tail` hides earlier events. The increment above pairs with the decrement in the
  // receiver's destructor, as the constructor does not count.
  return EventReceiver(channel_, channel_->tail);
}

std::size_t EventBus::capacity() const { return channel_->capacity; }

std::size_t EventBus::receiver_count() const {
  std::lock_guard lock(channel_->mutex);
  return channel_->receivers;
}

std::size_t EventBus::queued() const {
  std::lock_guard lock(channel_->mutex);
  return static_cast<std::size_t>(channel_->tail - channel_->oldest);
}

Result<EventBus> create_event_bus(std::size_t capacity, const Clock &clock) {
  // Zero would make the modulo in `slot` divide by zero.
  if (capacity == 0) return fail("bus de eventos: la capacidad debe ser al menos 1");
  return EventBus(std::make_shared<detail::EventChannel>(capacity, clock));
}

} // namespace vornix
