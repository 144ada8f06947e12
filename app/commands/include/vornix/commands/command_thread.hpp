#pragma once

// One FIFO thread for synchronous commands: a job posted first runs first, none runs on the thread
// that posted it (the GTK main loop, the bridge's io thread).

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "vornix/base/error.hpp"

namespace vornix {

class CommandThread {
public:
  [[nodiscard]] static Result<std::unique_ptr<CommandThread>> start(std::string name);
  // Stops: a running job finishes, queued ones are dropped.
  ~CommandThread();
  CommandThread(const CommandThread&) = delete;
  CommandThread& operator=(const CommandThread&) = delete;

  // Any thread. False once stopped.
  bool post(std::function<void()> job);
  // Any thread, the command thread itself included.
  void stop();

private:
  CommandThread() = default;
  void run(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<std::function<void()>> jobs_;
  bool stopped_ = false;
  std::jthread thread_;
};

} // namespace vornix
