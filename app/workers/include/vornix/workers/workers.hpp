#pragma once

// The one frame every long-lived named background thread runs in: a priority from its name, a
// process-wide count of running workers, and a failure of the body recorded (panic hook, then an error
// breadcrumb under the thread's name, or the peripheral log) instead of ending the process. The frame
// never restarts a worker; that is its owner's business.

#include <atomic>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "vornix/base/error.hpp"
#include "vornix/base/thread.hpp"

namespace vornix {

inline constexpr std::string_view kThreadSpawnTag = "thread_spawn";

// The number of threads inside worker_thread_main (and the engine's own counted threads).
[[nodiscard]] std::atomic<std::uint64_t>& running_worker_threads();

// The frame, on the calling thread: names it, counts it, sets its class, runs the body and records a
// failure that escapes it.
void worker_thread_main(const std::string& name, const std::function<void()>& body);

// Starts a named thread running worker_thread_main. When the system refuses, one "thread_spawn"
// breadcrumb ("<name>: <error>", to the peripheral log for Discord or zuraziv names) and the error.
[[nodiscard]] Result<std::jthread> spawn_worker_thread(std::string name, std::function<void(std::stop_token)> body);

// Raises running_worker_threads for the life of the object (threads started outside the frame).
class CountedWorker {
public:
  CountedWorker() { running_worker_threads().fetch_add(1); }
  ~CountedWorker() { running_worker_threads().fetch_sub(1); }
  CountedWorker(const CountedWorker&) = delete;
  CountedWorker& operator=(const CountedWorker&) = delete;
};

} // namespace vornix
