// Tray icon "velqor-tray" with the items "열기" and "종료". On Linux this is
// an Ayatana AppIndicator (StatusNotifier), falling back to the XEmbed tray.
#include <libayatana-appindicator/app-indicator.h>

#include "desktop/shell.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"

namespace vq::desktop {

namespace {

constexpr const char* kTrayId = "velqor-tray";
constexpr const char* kTooltip = "VELQOR Studio";
constexpr const char* kIconName = "velqor-studio-tray";

// The indicator takes icons by name from a folder: the default window icon,
// written into the user's cache folder.
std::string icon_folder() {
  std::filesystem::path base;
  if (auto x = fs::env_nonempty("XDG_CACHE_HOME"); x && std::filesystem::path(*x).is_absolute()) base = *x;
  else if (auto h = fs::home_dir()) base = *h / ".cache";
  else return {};
  auto dir = base / "velqor-studio" / "tray";
  try {
    fs::ensure_dir(dir, 0700);
  } catch (const std::exception& e) {
    log::f("[desktop] tray icon folder: {}", e.what());
    return {};
  }
  auto file = dir / (std::string(kIconName) + ".png");
  GError* err = nullptr;
  if (!gdk_pixbuf_save(default_window_icon(), file.c_str(), "png", &err, nullptr)) {
    log::f("[desktop] tray icon: {}", err ? err->message : "not written");
    if (err) g_error_free(err);
    return {};
  }
  return dir.string();
}

GtkWidget* menu_item(GtkWidget* menu, const char* id, const char* label, void (*action)()) {
  GtkWidget* item = gtk_menu_item_new_with_label(label);
  gtk_widget_set_name(item, id);
  g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer fn) { reinterpret_cast<void (*)()>(fn)(); }),
                   reinterpret_cast<gpointer>(action));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

}  // namespace

void create_tray(Shell& s) {
  (void)s;
  GtkWidget* menu = gtk_menu_new();
  menu_item(menu, "tray-open", "열기", [] { shell().show_main_window(); });
  menu_item(menu, "tray-quit", "종료", [] { shell().request_exit(0); });
  gtk_widget_show_all(menu);

  AppIndicator* indicator = app_indicator_new(kTrayId, kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  auto folder = icon_folder();
  if (!folder.empty()) app_indicator_set_icon_theme_path(indicator, folder.c_str());
  app_indicator_set_icon_full(indicator, kIconName, kTooltip);
  app_indicator_set_title(indicator, kTooltip);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  // The indicator lives as long as the process.
}

}  // namespace vq::desktop
