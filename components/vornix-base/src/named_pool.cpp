/*
 * Runs an io_context on several named threads, with a work guard that keeps idle ones inside
 * run(). Joining drops the guard and lets queued work finish; the destructor stops the context
 * first, so handlers still waiting are dropped.
 */
#include "vornix/base/named_pool.hpp"

#include <system_error>

#include "vornix/base/thread.hpp"

namespace vornix {

NamedThreadPool::NamedThreadPool(std::string name, std::size_t threads)
    : boost::asio::io_context(static_cast<int>(threads)), busy_(boost::asio::make_work_guard(*this)) {
  for (std::size_t i = 0; i < threads; ++i) {
    auto thread = spawn_in_class(name, [this](std::stop_token) { run(); });
    // A failed spawn settles for fewer threads.
    if (!thread) break;
    threads_.push_back(std::move(*thread));
  }
  if (threads_.empty()) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), name);
}

NamedThreadPool::~NamedThreadPool() {
  stop();
  join();
}

void NamedThreadPool::join() {
  busy_.reset();
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    // A task that ends the pool from inside lets its own thread go.
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
  }
}

} // namespace vornix
