// GameMode on the session bus: the games it has registered, followed through its signals on a
// thread with a main context of its own.

#include <gio/gio.h>

#include <mutex>
#include <thread>
#include <vector>

#include "vornix/game_detect/foreground.hpp"
#include "vornix/session_bus/session_bus.hpp"
#include "vornix/workers/workers.hpp"

namespace vornix {
namespace {

constexpr const char* kBusName = "com.feralinteractive.GameMode";
constexpr const char* kObjectPath = "/com/feralinteractive/GameMode";
constexpr const char* kInterface = "com.feralinteractive.GameMode";
constexpr const char* kGameInterface = "com.feralinteractive.GameMode.Game";

} // namespace

struct GameModeWatch::Impl {
  std::function<void()> changed;
  mutable std::mutex mutex;
  std::vector<GameModeGame> games; // registration order
  bool connected = false;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  guint subscription = 0;
  std::jthread thread;

  std::string executable_of(const char* path) {
    GVariant* reply = g_dbus_connection_call_sync(bus, kBusName, path, "org.freedesktop.DBus.Properties", "Get",
                                                  g_variant_new("(ss)", kGameInterface, "Executable"), G_VARIANT_TYPE("(v)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!reply) return {};
    GVariant* inner = nullptr;
    g_variant_get(reply, "(v)", &inner);
    std::string exe;
    if (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING)) exe = g_variant_get_string(inner, nullptr);
    if (inner) g_variant_unref(inner);
    g_variant_unref(reply);
    return exe;
  }

  void add(std::uint32_t pid, const char* path) {
    GameModeGame g{.pid = pid, .executable = executable_of(path)};
    std::lock_guard lock(mutex);
    std::erase_if(games, [&](const GameModeGame& x) { return x.pid == pid; });
    games.push_back(std::move(g));
  }

  void list_games() {
    GVariant* reply = g_dbus_connection_call_sync(bus, kBusName, kObjectPath, kInterface, "ListGames", nullptr,
                                                  G_VARIANT_TYPE("(a(io))"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!reply) return;
    {
      std::lock_guard lock(mutex);
      connected = true;
    }
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(a(io))", &iter);
    gint32 pid = 0;
    const gchar* path = nullptr;
    while (g_variant_iter_next(iter, "(i&o)", &pid, &path)) add(static_cast<std::uint32_t>(pid), path);
    g_variant_iter_free(iter);
    g_variant_unref(reply);
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant* params,
                        gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(io)"))) return;
    gint32 pid = 0;
    const gchar* path = nullptr;
    g_variant_get(params, "(i&o)", &pid, &path);
    if (g_strcmp0(signal, "GameRegistered") == 0) {
      self->add(static_cast<std::uint32_t>(pid), path);
    } else {
      std::lock_guard lock(self->mutex);
      std::erase_if(self->games, [&](const GameModeGame& g) { return g.pid == static_cast<std::uint32_t>(pid); });
    }
    if (self->changed) self->changed();
  }

  void run() {
    g_main_context_push_thread_default(context);
    // Without a session bus, or with one that does not answer in time, there is simply no GameMode.
    if (auto reached = connect_session_bus()) bus = *reached;
    if (bus) {
      subscription = g_dbus_connection_signal_subscribe(bus, nullptr, kInterface, nullptr, kObjectPath, nullptr,
                                                        G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_signal, this, nullptr);
      list_games();
      if (changed) changed();
      g_main_loop_run(loop);
      g_dbus_connection_signal_unsubscribe(bus, subscription);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context);
  }
};

GameModeWatch::GameModeWatch(std::function<void()> changed) : impl_(std::make_unique<Impl>()) {
  impl_->changed = std::move(changed);
  impl_->context = g_main_context_new();
  impl_->loop = g_main_loop_new(impl_->context, FALSE);
  if (auto thread = spawn_worker_thread("vornix-gamemode", [impl = impl_.get()](std::stop_token) { impl->run(); }))
    impl_->thread = std::move(*thread);
}

GameModeWatch::~GameModeWatch() {
  quit_loop_from_outside(impl_->loop, impl_->context);
  if (impl_->thread.joinable()) impl_->thread.join();
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

std::optional<GameModeGame> GameModeWatch::last_game() const {
  std::lock_guard lock(impl_->mutex);
  if (impl_->games.empty()) return std::nullopt;
  return impl_->games.back();
}

bool GameModeWatch::connected() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connected;
}

} // namespace vornix
