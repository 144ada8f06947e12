// The tray menu as a tray host sees it: a stand-in StatusNotifierWatcher on a private session bus, and
// the menu read and clicked over com.canonical.dbusmenu from a second connection, under Xvfb.

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tray.hpp"
#include "vornix/base/read_file.hpp"
#include "vornix/testing/temp_dir.hpp"

namespace vornix {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kWatcherXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
</interface></node>)";

struct MenuEntry {
  int id = 0;
  std::string label;
  bool visible = true;
  bool has_icon = false;
};

// A watcher that takes every item, on its own connection and thread; the same connection reads the menu.
class TrayHostStandIn {
public:
  TrayHostStandIn() {
    GError* err = nullptr;
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    bus_ = g_dbus_connection_new_for_address_sync(address,
                                                  static_cast<GDBusConnectionFlags>(
                                                      G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                  nullptr, nullptr, &err);
    g_clear_error(&err);
    if (!bus_) return;
    context_ = g_main_context_new();
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      info_ = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
      static const GDBusInterfaceVTable vtable{&TrayHostStandIn::call, &TrayHostStandIn::get, nullptr, {}};
      g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info_->interfaces[0], &vtable, this, nullptr, nullptr);
      GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r) g_variant_unref(r);
      ready_.set_value(r != nullptr);
      while (!stop_) g_main_context_iteration(context_, TRUE);
      g_dbus_node_info_unref(info_);
      g_main_context_pop_thread_default(context_);
    });
    ok_ = ready_.get_future().get();
  }
  ~TrayHostStandIn() {
    if (!bus_) return;
    stop_ = true;
    g_main_context_wakeup(context_);
    thread_.join();
    g_main_context_unref(context_);
    g_object_unref(bus_);
  }
  [[nodiscard]] bool ok() const { return ok_; }

  // The registered item's menu: its sender and the path of its "Menu" property.
  [[nodiscard]] bool find_menu() {
    std::string sender, item;
    {
      std::lock_guard lock(mutex_);
      sender = sender_;
      item = item_;
    }
    if (sender.empty()) return false;
    if (item.empty() || item[0] != '/') item = "/StatusNotifierItem";
    GVariant* r = g_dbus_connection_call_sync(bus_, sender.c_str(), item.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                              g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"),
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!r) return false;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    menu_ = g_variant_get_string(v, nullptr);
    owner_ = sender;
    g_variant_unref(v);
    g_variant_unref(r);
    return true;
  }

  // The menu's top level, in order.
  [[nodiscard]] std::vector<MenuEntry> layout() {
    std::vector<MenuEntry> out;
    GVariant* r = g_dbus_connection_call_sync(bus_, owner_.c_str(), menu_.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                              g_variant_new("(ii@as)", 0, 1, g_variant_new_strv(nullptr, 0)),
                                              G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!r) return out;
    GVariant* root = g_variant_get_child_value(r, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      MenuEntry e;
      GVariant* props = g_variant_get_child_value(child, 1);
      g_variant_get_child(child, 0, "i", &e.id);
      const char* label = nullptr;
      if (g_variant_lookup(props, "label", "&s", &label)) e.label = label;
      gboolean visible = TRUE;
      if (g_variant_lookup(props, "visible", "b", &visible)) e.visible = visible;
      if (GVariant* icon = g_variant_lookup_value(props, "icon-data", G_VARIANT_TYPE("ay"))) {
        e.has_icon = g_variant_n_children(icon) > 0;
        g_variant_unref(icon);
      }
      out.push_back(e);
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(r);
    return out;
  }

  void click(int id) {
    GVariant* r = g_dbus_connection_call_sync(bus_, owner_.c_str(), menu_.c_str(), "com.canonical.dbusmenu", "Event",
                                              g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r) g_variant_unref(r);
  }

private:
  static void call(GDBusConnection*, const char* sender, const char*, const char*, const char* method, GVariant* params,
                   GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<TrayHostStandIn*>(self_ptr);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      const char* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      std::lock_guard lock(self->mutex_);
      self->sender_ = sender;
      self->item_ = service;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* get(GDBusConnection*, const char*, const char*, const char*, const char* property, GError**, gpointer) {
    const std::string_view p(property);
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }

  GDBusConnection* bus_ = nullptr;
  GMainContext* context_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  std::thread thread_;
  std::promise<bool> ready_;
  std::atomic<bool> stop_{false};
  bool ok_ = false;
  std::mutex mutex_;
  std::string sender_, item_;
  std::string owner_, menu_;
};

// Runs `work` on another thread while this one turns the toolkit's loop (the menu answers from it).
template <class F>
auto while_looping(F work) {
  auto done = std::async(std::launch::async, std::move(work));
  while (done.wait_for(0ms) != std::future_status::ready) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(5ms);
  }
  return done.get();
}

