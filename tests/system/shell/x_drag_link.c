/* Another application's window that a link can be dragged from, as from a browser's address bar.
 *   x_drag_link <url>
 * Shows a 120 by 80 window at (0, 0) offering the link as text/uri-list and text/plain, prints
 * "ready" once it is mapped, "dropped" when a drag from it has ended, and exits when its
 * standard input closes. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>

static const char* url;

static void on_get(GtkWidget* w, GdkDragContext* c, GtkSelectionData* data, guint info, guint t,
                   gpointer u) {
  (void)w, (void)c, (void)t, (void)u;
  if (info == 0) {
    gchar* uris[] = {(gchar*)url, NULL};
    gtk_selection_data_set_uris(data, uris);
  } else {
    gtk_selection_data_set_text(data, url, -1);
  }
}

static void on_end(GtkWidget* w, GdkDragContext* c, gpointer u) {
  (void)w, (void)c, (void)u;
  printf("dropped\n");
  fflush(stdout);
}

static gboolean on_map(GtkWidget* w, GdkEvent* e, gpointer u) {
  (void)w, (void)e, (void)u;
  printf("ready\n");
  fflush(stdout);
  return FALSE;
}

static gboolean on_stdin(GIOChannel* ch, GIOCondition cond, gpointer u) {
  (void)ch, (void)cond, (void)u;
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  url = argv[1];
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), 120, 80);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), box);
  GtkTargetEntry targets[] = {{"text/uri-list", 0, 0}, {"text/plain", 0, 1}};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, targets, 2, GDK_ACTION_COPY | GDK_ACTION_LINK);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_get), NULL);
  g_signal_connect(box, "drag-end", G_CALLBACK(on_end), NULL);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), NULL);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, G_IO_IN | G_IO_HUP | G_IO_ERR, on_stdin, NULL);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
