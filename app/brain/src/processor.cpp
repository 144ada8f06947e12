/*
 * Carries brain events from their senders through a bounded queue to one thread, which applies
 * them in batches to the brain of the folder each event names. Senders do not wait for space: when
 * the queue is full the event is dropped and counted. If a brain cannot be opened its events stay
 * in the batch and are retried after growing delays, while new ones collect in the queue. On a
 * stop the queue is closed and what remains gets a last pass.
 */
#include "vornix/brain/processor.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

#include "vornix/base/time.hpp"
#include "vornix/brain/brain_db.hpp"
#include "vornix/brain/store.hpp"
#include "vornix/brain/thread_class.hpp"

namespace vornix {
namespace fs = std::filesystem;
namespace {

constexpr double kEarlySkipSecs = 25.0;
constexpr double kSeekFromSecs = 8.0;
constexpr double kSeekToSecs = 20.0;

// Guards the slot below; every read or write of that slot must hold it.
std::mutex& sender_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<BrainEventQueue>& sender_slot() {
  static std::shared_ptr<BrainEventQueue> slot;
  return slot;
}

void report(const Status& st) {
  if (!st) std::fprintf(stderr, "[brain] process event: %s\n", st.error().to_string().c_str());
}

void apply_one(BrainDb& brain, const BrainEvent& e) {
  if (const auto* s = std::get_if<BrainSkip>(&e.kind)) {
    // The negated test also turns away a NaN position. 24.9 seconds counts as an early skip and 25
    // does not.
    if (!(s->position_secs < kEarlySkipSecs)) return;
    report(record_early_skip(brain, s->track_id, brain_album_key(s->artist, s->album), s->artist, s->album, s->position_secs));
  } else if (const auto* k = std::get_if<BrainSeek>(&e.kind)) {
    // Jumping over the opening counts as an early skip: from 5 to 30 seconds qualifies, from 10 to
    // 30 does not. The target of the jump is recorded as the position.
    if (!(k->from_secs < kSeekFromSecs && k->to_secs >= kSeekToSecs)) return;
    report(record_early_skip(brain, k->track_id, brain_album_key(k->artist, k->album), k->artist, k->album, k->to_secs));
  } else if (const auto* p = std::get_if<BrainPlay>(&e.kind)) {
    // An unreadable time falls back to the present, so the play still counts.
    const SysTime at = parse_rfc3339(p->at).value_or(std::chrono::system_clock::now());
    const LocalSlot slot = local_slot(at);
    auto bumped = bump_listening_pattern(brain, slot.day_of_week, slot.hour_of_day, p->genre.value_or(""), p->artist,
                                         rfc3339(at));
    report(bumped);
    // If the pattern could not be stored, the album play is not recorded either.
    if (!bumped) return;
    report(record_album_play(brain, brain_album_key(p->artist, p->album), p->artist, p->album));
  }
}

// One connection at a time, reopened when the events move to another profile's folder.
class BrainConnections {
public:
  BrainDb* for_dir(const fs::path& dir) {
    if (open_ && dir_ == dir) return &*open_;
    // The old connection is closed first, and after a failed open `open_` stays empty, so even the
    // same folder is tried afresh next time.
    open_.reset();
    auto b = open_brain_db(dir);
    if (!b) {
      std::fprintf(stderr, "[brain] failed to open brain.db: %s\n", b.error().to_string().c_str());
      return nullptr;
    }
    dir_ = dir;
    open_ = std::move(*b);
    return &*open_;
  }

private:
  fs::path dir_;
  std::optional<BrainDb> open_;
};

// Applies what it can; the events of a folder whose brain could not be opened stay in the batch, in
// order. False when any stayed.
bool apply_batch(BrainConnections& conns, std::vector<QueuedBrainEvent>& batch) {
  std::vector<QueuedBrainEvent> kept;
  std::size_t at = 0;
  // Only neighbouring events are grouped, which keeps the order: folders A, A, B, A make three
  // runs and open A twice.
  while (at < batch.size()) {
    std::size_t end = at;
    while (end < batch.size() && batch[end].data_dir == batch[at].data_dir) ++end;
    if (BrainDb* b = conns.for_dir(batch[at].data_dir)) {
      std::vector<BrainEvent> run;
      run.reserve(end - at);
      // Events are moved out only once their brain is open; otherwise they are moved whole into
      // `kept`.
      for (std::size_t i = at; i < end; ++i) run.push_back(std::move(batch[i].event));
      process_brain_event(*b, run);
    } else {
      for (std::size_t i = at; i < end; ++i) kept.push_back(std::move(batch[i]));
    }
    at = end;
  }
  batch = std::move(kept);
  return batch.empty();
}

// Waits until `until` or a stop request, whichever comes first.
void wait_until(std::chrono::steady_clock::time_point until, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  (void)cv.wait_until(lock, stop, until, [] { return false; });
}

} // namespace

// Full is the only refusal that raises `dropped_`. The waiting thread is notified after the lock
// is released, so it does not wake just to wait for the mutex.
BrainOffer BrainEventQueue::offer(QueuedBrainEvent e) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return BrainOffer::Closed;
    if (items_.size() >= capacity_) {
      ++dropped_;
      return BrainOffer::Full;
    }
    items_.push_back(std::move(e));
  }
  ready_.notify_one();
  return BrainOffer::Queued;
}

// Events left in a closed queue are still handed out, because emptiness is tested first. No value
// can mean a timeout, a stop or a closed, empty queue.
std::optional<QueuedBrainEvent> BrainEventQueue::take(std::chrono::milliseconds wait, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, stop, wait, [&] { return !items_.empty() || closed_; });
  if (items_.empty()) return std::nullopt;
  auto e = std::move(items_.front());
  items_.pop_front();
  return e;
}

