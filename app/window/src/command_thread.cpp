/*
 * Jobs queued by post() under the mutex are taken one at a time by the constructor's thread in
 * run(), until stop() closes the queue.
 */
#include "command_thread.hpp"

#include "vornix/base/thread.hpp"

namespace vornix::window {

CommandThread::CommandThread(std::string name) {
  thread_ = std::jthread([this, name = std::move(name)](std::stop_token stop) {
    set_current_thread_name(name);
    run(stop);
  });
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
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    jobs_.clear();
  }
  thread_.request_stop();
  ready_.notify_all();
  // stop() may be called from inside a job, and a thread cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void CommandThread::run(std::stop_token stop) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      // Even after a stop request this returns true while jobs remain; the loop ends because
      // stop() emptied the queue first.
      if (!ready_.wait(lock, stop, [&] { return !jobs_.empty(); })) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      // Runs with the mutex released, so a job can itself call post().
      job();
    } catch (...) {
      // A failing command answers for itself; the thread serves the next one.
    }
  }
}

} // namespace vornix::window
