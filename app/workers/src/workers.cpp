/*
 * Runs a thread's body inside a frame that catches whatever it throws. spawn_worker_thread makes
 * the new thread enter worker_thread_main. Both hand failure text to report, which picks the log.
 */
#include "vornix/workers/workers.hpp"

#include <exception>

#include <fmt/format.h>

#include "vornix/base/thread.hpp"
#include "vornix/logging/log.hpp"
#include "vornix/telemetry/crash.hpp"

namespace vornix {
namespace {

void report(std::string_view tag, std::string_view text) {
  if (is_peripheral_log(tag, text)) log_peripheral(tag, text);
  else log_error(tag, text);
}

} // namespace

std::atomic<std::uint64_t>& running_worker_threads() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}

void worker_thread_main(const std::string& name, const std::function<void()>& body) {
  // Declared first, so the count falls last, after a caught failure has been written.
  const CountedWorker counted;
  set_current_thread_name(name);
  apply_thread_class(name);
  try {
    body();
  } catch (const Panic& p) {
    // The hook ran where the panic was raised.
    report(name, p.what());
  } catch (...) {
    const std::string text = panic_message_text(std::current_exception());
    record_panic(PanicInfo{text, name, 0, 0, capture_backtrace()});
    report(name, text);
  }
}

Result<std::jthread> spawn_worker_thread(std::string name, std::function<void(std::stop_token)> body) {
  // The lambda copies name because the report of a failed start still needs it; body is moved in.
  auto thread = spawn_named(name, [name, body = std::move(body)](std::stop_token stop) {
    worker_thread_main(name, [&] { body(stop); });
  });
  if (!thread) report(kThreadSpawnTag, fmt::format("{}: {}", name, thread.error().to_string()));
  return thread;
}

} // namespace vornix