std::optional<QueuedBrainEvent> BrainEventQueue::try_take() {
  std::lock_guard lock(mutex_);
  if (items_.empty()) return std::nullopt;
  auto e = std::move(items_.front());
  items_.pop_front();
  return e;
}

// `closed_` is part of the condition in `take`, so a waiting thread returns at once instead of
// sitting out its wait.
void BrainEventQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

bool BrainEventQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::uint64_t BrainEventQueue::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

std::size_t BrainEventQueue::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

// The first queue installed stays for the life of the process; later calls return false and change
// nothing.
bool set_brain_event_sender(std::shared_ptr<BrainEventQueue> queue) {
  std::lock_guard lock(sender_mutex());
  if (sender_slot()) return false;
  sender_slot() = std::move(queue);
  return true;
}

std::shared_ptr<BrainEventQueue> brain_event_sender() {
  std::lock_guard lock(sender_mutex());
  return sender_slot();
}

BrainOffer emit_brain_event(BrainEvent event, const fs::path& data_dir) {
  // The shared pointer is copied out, so the queue outlives this call and the sender lock is not
  // held while offering.
  auto queue = brain_event_sender();
  if (!queue) return BrainOffer::Closed;
  const auto offered = queue->offer(QueuedBrainEvent{std::move(event), data_dir});
  if (offered == BrainOffer::Full) std::fprintf(stderr, "[brain] event channel full — dropping event (UI never blocked)\n");
  return offered;
}

void process_brain_event(BrainDb& brain, const std::vector<BrainEvent>& batch) {
  // One write transaction per batch: a failing statement undoes only itself, and a brain that cannot
  // start one still gets each event on its own.
  const bool grouped = batch.size() > 1 && static_cast<bool>(brain.conn.execute_batch("BEGIN IMMEDIATE"));
  for (const auto& e : batch) apply_one(brain, e);
  // SQLite can undo a whole transaction by itself after some errors. Autocommit is then back on,
  // and there is nothing left to commit.
  if (grouped && !brain.conn.autocommit()) {
    auto committed = brain.conn.execute_batch("COMMIT");
    report(committed);
    // A failed commit can leave the transaction open, which would make the next BEGIN fail.
    if (!committed) (void)brain.conn.execute_batch("ROLLBACK");
  }
}

void brain_processor_thread_main(std::shared_ptr<BrainEventQueue> queue, std::stop_token stop,
                                 const BrainProcessorOptions& options) {
  using SteadyClock = std::chrono::steady_clock;
  lower_to_lowest_normal();
  BrainConnections conns;
  std::vector<QueuedBrainEvent> batch;
  batch.reserve(kBrainBatchSize);
  auto last_applied = SteadyClock::now();
  // Set while a brain could not be opened: no attempt before `retry_at`.
  std::optional<SteadyClock::time_point> retry_at;
  auto next_wait = options.open_retry_first;

  auto apply = [&] {
    const std::size_t before = batch.size();
    const bool all = apply_batch(conns, batch);
    last_applied = SteadyClock::now();
    // Counts the events that left the batch, which can be above zero even when others had to stay
    // for a folder that did not open.
    if (options.on_applied && before > batch.size()) options.on_applied(before - batch.size());
    return all;
  };

  while (!stop.stop_requested()) {
    if (retry_at && SteadyClock::now() < *retry_at) {
      wait_until(*retry_at, stop);
      continue;
    }
    // A full batch that waits for its brain leaves new events in the queue.
    if (batch.size() < kBrainBatchSize) {
      // A timeout without an event goes on to the checks below, since events may already be held.
      // Only a closed queue with nothing left ends the loop here.
      if (auto e = queue->take(options.batch_wait, stop)) batch.push_back(std::move(*e));
      else if (queue->closed()) break;
      while (batch.size() < kBrainBatchSize) {
        auto more = queue->try_take();
        if (!more) break;
        batch.push_back(std::move(*more));
      }
    }
    if (batch.empty()) continue;
    const auto since = SteadyClock::now() - last_applied;
    // An event that comes after a quiet spell is applied at once, because `batch_wait` has already
    // passed since the last attempt; those in a burst gather until it has. A due retry does not
    // wait for either condition.
    if (batch.size() >= kBrainBatchSize || since >= options.batch_wait || retry_at) {
      if (apply()) {
        retry_at.reset();
        next_wait = options.open_retry_first;
      } else {
        retry_at = SteadyClock::now() + next_wait;
        if (options.on_open_failed) options.on_open_failed(next_wait);
        // With a first delay of 1 s and a maximum of 5 s the waits are 1, 2, 4, 5, 5. The inner
        // maximum keeps the delay from falling below the first one if the limit is set lower.
        next_wait = std::min(next_wait * 2, std::max(options.open_retry_max, options.open_retry_first));
      }
    }
  }
  // Closed before draining, so no sender can add an event after the last look at the queue.
  queue->close();
  // Exit: nothing held or still queued is lost while its brain opens; one that does not is not waited for.
  bool opened = true;
  while (opened) {
    auto more = queue->try_take();
    if (!more) break;
    batch.push_back(std::move(*more));
    if (batch.size() >= kBrainBatchSize) opened = apply();
  }
  // Applies the last part-filled batch, unless an open has already failed during the drain.
  if (opened && !batch.empty()) (void)apply();
}

} // namespace vornix
