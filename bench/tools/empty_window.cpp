// Baseline of the start-up benchmark: maps one empty GTK window of the
// studio's size and prints the wall-clock time of the map in milliseconds.
#include <gtk/gtk.h>

#include <cstdio>

namespace {

gboolean on_map(GtkWidget*, GdkEvent*, gpointer) {
  std::printf("%.3f\n", static_cast<double>(g_get_real_time()) / 1000.0);
  std::fflush(stdout);
  gtk_main_quit();
  return FALSE;
}

}  // namespace

int main() {
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(w), 1440, 900);
  g_signal_connect(w, "map-event", G_CALLBACK(on_map), nullptr);
  gtk_widget_show_all(w);
  gtk_main();
  return 0;
}
