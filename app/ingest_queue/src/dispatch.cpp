/*
 * Keeps one process-wide dispatcher behind a mutex and runs it on request; a request does nothing
 * while none is installed, and an exception from the dispatcher ends in the log instead of
 * reaching the caller.
 */
#include "vornix/ingest_queue/dispatch.hpp"

#include <exception>
#include <mutex>

#include "vornix/logging/log.hpp"

namespace vornix {
namespace {

std::mutex g_mutex;
IngestDispatcher g_dispatcher;

} // namespace

void ingest_dispatch(Application& app) {
  IngestDispatcher dispatcher;
  {
    std::lock_guard lock(g_mutex);
    // Copied so that the call runs outside the lock; a dispatcher may then install another without
    // deadlocking.
    dispatcher = g_dispatcher;
  }
  if (!dispatcher) return;
  try {
    dispatcher(app);
  } catch (const std::exception& e) {
    process_log().log_error("ingest_dispatch", e.what());
  } catch (...) {
    process_log().log_error("ingest_dispatch", "fallo desconocido");
  }
}

void set_ingest_dispatcher(IngestDispatcher dispatcher) {
  std::lock_guard lock(g_mutex);
  g_dispatcher = std::move(dispatcher);
}

} // namespace vornix
