/*
 * Shows a tray icon whose menu holds the application's own entries and a group of media entries.
 * create_tray first checks that a tray host is on the session bus, then builds the menu and
 * returns one object in both the tray and the media-controls role. Clicks travel from a menu item
 * through its object data to that object and on to the caller's callbacks. State changes go the
 * other way, through run_on_main, so they reach GTK and the indicator on the loop's thread.
 */
#include "tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <string>
#include <vector>

#include "gobject_ptr.hpp"
#include "main_loop.hpp"
#include "vornix/base/file_ops.hpp"
#include "vornix/base/read_file.hpp"
#include "vornix/media_controls/icons.hpp"
#include "vornix/session_bus/session_bus.hpp"

namespace vornix::window {
namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// On the main thread during set-up: the session bus gets a bounded time to answer, and none is started.
Status tray_host_present() {
  auto bus = adopt(TRY(connect_session_bus()));
  GError* raw = nullptr;
  // NameHasOwner asks about the name without starting its service, and the wait ends after 2000
  // ms. A missing reply and a name without an owner both become failures, with different texts.
  GVariant* reply = g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kWatcher),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &raw);
  GErrorPtr err(raw);
  if (!reply) return fail(std::string("bus de sesión: ") + (err ? err->message : "desconocido"));
  // A gboolean and not a bool: g_variant_get writes an int-sized value for b.
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  if (!owned) return fail("ningún anfitrión de bandeja (StatusNotifierWatcher) en el bus de sesión");
  return {};
}

GObjectPtr<GdkPixbuf> media_icon(std::string_view name) {
  auto canvas = thumbbar_icon(name);
  if (!canvas) return nullptr;
  const auto rgba = icon_rgba(**canvas);
  // g_bytes_new copies the pixels and the pixbuf holds its own reference to that copy, so rgba and
  // bytes may go at return. Four bytes per pixel make a row kIconSize * 4 bytes long.
  GBytesPtr bytes(g_bytes_new(rgba.data(), rgba.size()));
  return adopt(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize, kIconSize * 4));
}

struct MediaEntry {
  int button_id = 0;
  GtkWidget* item = nullptr;
  std::string icon; // the one shown, so an unchanged state draws nothing
};

class AppIndicatorTray final : public TrayIcon, public MediaControlsBackend {
public:
  // Takes over the caller's reference to the indicator, which the destructor gives back.
  AppIndicatorTray(AppIndicator* indicator, GtkWidget* menu, std::function<void(std::string_view)> on_item,
                   std::function<void(int)> on_media)
      : indicator_(indicator), menu_(menu), on_item_(std::move(on_item)), on_media_(std::move(on_media)) {}
  ~AppIndicatorTray() override {
    // The menu belongs to the indicator; both go with the last reference.
    if (indicator_) g_object_unref(indicator_);
  }

  void clicked(std::string_view id) const {
    if (on_item_) on_item_(id);
  }
  void pressed(int button_id) const {
    if (on_media_) on_media_(button_id);
  }

  Status apply(const MediaControlsView&, const std::array<MediaButton, 7>& buttons, bool) override {
    const auto shown = tray_media_buttons(buttons);
    return run_on_main([this, shown] {
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      for (auto& entry : media) {
        for (const auto& b : shown) {
          // An entry whose id is not among the shown buttons keeps its label, image and
          // visibility.
          if (b.id != entry.button_id) continue;
          gtk_menu_item_set_label(GTK_MENU_ITEM(entry.item), std::string(b.tooltip).c_str());
          if (entry.icon != b.icon) {
            if (auto pixbuf = media_icon(b.icon)) {
              gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(entry.item), gtk_image_new_from_pixbuf(pixbuf.get()));
              // Recorded only once an image was made, so a failed one is tried again at the next
              // apply.
              entry.icon = b.icon;
            }
          }
          // Entries start hidden, so they appear with the first state applied.
          gtk_widget_show(entry.item);
        }
      }
      G_GNUC_END_IGNORE_DEPRECATIONS
      return Status{};
    });
  }

  Status set_tooltip(std::string_view text) override {
    std::string t(text);
    // Copied, because after a timeout the job may run when the caller's text is gone.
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
  std::vector<MediaEntry> media; // main thread only

private:
  AppIndicator* indicator_;
  GtkWidget* menu_;
  std::function<void(std::string_view)> on_item_;
  std::function<void(int)> on_media_;
};

void add_media_items(AppIndicatorTray& tray, GtkWidget* menu) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  for (const auto& b : tray_media_buttons(media_buttons(false, false, "off"))) {
    GtkWidget* entry = gtk_image_menu_item_new_with_label(std::string(b.tooltip).c_str());
    gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(entry), TRUE);
    // Keeps gtk_widget_show_all in create_tray from showing media entries before apply has a state
    // for them.
    gtk_widget_set_no_show_all(entry, TRUE);
    g_object_set_data(G_OBJECT(entry), "vornix-tray", &tray);
    // The button id travels inside the pointer itself, so no storage has to outlive the signal
    // connection for it.
    g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer id) {
                       auto* owner = static_cast<AppIndicatorTray*>(g_object_get_data(G_OBJECT(mi), "vornix-tray"));
                       owner->pressed(GPOINTER_TO_INT(id));
                     }),
                     GINT_TO_POINTER(b.id));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    tray.media.push_back({b.id, entry, {}});
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
}

} // namespace

Status keep_file_content(const std::filesystem::path& file, std::string_view bytes) {
  // A file that cannot be read counts as different and is written; equal content leaves the file
  // untouched.
  if (const auto current = read_whole_file(file); current && *current == bytes) return {};
  return write_json_atomic(file, bytes);
}

Result<Tray> create_tray(std::span<const TrayMenuItem> items, std::function<void(std::string_view id)> on_item,
                         std::function<void(int button_id)> on_media, const std::function<std::filesystem::path()>& icon_file) {
  // Checked first, so without a host icon_file is not called and no menu is built.
  TRY(tray_host_present());
  const auto icon = icon_file ? icon_file() : std::filesystem::path();
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  AppIndicator* indicator = app_indicator_new("com.lumdo.vornix", icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator) return fail("no se pudo crear el indicador");
  GtkWidget* menu = gtk_menu_new();
  auto tray = std::make_shared<AppIndicatorTray>(indicator, menu, std::move(on_item), std::move(on_media));
  // Each menu item keeps a pointer to its string in ids. Without the reserve a growing vector
  // would move the strings and leave earlier pointers dangling.
  tray->ids.reserve(items.size());
  for (const auto& item : items) {
    // The media group goes in just before tray-show: items a, tray-show, b give a, media entries,
    // tray-show, b.
    if (item.id == "tray-show" && tray->media.empty()) add_media_items(*tray, menu);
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
  // Without a tray-show item the media group goes at the end of the menu.
  if (tray->media.empty()) add_media_items(*tray, menu);
  gtk_widget_show_all(menu);
  app_indicator_set_title(indicator, "Vornix");
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  return Tray{tray, tray};
}

} // namespace vornix::window
