#include "platform/linux/webview/gtk_tray.h"

#include <cstdlib>
#include <filesystem>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "core/log.h"

namespace lw::platform::webview {
namespace {

auto log() { return lw::logger("lanternwick::webview"); }

// A tray host is a StatusNotifierWatcher on the session bus. Without a bus
// address nothing is asked (so no bus is started on our behalf).
bool tray_host_available(std::string& why) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  bool has_bus = (address && *address) || (runtime && std::filesystem::exists(std::string(runtime) + "/bus"));
  if (!has_bus) {
    why = "no session bus";
    return false;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    why = error ? error->message : "no session bus";
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000,
      nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    why = error ? error->message : "the session bus did not answer";
    g_clear_error(&error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  if (!owned) why = "no StatusNotifierWatcher on the session bus";
  return owned;
}

void on_item_activated(GtkMenuItem* item, gpointer tray) {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "lw-tray-id"));
  if (id) static_cast<GtkTray*>(tray)->activate(id);
}

}  // namespace

GtkTray::GtkTray(TraySpec spec, const std::string& identifier, const std::string& icon_dir)
    : spec_(std::move(spec)) {
  std::string why;
  if (!tray_host_available(why)) {
    log()->info("no tray host ({}): running without a tray icon", why);
    return;
  }
  std::string icon_path;
  if (spec_.icon.width > 0 && spec_.icon.pixels.size() == std::size_t{spec_.icon.width} * spec_.icon.height * 4) {
    std::error_code ec;
    std::filesystem::create_directories(icon_dir, ec);
    icon_path = icon_dir + "/tray-icon.png";
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(spec_.icon.pixels.data()),
                                                 GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(spec_.icon.width),
                                                 static_cast<int>(spec_.icon.height),
                                                 static_cast<int>(spec_.icon.width * 4), nullptr, nullptr);
    GError* error = nullptr;
    if (!gdk_pixbuf_save(pixbuf, icon_path.c_str(), "png", &error, nullptr)) {
      log()->warn("tray icon file {}: {}", icon_path, error ? error->message : "not written");
      g_clear_error(&error);
      icon_path.clear();
    }
    g_object_unref(pixbuf);
  }
  auto* indicator = app_indicator_new(identifier.c_str(), icon_path.empty() ? "application-x-executable" : icon_path.c_str(),
                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(indicator, spec_.tooltip.c_str());
  GtkWidget* menu = gtk_menu_new();
  for (const TrayItem& item : spec_.items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
    g_object_set_data_full(G_OBJECT(entry), "lw-tray-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(entry, "activate", G_CALLBACK(on_item_activated), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  indicator_ = indicator;
  menu_ = g_object_ref_sink(menu);
}

GtkTray::~GtkTray() {
  if (indicator_) {
    app_indicator_set_status(static_cast<AppIndicator*>(indicator_), APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
  }
  if (menu_) {
    gtk_widget_destroy(static_cast<GtkWidget*>(menu_));
    g_object_unref(menu_);
  }
}

bool GtkTray::activate(const std::string& id) {
  for (const TrayItem& item : spec_.items) {
    if (item.id != id) continue;
    if (spec_.on_item) spec_.on_item(id);
    return true;
  }
  return false;
}

}  // namespace lw::platform::webview