std::vector<std::string> shown_labels(const std::vector<MenuEntry>& menu) {
  std::vector<std::string> out;
  for (const auto& e : menu) {
    if (e.visible) out.push_back(e.label);
  }
  return out;
}

TEST(TrayMenu, MediaItemsFollowTheButtonsAndPressThem) {
  // Run by window.tray_menu, on a private bus under Xvfb; the plain run leaves it out.
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "sin bus de sesión";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "sin pantalla";
  TrayHostStandIn host;
  ASSERT_TRUE(host.ok()) << "otro anfitrión de bandeja ocupa este bus";
  testing::TempDir dir;
  // This thread is the toolkit's: what the tray runs "on the main loop" runs here at once.
  ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));
  struct Release {
    ~Release() { g_main_context_release(g_main_context_default()); }
  } release;

  // The callbacks run on this thread, inside the loop; the polling thread only reads the counts.
  std::vector<std::string> items;
  std::vector<int> presses;
  std::atomic<int> calls{0};
  auto tray = window::create_tray(
      kTrayMenu,
      [&](std::string_view id) {
        items.emplace_back(id);
        ++calls;
      },
      [&](int id) {
        presses.push_back(id);
        ++calls;
      },
      [&] { return dir.path() / "icon.png"; });
  ASSERT_TRUE(tray) << tray.error().to_string();

  auto poll = [&](auto check) {
    return while_looping([&] {
      for (int i = 0; i < 200; ++i) {
        if (check()) return true;
        std::this_thread::sleep_for(25ms);
      }
      return false;
    });
  };
  ASSERT_TRUE(poll([&] { return host.find_menu(); })) << "the indicator registered with the tray host";

  // Until the media buttons are installed, the media items stay out of sight.
  const std::vector<std::string> plain = {"Reproducir / Pausar", "Siguiente", "Anterior", "Mostrar Vornix", "Salir"};
  ASSERT_TRUE(poll([&] { return shown_labels(host.layout()) == plain; }));

  ASSERT_TRUE(tray->media->apply({.playing = true, .shuffle = true, .repeat = "one"}, media_buttons(true, true, "one"), true));
  const std::vector<std::string> with_media = {
      "Reproducir / Pausar", "Siguiente",         "Anterior",       "Favorito", "Aleatorio (activo)",
      "Repetir una",         "Añadir a playlist", "Mostrar Vornix", "Salir"};
  ASSERT_TRUE(poll([&] { return shown_labels(host.layout()) == with_media; }));
  // The menu answers from this thread's loop, so it is read from another thread while this one turns it.
  std::vector<MenuEntry> menu = while_looping([&] { return host.layout(); });
  ASSERT_EQ(shown_labels(menu), with_media);
  for (const auto& e : menu) {
    SCOPED_TRACE(e.label);
    const bool media = e.label == "Favorito" || e.label == "Aleatorio (activo)" || e.label == "Repetir una" ||
                       e.label == "Añadir a playlist";
    EXPECT_EQ(e.has_icon, media) << "the drawn icon goes with the media items only";
  }

  // The page turned shuffle off and repeat to all: the labels follow.
  ASSERT_TRUE(tray->media->apply({.playing = true, .shuffle = false, .repeat = "all"}, media_buttons(true, false, "all"), false));
  ASSERT_TRUE(poll([&] {
    const auto labels = shown_labels(host.layout());
    return labels.size() == 9 && labels[4] == "Aleatorio" && labels[5] == "Repetir todo (activo)";
  }));

  // Clicks: a media item presses its button, a plain item stays the tray's own.
  menu = while_looping([&] { return host.layout(); });
  auto id_of = [&](std::string_view label) {
    for (const auto& e : menu) {
      if (e.label == label) return e.id;
    }
    return -1;
  };
  ASSERT_TRUE(poll([&] {
    host.click(id_of("Aleatorio"));
    return true;
  }));
  ASSERT_TRUE(poll([&] {
    host.click(id_of("Siguiente"));
    return true;
  }));
  ASSERT_TRUE(poll([&] { return calls == 2; }));
  EXPECT_EQ(presses, (std::vector<int>{kMediaShuffle}));
  EXPECT_EQ(items, (std::vector<std::string>{"tray-next"}));
}

