#pragma once

// Handing work to the GTK main loop from any thread.

#include <chrono>
#include <functional>

#include "vornix/base/error.hpp"

namespace vornix::window {

// Queues `fn` on the default main context; it runs on the loop's thread (never inline).
void post_to_main(std::function<void()> fn);

// Runs `fn` on the loop's thread and waits for it; inline when called there. Fails when the loop
// does not take it up within `timeout` (it has ended).
[[nodiscard]] Status run_on_main(std::function<Status()> fn, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// From now on SIGTERM, SIGINT and SIGHUP no longer end the process; each runs `fn` on the loop's
// thread instead. For the life of the process.
void on_termination_signals(std::function<void()> fn);

} // namespace vornix::window
