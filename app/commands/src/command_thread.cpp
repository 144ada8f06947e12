/*
 * Runs posted jobs one at a time, in posting order, on a single named thread. Posting and stopping
 * share one mutex-guarded queue, and stopping drops the jobs not yet begun.
 */
#include "vornix/commands/command_thread.hpp"

#include "vornix/base/thread.hpp"

namespace vornix {

Result<std::unique_ptr<CommandThread>> CommandThread::start(std::string name) {
  std::unique_ptr<CommandThread> t(new CommandThread());
  // The raw pointer stays valid when the owning unique_ptr moves to the caller.
  t->thread_ = TRY_CTX("iniciar el hilo de órdenes " + name,
                       spawn_named(name, [raw = t.get()](std::stop_token st) { raw->run(st); }));
  return t;
}

CommandThread::~CommandThread() { stop(); }

bool CommandThread::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
  return true;
}

void CommandThread::stop() {
  std::deque<std::function<void()>> dropped; // destroyed outside the lock
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    dropped.swap(jobs_);
  }
  thread_.request_stop();
  ready_.notify_all();
  // A job may call stop() itself; a thread cannot join itself, so that call returns without
  // waiting.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void CommandThread::run(std::stop_token stop) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      // False needs both a stop request and an empty queue, so stop() empties the queue before
      // requesting it.
      if (!ready_.wait(lock, stop, [&] { return !jobs_.empty(); })) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      job();
    } catch (...) {
      // A failing command answers for itself; the thread serves the next one.
    }
  }
}

} // namespace vornix