// Set-up builds the tray on the window's thread: a session bus that never answers, or none at all with a
// dbus-launch that would hang, costs the start a bounded wait and a note, never the start itself.
TEST(TrayBus, NoAnsweringBusEndsTheAttemptInsteadOfTheStart) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "bin");
  fs::create_directories(dir.path() / "runtime");
  testing::write_file(dir.path() / "bin" / "dbus-launch", "#!/bin/sh\ntouch \"$0.ran\"\nexec sleep 600\n");
  fs::permissions(dir.path() / "bin" / "dbus-launch", fs::perms::owner_all);
  const fs::path silent = dir.path() / "silent-bus";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", silent.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);

  struct Case {
    std::string_view name;
    std::optional<std::string> bus_address;
    std::string_view error_starts;
  };
  const Case cases[] = {
      {"no bus: none is started", std::nullopt, "sin bus de sesión"},
      {"a bus that never answers", "unix:path=" + silent.string(), "el bus de sesión no respondió"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv env;
    if (c.bus_address) env.set("DBUS_SESSION_BUS_ADDRESS", *c.bus_address);
    else env.unset("DBUS_SESSION_BUS_ADDRESS");
    env.set("XDG_RUNTIME_DIR", (dir.path() / "runtime").string());
    env.set("PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin");
    env.set("DISPLAY", ":97");
    int icon_asks = 0;
    auto tray = window::create_tray(kTrayMenu, {}, {}, [&] {
      ++icon_asks;
      return dir.path() / "icon.png";
    });
    ASSERT_FALSE(tray);
    EXPECT_EQ(icon_asks, 0); // without a tray host no icon file is made
    EXPECT_TRUE(tray.error().to_string().starts_with(c.error_starts)) << tray.error().to_string();
    EXPECT_FALSE(fs::exists(dir.path() / "bin" / "dbus-launch.ran"));
  }
  ::close(listener);
}

// The tray's icon file is written at a start only when it is missing or holds anything but the picture;
// an unchanged one keeps its inode and time stamp.
TEST(TrayIconFile, WrittenOnlyWhenMissingOrDifferent) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(300, 'p');
  struct Case {
    std::string_view name;
    std::optional<std::string> before; // none: no file
    bool rewritten;
  };
  const Case cases[] = {
      {"missing", std::nullopt, true},
      {"the same picture", png, false},
      {"another picture", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(300, 'q'), true},
      {"cut short", png.substr(0, 100), true},
      {"empty", std::string(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto file = dir.path() / "state" / "vornix-tray.png";
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
    ino_t old_inode = 0;
    if (c.before) {
      testing::write_file(file, *c.before);
      fs::last_write_time(file, old_time);
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      old_inode = st.st_ino;
    }
    ASSERT_TRUE(window::keep_file_content(file, png));
    EXPECT_EQ(read_whole_file(file), png);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    if (c.rewritten && c.before) {
      EXPECT_NE(fs::last_write_time(file), old_time);
    } else if (!c.rewritten) {
      EXPECT_EQ(st.st_ino, old_inode);
      EXPECT_EQ(fs::last_write_time(file), old_time);
    }
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(file.parent_path())) ++entries;
    EXPECT_EQ(entries, 1u); // no temporary file left beside it
  }
}

} // namespace
} // namespace vornix
