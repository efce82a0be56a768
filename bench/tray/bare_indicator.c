/* The least a tray program does before its indicator can register: GTK
 * started, one indicator with a one-item menu set active, the main loop
 * running. The tray benchmark starts it the way it starts the Toolbox, as
 * the floor for tray start-up on the machine at that moment. It quits when
 * its menu item is clicked. */
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* quit = gtk_menu_item_new_with_label("\u2715 Çıkış");
  g_signal_connect(quit, "activate", G_CALLBACK(gtk_main_quit), NULL);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
  gtk_widget_show_all(menu);
  AppIndicator* indicator = app_indicator_new("quillfen-toolbox", "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  gtk_main();
  g_object_unref(indicator);
  return 0;
}
