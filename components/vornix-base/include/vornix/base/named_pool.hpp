#pragma once

// A fixed set of threads serving one io_context, each named and in the class of its name from its first
// instruction: the servers' pools and the async runtime run where their name puts them, like every other named
// thread, instead of at the class of whichever thread made them.

#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace vornix {

class NamedThreadPool : public boost::asio::io_context {
public:
  // Throws std::system_error when the system refuses every thread, as a pool that cannot run anything must not
  // take work; threads refused after the first leave the pool smaller.
  NamedThreadPool(std::string name, std::size_t threads);
  // Stops: queued work is dropped, running work finishes.
  ~NamedThreadPool();
  NamedThreadPool(const NamedThreadPool&) = delete;
  NamedThreadPool& operator=(const NamedThreadPool&) = delete;

  // Waits until no work is left, then for the threads; the pool takes no work afterwards.
  void join();
  [[nodiscard]] std::size_t size() const { return threads_.size(); }

private:
  std::optional<boost::asio::executor_work_guard<executor_type>> busy_;
  std::vector<std::jthread> threads_;
};

} // namespace vornix
