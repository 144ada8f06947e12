/*
 * Carries closures onto the default GLib main context, from other threads or from Unix signals,
 * and can wait for their result.
 */
#include "main_loop.hpp"

#include <glib-unix.h>
#include <glib.h>
#include <signal.h>

#include <future>
#include <memory>

namespace vornix::window {

void post_to_main(std::function<void()> fn) {
  auto* job = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

Status run_on_main(std::function<Status()> fn, std::chrono::milliseconds timeout) {
  // The loop's own thread runs fn at once: waiting here for a queued job would block the very loop
  // that has to run it.
  if (g_main_context_is_owner(g_main_context_default())) return fn();
  // Shared with the job, which may still run after a timeout; whatever fn captures must stay valid
  // until then.
  auto promise = std::make_shared<std::promise<Status>>();
  auto future = promise->get_future();
  post_to_main([promise, fn = std::move(fn)] { promise->set_value(fn()); });
  if (future.wait_for(timeout) != std::future_status::ready) return fail("el bucle de eventos no responde");
  return future.get();
}

void on_termination_signals(std::function<void()> fn) {
  auto* shared = new std::function<void()>(std::move(fn)); // lives as long as the handlers
  for (const int signum : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        signum,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          // Keeps the source installed, so a repeated signal runs fn again.
          return G_SOURCE_CONTINUE;
        },
        shared);
  }
}

} // namespace vornix::window
