#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "vornix/base/error.hpp"

namespace vornix::bridge_detail {

// One thread that runs jobs in the order they were pushed.
class CommandQueue {
public:
  [[nodiscard]] static Result<std::unique_ptr<CommandQueue>> start();
  ~CommandQueue() { stop(); }
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;

  // Any thread. Dropped once the queue is stopping.
  void push(std::function<void()> job);
  // The running job finishes; queued ones are dropped.
  void stop();

private:
  CommandQueue() = default;
  void run(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::jthread thread_;
};

} // namespace vornix::bridge_detail
