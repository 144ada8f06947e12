#include "vornix/session_bus/session_bus.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

namespace vornix {
namespace {

std::optional<std::string> process_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// What the asynchronous connect hands back; shared with its callback, which may come after the caller gave up.
struct Attempt {
  GDBusConnection* connection = nullptr;
  std::string error;
  bool done = false;
};

void connected(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::shared_ptr<Attempt>> held(static_cast<std::shared_ptr<Attempt>*>(data));
  Attempt& attempt = **held;
  GError* error = nullptr;
  attempt.connection = g_dbus_connection_new_for_address_finish(result, &error);
  if (error != nullptr) {
    attempt.error = error->message;
    g_error_free(error);
  }
  attempt.done = true;
}

} // namespace

std::optional<std::string> session_bus_address(const SessionEnv& env) {
  const SessionEnv lookup = env ? env : SessionEnv(process_env);
  if (auto address = lookup("DBUS_SESSION_BUS_ADDRESS"); address && !address->empty())
    return *address == kNoSessionBusAddress ? std::nullopt : address;
  auto runtime = lookup("XDG_RUNTIME_DIR");
  if (!runtime || runtime->empty() || runtime->front() != '/') return std::nullopt;
  const std::string socket = *runtime + "/bus";
  struct stat st {};
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  gchar* escaped = g_dbus_address_escape_value(socket.c_str());
  std::string address = fmt::format("unix:path={}", escaped);
  g_free(escaped);
  return address;
}

bool settle_session_bus_address() {
  if (session_bus_address()) return false;
  return ::setenv("DBUS_SESSION_BUS_ADDRESS", std::string(kNoSessionBusAddress).c_str(), 1) == 0;
}

Result<GDBusConnection*> connect_session_bus(std::string address, std::chrono::milliseconds bound) {
  if (address.empty()) {
    auto found = session_bus_address();
    if (!found) return fail(std::string(kNoSessionBus));
    address = std::move(*found);
  }
  // The connect runs in GIO's worker; this thread waits on a context of its own, so the caller's loop
  // (the window's) never runs a nested iteration here.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GCancellable* cancel = g_cancellable_new();
  auto attempt = std::make_shared<Attempt>();
  g_dbus_connection_new_for_address(address.c_str(),
                                    static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                    nullptr, cancel, &connected, new std::shared_ptr<Attempt>(attempt));
  bool late = false;
  GSource* timer = g_timeout_source_new(static_cast<guint>(bound.count()));
  g_source_set_callback(
      timer,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &late, nullptr);
  g_source_attach(timer, context);
  while (!attempt->done && !late) g_main_context_iteration(context, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  // A greeting that never comes is left to GIO: its own timeout ends that attempt, and its callback,
  // queued on this abandoned context, never runs.
  if (!attempt->done) g_cancellable_cancel(cancel);
  g_object_unref(cancel);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  if (!attempt->done) {
    return fail(fmt::format("el bus de sesión no respondió en {} ms", bound.count()));
  }
  if (attempt->connection == nullptr) return fail(fmt::format("{}: {}", kNoSessionBus, attempt->error));
  // The bus closing never ends this program.
  g_dbus_connection_set_exit_on_close(attempt->connection, FALSE);
  return attempt->connection;
}

void quit_loop_from_outside(GMainLoop* loop, GMainContext* context) {
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit,
      [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      g_main_loop_ref(loop), [](gpointer l) { g_main_loop_unref(static_cast<GMainLoop*>(l)); });
  g_source_attach(quit, context);
  g_source_unref(quit);
}

} // namespace vornix
