#pragma once

// One FIFO thread for the page's commands: a job posted first runs first, and none runs on the GTK
// main loop.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace vornix::window {

class CommandThread {
public:
  explicit CommandThread(std::string name);
  // Stops: a running job finishes, queued ones are dropped.
  ~CommandThread();
  CommandThread(const CommandThread&) = delete;
  CommandThread& operator=(const CommandThread&) = delete;

  // Any thread. False once stopped.
  bool post(std::function<void()> job);
  void stop();

private:
  void run(std::stop_token stop);
  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<std::function<void()>> jobs_;
  bool stopped_ = false;
  std::jthread thread_;
};

} // namespace vornix::window
