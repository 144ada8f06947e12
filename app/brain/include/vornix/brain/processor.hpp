#pragma once

// The event intake: a bounded queue of 4,096 events that emit_brain_event_cmd offers to without ever
// waiting, and the processor thread "vornix-brain-processor" that applies them in batches (64 events,
// or 400 ms since the previous batch when nothing more waits). Each event carries the data folder of
// the profile that was active when it was sent and lands in that folder's brain. On a stop request
// the processor applies what it holds and what is still queued, then ends.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "vornix/brain/event.hpp"

namespace vornix {

struct BrainDb;

inline constexpr std::size_t kBrainQueueCapacity = 4096;
inline constexpr std::size_t kBrainBatchSize = 64;
inline constexpr std::chrono::milliseconds kBrainBatchWait{400};
inline constexpr std::string_view kBrainProcessorThreadName = "vornix-brain-processor";

struct QueuedBrainEvent {
  BrainEvent event;
  std::filesystem::path data_dir;
};

enum class BrainOffer { Queued, Full, Closed };

class BrainEventQueue {
public:
  explicit BrainEventQueue(std::size_t capacity = kBrainQueueCapacity) : capacity_(capacity) {}
  // Never waits.
  BrainOffer offer(QueuedBrainEvent e);
  // Waits up to `wait` (or until stopped or closed) for one event.
  std::optional<QueuedBrainEvent> take(std::chrono::milliseconds wait, std::stop_token stop);
  std::optional<QueuedBrainEvent> try_take();
  // The receiver is gone: later offers are refused as closed.
  void close();
  [[nodiscard]] bool closed() const;
  [[nodiscard]] std::uint64_t dropped() const;
  [[nodiscard]] std::size_t size() const;

private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<QueuedBrainEvent> items_;
  bool closed_ = false;
  std::uint64_t dropped_ = 0;
};

// The process-wide sending end: set once, never replaced (a second set keeps the first).
bool set_brain_event_sender(std::shared_ptr<BrainEventQueue> queue);
[[nodiscard]] std::shared_ptr<BrainEventQueue> brain_event_sender();

// The command's offer: dropped silently before the processor started or once it ended; a full queue
// drops with "[brain] event channel full — dropping event (UI never blocked)" on standard error.
BrainOffer emit_brain_event(BrainEvent event, const std::filesystem::path& data_dir);

// Applies a batch in order; a failing store step is reported as "[brain] process event: <text>" and
// the rest goes on.
void process_brain_event(BrainDb& brain, const std::vector<BrainEvent>& batch);

inline constexpr std::chrono::milliseconds kBrainOpenRetryFirst{2000};
inline constexpr std::chrono::milliseconds kBrainOpenRetryMax{300'000};

struct BrainProcessorOptions {
  std::chrono::milliseconds batch_wait = kBrainBatchWait;
  // A brain that cannot be opened is tried again after this wait, doubled after each failure up to the
  // most; the events that could not be applied wait meanwhile (new ones wait in the queue).
  std::chrono::milliseconds open_retry_first = kBrainOpenRetryFirst;
  std::chrono::milliseconds open_retry_max = kBrainOpenRetryMax;
  // Called after each applied batch with its size (tests and the benchmark).
  std::function<void(std::size_t)> on_applied;
  // Called after a failed open with the wait before the next attempt (tests).
  std::function<void(std::chrono::milliseconds)> on_open_failed;
};

// The thread body. Lowers its priority, opens one connection per data folder as events need it (a
// failed open is tried again with a growing wait), and closes the queue when a stop request ends it.
void brain_processor_thread_main(std::shared_ptr<BrainEventQueue> queue, std::stop_token stop,
                                 const BrainProcessorOptions& options = {});

} // namespace vornix
