/*
 * Runs jobs one at a time on a single thread: push() queues under the mutex, run() calls each job
 * with the mutex released, and stop() discards the rest and joins.
 */
#include "command_queue.hpp"

#include <exception>

#include "vornix/base/thread.hpp"

namespace vornix::bridge_detail {

Result<std::unique_ptr<CommandQueue>> CommandQueue::start() {
  std::unique_ptr<CommandQueue> q(new CommandQueue());
  auto thread = spawn_named("vornix-bridge-cmd", [raw = q.get()](std::stop_token st) { raw->run(st); });
  if (!thread) return std::unexpected(thread.error().context("iniciar el hilo de órdenes del puente"));
  q->thread_ = std::move(*thread);
  return q;
}

void CommandQueue::push(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
}

void CommandQueue::stop() {
  // Declared outside the lock so that the dropped jobs, and whatever they captured, are destroyed
  // after the mutex is released.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(jobs_);
  }
  if (thread_.joinable()) {
    thread_.request_stop();
    ready_.notify_all();
    thread_.join();
  }
}

void CommandQueue::run(std::stop_token stop) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      // False means a stop was requested and the queue is empty; a job still queued would be taken
      // first.
      if (!ready_.wait(lock, stop, [&] { return !jobs_.empty(); })) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // A failing command must not take the bridge's only command thread with it.
    try {
      job();
    } catch (const std::exception&) {
    }
  }
}

} // namespace vornix::bridge_detail
