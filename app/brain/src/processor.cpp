#include "vornix/brain/processor.hpp"

#include <cmath>
#include <cstdio>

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
    if (!(s->position_secs < kEarlySkipSecs)) return;
    report(record_early_skip(brain, s->track_id, brain_album_key(s->artist, s->album), s->artist, s->album, s->position_secs));
  } else if (const auto* k = std::get_if<BrainSeek>(&e.kind)) {
    if (!(k->from_secs < kSeekFromSecs && k->to_secs >= kSeekToSecs)) return;
    report(record_early_skip(brain, k->track_id, brain_album_key(k->artist, k->album), k->artist, k->album, k->to_secs));
  } else if (const auto* p = std::get_if<BrainPlay>(&e.kind)) {
    const SysTime at = parse_rfc3339(p->at).value_or(std::chrono::system_clock::now());
    const LocalSlot slot = local_slot(at);
    auto bumped = bump_listening_pattern(brain, slot.day_of_week, slot.hour_of_day, p->genre.value_or(""), p->artist,
                                         rfc3339(at));
    report(bumped);
    if (!bumped) return;
    report(record_album_play(brain, brain_album_key(p->artist, p->album), p->artist, p->album));
  }
}

// One connection at a time, reopened when the events move to another profile's folder.
class BrainConnections {
public:
  BrainDb* for_dir(const fs::path& dir) {
    if (open_ && dir_ == dir) return &*open_;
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

// false when the brain of the batch's first folder could not be opened.
bool apply_batch(BrainConnections& conns, std::vector<QueuedBrainEvent>& batch) {
  bool all_open = true;
  std::size_t at = 0;
  while (at < batch.size()) {
    std::size_t end = at;
    std::vector<BrainEvent> run;
    while (end < batch.size() && batch[end].data_dir == batch[at].data_dir) run.push_back(std::move(batch[end++].event));
    if (BrainDb* b = conns.for_dir(batch[at].data_dir)) process_brain_event(*b, run);
    else all_open = false;
    at = end;
  }
  batch.clear();
  return all_open;
}

} // namespace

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
  if (grouped && !brain.conn.autocommit()) {
    auto committed = brain.conn.execute_batch("COMMIT");
    report(committed);
    if (!committed) (void)brain.conn.execute_batch("ROLLBACK");
  }
}

void brain_processor_thread_main(std::shared_ptr<BrainEventQueue> queue, std::stop_token stop,
                                 const BrainProcessorOptions& options) {
  apply_thread_class(kBrainProcessorThreadName);
  lower_to_lowest_normal();
  BrainConnections conns;
  std::vector<QueuedBrainEvent> batch;
  batch.reserve(kBrainBatchSize);
  auto last_applied = std::chrono::steady_clock::now();

  auto apply = [&] {
    const std::size_t n = batch.size();
    const bool opened = apply_batch(conns, batch);
    last_applied = std::chrono::steady_clock::now();
    if (options.on_applied) options.on_applied(n);
    return opened;
  };

  bool failed = false;
  while (!stop.stop_requested()) {
    if (auto e = queue->take(options.batch_wait, stop)) batch.push_back(std::move(*e));
    else if (queue->closed()) break;
    while (batch.size() < kBrainBatchSize) {
      auto more = queue->try_take();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    if (batch.empty()) continue;
    const auto since = std::chrono::steady_clock::now() - last_applied;
    if (batch.size() >= kBrainBatchSize || since >= options.batch_wait) {
      // A brain that cannot be opened ends the thread; later events are dropped by the command.
      if (!apply()) {
        failed = true;
        break;
      }
    }
  }
  queue->close();
  if (failed) return;
  // Exit: nothing held or still queued is lost.
  while (auto more = queue->try_take()) {
    batch.push_back(std::move(*more));
    if (batch.size() >= kBrainBatchSize) (void)apply();
  }
  if (!batch.empty()) (void)apply();
}

} // namespace vornix
