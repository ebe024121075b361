#pragma once
// The resize band of a window without a frame: the pointer over a thin band along each side, or
// over a larger square at each corner, shows the resize cursor of that edge, and a press of the
// primary button there hands the window to the window manager's own resize. Everything else
// goes to the page as before. The band also keeps the window's least size. Main thread only.

#include <gtk/gtk.h>

#include <array>
#include <optional>
#include <utility>

#include "shell/gtk/gobject.hpp"
#include "shell/window_edges.hpp"

namespace tavelo::shell {

class ResizeBand {
 public:
  // `page` is the widget that fills `window` and gets its pointer events; the least size is in
  // logical pixels (0 for none). Connected ahead of the page's own handlers.
  ResizeBand(GtkWindow* window, GtkWidget* page, int least_width, int least_height);
  ~ResizeBand();
  ResizeBand(const ResizeBand&) = delete;
  ResizeBand& operator=(const ResizeBand&) = delete;

  // Called before the program gives the window a size. Smaller than the least size it is a bar
  // that keeps exactly that size, without a band; at or above it the band and the least size
  // hold again. Out of the bar, the size asked for is held by the hints alone until the window
  // has it: a window manager may read the new hints only after it has turned the size down
  // under the bar's, and then give the window no more than the least size.
  void size_requested(int width, int height);

 private:
  static gboolean on_press(GtkWidget* widget, GdkEventButton* event, gpointer self);
  static gboolean on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer self);
  static gboolean on_enter(GtkWidget* widget, GdkEventCrossing* event, gpointer self);
  static gboolean on_leave(GtkWidget* widget, GdkEventCrossing* event, gpointer self);
  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer self);
  static gboolean on_hold_timeout(gpointer self);
  void release_held_size();
  std::optional<WindowEdge> edge_under(GdkWindow* event_window, double x, double y) const;
  void show_cursor(GdkWindow* event_window, WindowEdge edge);
  void restore_cursor();
  void apply_hints(int fixed_width, int fixed_height);

  GtkWindow* window_;
  GtkWidget* page_;
  int least_width_;
  int least_height_;
  bool enabled_ = true;
  bool fixed_ = false;  // the hints allow one size only
  // The size held out of the bar until the window has it, and the bound on that wait.
  std::optional<std::pair<int, int>> held_;
  guint hold_timeout_ = 0;
  std::array<GRef<GdkCursor>, 8> cursors_;
  // The window whose cursor the band changed, and the page's own cursor it had before.
  GRef<GdkWindow> cursor_window_;
  GRef<GdkCursor> page_cursor_;
  bool showing_ = false;
};

}  // namespace tavelo::shell
