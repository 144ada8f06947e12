#include "tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <string>
#include <vector>

#include "gobject_ptr.hpp"
#include "main_loop.hpp"

namespace vornix::window {
namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

Status tray_host_present() {
  GError* raw = nullptr;
  auto bus = adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  GErrorPtr err(raw);
  if (!bus) return fail(std::string("sin bus de sesión: ") + (err ? err->message : "desconocido"));
  raw = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kWatcher),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &raw);
  err.reset(raw);
  if (!reply) return fail(std::string("bus de sesión: ") + (err ? err->message : "desconocido"));
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  if (!owned) return fail("ningún anfitrión de bandeja (StatusNotifierWatcher) en el bus de sesión");
  return {};
}

class AppIndicatorTray final : public TrayIcon {
public:
  AppIndicatorTray(AppIndicator* indicator, GtkWidget* menu, std::function<void(std::string_view)> on_item)
      : indicator_(indicator), menu_(menu), on_item_(std::move(on_item)) {}
  ~AppIndicatorTray() override {
    // The menu belongs to the indicator; both go with the last reference.
    if (indicator_) g_object_unref(indicator_);
  }

  void clicked(std::string_view id) const {
    if (on_item_) on_item_(id);
  }

  Status set_tooltip(std::string_view text) override {
    std::string t(text);
    return run_on_main([this, t] {
      app_indicator_set_title(indicator_, t.c_str());
      return Status{};
    });
  }

  Status set_visible(bool visible) override {
    return run_on_main([this, visible] {
      app_indicator_set_status(indicator_, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
      return Status{};
    });
  }

  std::vector<std::string> ids; // kept alive for the menu items' signal data

private:
  AppIndicator* indicator_;
  GtkWidget* menu_;
  std::function<void(std::string_view)> on_item_;
};

} // namespace

Result<std::shared_ptr<TrayIcon>> create_tray(std::span<const TrayMenuItem> items,
                                              std::function<void(std::string_view id)> on_item,
                                              const std::filesystem::path& icon_file) {
  TRY(tray_host_present());
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  AppIndicator* indicator =
      app_indicator_new("com.lumdo.vornix", icon_file.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator) return fail("no se pudo crear el indicador");
  GtkWidget* menu = gtk_menu_new();
  auto tray = std::make_shared<AppIndicatorTray>(indicator, menu, std::move(on_item));
  tray->ids.reserve(items.size());
  for (const auto& item : items) {
    tray->ids.emplace_back(item.id);
    GtkWidget* entry = gtk_menu_item_new_with_label(std::string(item.text).c_str());
    g_object_set_data(G_OBJECT(entry), "vornix-tray", tray.get());
    g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer id) {
                       auto* owner = static_cast<AppIndicatorTray*>(g_object_get_data(G_OBJECT(mi), "vornix-tray"));
                       owner->clicked(static_cast<const std::string*>(id)->c_str());
                     }),
                     &tray->ids.back());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  app_indicator_set_title(indicator, "Vornix");
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  return std::shared_ptr<TrayIcon>(tray);
}

} // namespace vornix::window
