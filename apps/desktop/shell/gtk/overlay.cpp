// The overlay window: above the others, on every desktop, out of the taskbar, with rounded corners.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <vector>

#include "shell/gtk/window.hpp"
#include "shell/rounded_shape.hpp"

namespace tavelo::shell {

namespace {
// The overlay's corner radius, in logical pixels.
constexpr int kCornerRadius = 10;
}  // namespace

void GtkAppWindow::on_size_allocate(GtkWidget*, GdkRectangle*, gpointer self) {
  static_cast<GtkAppWindow*>(self)->shape_rounded_corners();
}

void GtkAppWindow::on_scale_factor(GObject*, GParamSpec*, gpointer self) {
  static_cast<GtkAppWindow*>(self)->shape_rounded_corners();
}

void GtkAppWindow::shape_rounded_corners() {
  if (!rounded_ || window_ == nullptr) return;
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk)) return;
  const int scale = gtk_widget_get_scale_factor(window_);
  const int width = gdk_window_get_width(gdk) * scale;
  const int height = gdk_window_get_height(gdk) * scale;
  if (width == shaped_width_ && height == shaped_height_ && scale == shaped_scale_) return;
  shaped_width_ = width;
  shaped_height_ = height;
  shaped_scale_ = scale;

  // The X shape cuts the corners with or without a compositor; it is set in physical pixels so
  // that the curve keeps its full resolution on a scaled screen.
  std::vector<XRectangle> rects;
  for (const ShapeRect& r : rounded_rect(width, height, kCornerRadius * scale)) {
    rects.push_back(XRectangle{static_cast<short>(r.x), static_cast<short>(r.y),
                               static_cast<unsigned short>(r.width),
                               static_cast<unsigned short>(r.height)});
  }
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk));
  XShapeCombineRectangles(xdisplay, gdk_x11_window_get_xid(gdk), ShapeBounding, 0, 0, rects.data(),
                          static_cast<int>(rects.size()), ShapeSet, YXBanded);
  XFlush(xdisplay);
}

Result<void> GtkAppWindow::make_overlay() {
  auto gdk = gdk_window();
  if (!gdk) return std::unexpected(gdk.error());
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_window_set_keep_above(win, TRUE);
  keep_above_ = true;
  gtk_window_stick(win);
  gtk_window_set_skip_taskbar_hint(win, TRUE);
  gtk_window_set_skip_pager_hint(win, TRUE);
  rounded_ = true;
  shape_rounded_corners();
  if (GDK_IS_X11_WINDOW(*gdk) && gtk_widget_get_mapped(window_) &&
      !gdk_x11_screen_supports_net_wm_hint(gtk_widget_get_screen(window_),
                                           gdk_atom_intern_static_string("_NET_WM_STATE"))) {
    write_overlay_state_without_wm(*gdk);
  }
  return {};
}

// GTK asks the window manager to change the state of a mapped window. With no window manager
// running nobody would record it, so the window's own state properties are written directly;
// a window manager that starts later reads them when it takes the window over.
void GtkAppWindow::write_overlay_state_without_wm(GdkWindow* gdk) {
  GdkDisplay* display = gdk_window_get_display(gdk);
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  ::Window xid = gdk_x11_window_get_xid(gdk);
  Atom net_wm_state = gdk_x11_get_xatom_by_name_for_display(display, "_NET_WM_STATE");

  std::vector<Atom> atoms;
  Atom actual_type = None;
  int actual_format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(xdisplay, xid, net_wm_state, 0, 1024, False, XA_ATOM, &actual_type,
                         &actual_format, &count, &remaining, &data) == Success &&
      data != nullptr) {
    if (actual_type == XA_ATOM && actual_format == 32) {
      auto* existing = reinterpret_cast<Atom*>(data);
      atoms.assign(existing, existing + count);
    }
    XFree(data);
  }
  for (const char* name : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY",
                           "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}) {
    Atom atom = gdk_x11_get_xatom_by_name_for_display(display, name);
    if (std::find(atoms.begin(), atoms.end(), atom) == atoms.end()) atoms.push_back(atom);
  }
  XChangeProperty(xdisplay, xid, net_wm_state, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
  long all_desktops = 0xFFFFFFFF;
  XChangeProperty(xdisplay, xid, gdk_x11_get_xatom_by_name_for_display(display, "_NET_WM_DESKTOP"),
                  XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&all_desktops),
                  1);
  XFlush(xdisplay);
}

}  // namespace tavelo::shell
