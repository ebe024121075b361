// Presses on the page: the click that only activates the window, and dragging the window.
#include "shell/gtk/window.hpp"

namespace tavelo::shell {

gboolean GtkAppWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* w = static_cast<GtkAppWindow*>(self);
  if (event->type == GDK_BUTTON_PRESS && w->config_.focusable &&
      !gtk_window_is_active(GTK_WINDOW(w->window_))) {
    // While another application is in front, the first click only brings this window forward:
    // a click meant to activate it must not press a button on the page.
    gtk_window_present_with_time(GTK_WINDOW(w->window_), event->time);
    w->activating_button_ = event->button;
    return TRUE;
  }
  if (event->type == GDK_BUTTON_PRESS) {
    w->last_press_ = Press{event->button, static_cast<gint>(event->x_root),
                           static_cast<gint>(event->y_root), event->time};
  }
  return FALSE;  // the page gets the press as usual
}

gboolean GtkAppWindow::on_button_release(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* w = static_cast<GtkAppWindow*>(self);
  if (w->activating_button_ != 0 && event->button == w->activating_button_) {
    w->activating_button_ = 0;
    return TRUE;
  }
  return FALSE;
}

Result<void> GtkAppWindow::start_dragging() {
  auto gdk = gdk_window();
  if (!gdk) return std::unexpected(gdk.error());
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(*gdk));
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr)
    return std::unexpected(std::string("there is no pointer to drag the window with"));
  GdkModifierType mask{};
  gdk_window_get_device_position(gdk_screen_get_root_window(gtk_widget_get_screen(window_)),
                                 pointer, nullptr, nullptr, &mask);
  if ((mask & GDK_BUTTON1_MASK) == 0) {
    return std::unexpected(
        std::string("the window can only be dragged while the primary mouse button is held"));
  }
  gint x = last_press_.root_x, y = last_press_.root_y;
  guint32 time = last_press_.time;
  if (last_press_.button != 1) {
    gdk_device_get_position(pointer, nullptr, &x, &y);
    time = GDK_CURRENT_TIME;
  }
  gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, time);
  return {};
}

}  // namespace tavelo::shell
