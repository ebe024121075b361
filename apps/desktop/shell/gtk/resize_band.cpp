#include "shell/gtk/resize_band.hpp"

#include <cmath>

namespace tavelo::shell {

namespace {
constexpr std::array<const char*, 8> kCursorNames = {"nw-resize", "n-resize", "ne-resize",
                                                     "w-resize",  "e-resize", "sw-resize",
                                                     "s-resize",  "se-resize"};

GdkWindowEdge gdk_edge(WindowEdge edge) {
  switch (edge) {
    case WindowEdge::NorthWest:
      return GDK_WINDOW_EDGE_NORTH_WEST;
    case WindowEdge::North:
      return GDK_WINDOW_EDGE_NORTH;
    case WindowEdge::NorthEast:
      return GDK_WINDOW_EDGE_NORTH_EAST;
    case WindowEdge::West:
      return GDK_WINDOW_EDGE_WEST;
    case WindowEdge::East:
      return GDK_WINDOW_EDGE_EAST;
    case WindowEdge::SouthWest:
      return GDK_WINDOW_EDGE_SOUTH_WEST;
    case WindowEdge::South:
      return GDK_WINDOW_EDGE_SOUTH;
    case WindowEdge::SouthEast:
      return GDK_WINDOW_EDGE_SOUTH_EAST;
  }
  return GDK_WINDOW_EDGE_SOUTH_EAST;
}

// How long a size out of the bar is held for the window manager to give it.
constexpr guint kHoldLimitMs = 2000;
}  // namespace

ResizeBand::ResizeBand(GtkWindow* window, GtkWidget* page, int least_width, int least_height)
    : window_(window), page_(page), least_width_(least_width), least_height_(least_height) {
  gtk_widget_add_events(page_,
                        GDK_POINTER_MOTION_MASK | GDK_LEAVE_NOTIFY_MASK | GDK_BUTTON_PRESS_MASK);
  // Handlers connected here run before the page's class handlers, which would take the events.
  g_signal_connect(page_, "button-press-event", G_CALLBACK(on_press), this);
  g_signal_connect(page_, "motion-notify-event", G_CALLBACK(on_motion), this);
  g_signal_connect(page_, "enter-notify-event", G_CALLBACK(on_enter), this);
  g_signal_connect(page_, "leave-notify-event", G_CALLBACK(on_leave), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  apply_hints(0, 0);
}

ResizeBand::~ResizeBand() {
  if (hold_timeout_ != 0) g_source_remove(hold_timeout_);
  g_signal_handlers_disconnect_by_data(page_, this);
  g_signal_handlers_disconnect_by_data(window_, this);
  restore_cursor();
}

void ResizeBand::size_requested(int width, int height) {
  const bool bar = width < least_width_ || height < least_height_;
  if (bar) {
    held_.reset();
    enabled_ = false;
    restore_cursor();
    apply_hints(width, height);
  } else if (fixed_) {
    // Leaving the bar (or a size still held): the window's one allowed size becomes the new one,
    // whichever of the hints and the size request the window manager takes first.
    held_.emplace(width, height);
    apply_hints(width, height);
    if (hold_timeout_ != 0) g_source_remove(hold_timeout_);
    // A window manager that never gives that size (a smaller screen) must not leave the window
    // without its band and free size for good.
    hold_timeout_ = g_timeout_add(kHoldLimitMs, on_hold_timeout, this);
  } else {
    enabled_ = true;
    apply_hints(0, 0);
  }
}

void ResizeBand::release_held_size() {
  held_.reset();
  if (hold_timeout_ != 0) {
    g_source_remove(hold_timeout_);
    hold_timeout_ = 0;
  }
  enabled_ = true;
  apply_hints(0, 0);
}

gboolean ResizeBand::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* self = static_cast<ResizeBand*>(data);
  if (self->held_ && event->width == self->held_->first && event->height == self->held_->second) {
    self->release_held_size();
  }
  return FALSE;
}

gboolean ResizeBand::on_hold_timeout(gpointer data) {
  auto* self = static_cast<ResizeBand*>(data);
  self->hold_timeout_ = 0;
  if (self->held_) self->release_held_size();
  return G_SOURCE_REMOVE;
}

void ResizeBand::apply_hints(int fixed_width, int fixed_height) {
  GdkGeometry geometry{};
  fixed_ = fixed_width > 0;
  if (fixed_width > 0) {
    // The window manager offers no resize of a window whose least and largest sizes are one.
    geometry.min_width = geometry.max_width = fixed_width;
    geometry.min_height = geometry.max_height = fixed_height;
    gtk_window_set_geometry_hints(window_, nullptr, &geometry,
                                  GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    return;
  }
  geometry.min_width = least_width_;
  geometry.min_height = least_height_;
  gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
}

std::optional<WindowEdge> ResizeBand::edge_under(GdkWindow* event_window, double x_root,
                                                 double y_root) const {
  if (!enabled_ || event_window == nullptr) return std::nullopt;
  GdkWindow* top = gtk_widget_get_window(GTK_WIDGET(window_));
  if (top == nullptr ||
      gdk_window_get_state(top) & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) {
    return std::nullopt;
  }
  int origin_x = 0, origin_y = 0;
  gdk_window_get_origin(top, &origin_x, &origin_y);
  const int x = static_cast<int>(std::floor(x_root)) - origin_x;
  const int y = static_cast<int>(std::floor(y_root)) - origin_y;
  return edge_at(x, y, gdk_window_get_width(top), gdk_window_get_height(top), kWindowEdgeBand);
}

gboolean ResizeBand::on_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<ResizeBand*>(data);
  auto edge = self->edge_under(event->window, event->x_root, event->y_root);
  if (!edge) return FALSE;
  if (event->button != GDK_BUTTON_PRIMARY) return FALSE;
  // A double or triple press in the band is the band's too: the page never saw the first.
  if (event->type == GDK_BUTTON_PRESS) {
    gtk_window_begin_resize_drag(self->window_, gdk_edge(*edge), static_cast<gint>(event->button),
                                 static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                                 event->time);
  }
  return TRUE;
}

gboolean ResizeBand::on_motion(GtkWidget*, GdkEventMotion* event, gpointer data) {
  auto* self = static_cast<ResizeBand*>(data);
  // With a button held the press was the page's (a selection, say): its motion stays the page's.
  constexpr auto kButtons = GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK;
  auto edge = (event->state & kButtons) != 0
                  ? std::nullopt
                  : self->edge_under(event->window, event->x_root, event->y_root);
  if (!edge) {
    self->restore_cursor();
    return FALSE;
  }
  // Kept from the page while over the band: it would set its own cursor again.
  self->show_cursor(event->window, *edge);
  return TRUE;
}

gboolean ResizeBand::on_enter(GtkWidget*, GdkEventCrossing* event, gpointer data) {
  // Under Xwayland a pointer that comes onto the window from outside it may bring no motion
  // until it moves again.
  auto* self = static_cast<ResizeBand*>(data);
  if (auto edge = self->edge_under(event->window, event->x_root, event->y_root))
    self->show_cursor(event->window, *edge);
  return FALSE;
}

gboolean ResizeBand::on_leave(GtkWidget*, GdkEventCrossing* event, gpointer data) {
  // The window manager's grab for the resize is no leave: when it ends, the pointer is still on
  // the edge it resized.
  if (event->mode == GDK_CROSSING_NORMAL) static_cast<ResizeBand*>(data)->restore_cursor();
  return FALSE;
}

void ResizeBand::show_cursor(GdkWindow* event_window, WindowEdge edge) {
  auto& cursor = cursors_[static_cast<std::size_t>(edge)];
  if (!cursor) {
    cursor = GRef<GdkCursor>::adopt(gdk_cursor_new_from_name(
        gdk_window_get_display(event_window), kCursorNames[static_cast<std::size_t>(edge)]));
  }
  if (!showing_ || cursor_window_.get() != event_window) {
    restore_cursor();
    cursor_window_ = GRef<GdkWindow>::retain(event_window);
    page_cursor_ = GRef<GdkCursor>::retain(gdk_window_get_cursor(event_window));
    showing_ = true;
  }
  // Set at every motion: a cursor that the page asked for a moment ago may have replaced it.
  if (gdk_window_get_cursor(event_window) != cursor.get())
    gdk_window_set_cursor(event_window, cursor.get());
}

void ResizeBand::restore_cursor() {
  if (!showing_) return;
  showing_ = false;
  if (cursor_window_ && !gdk_window_is_destroyed(cursor_window_.get()))
    gdk_window_set_cursor(cursor_window_.get(), page_cursor_.get());
  cursor_window_.reset();
  page_cursor_.reset();
}

}  // namespace tavelo::shell
