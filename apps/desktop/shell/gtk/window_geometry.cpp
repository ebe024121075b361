// The window's and its page's positions and sizes, in physical pixels, and moving and sizing it.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "shell/gtk/app_impl.hpp"
#include "shell/gtk/window.hpp"

namespace tavelo::shell {

// The frame extents include the window manager's decorations and are in GDK's logical units;
// multiplying by the window's integer scale gives physical pixels, so a frame at (100, 50) on a
// scale-2 window reads (200, 100). Without a GDK window, gdk_window()'s error is returned.
Result<PhysicalPosition> GtkAppWindow::outer_position() {
  auto gdk = gdk_window();
  if (!gdk) return std::unexpected(gdk.error());
  GdkRectangle frame{};
  gdk_window_get_frame_extents(*gdk, &frame);
  int scale = gdk_window_get_scale_factor(*gdk);
  return PhysicalPosition{frame.x * scale, frame.y * scale};
}

Result<PhysicalSize> GtkAppWindow::outer_size() {
  auto gdk = gdk_window();
  if (!gdk) return std::unexpected(gdk.error());
  GdkRectangle frame{};
  gdk_window_get_frame_extents(*gdk, &frame);
  int scale = gdk_window_get_scale_factor(*gdk);
  // Clamping at 0 keeps a negative product from wrapping into a huge unsigned size.
  return PhysicalSize{static_cast<std::uint32_t>(std::max(0, frame.width * scale)),
                      static_cast<std::uint32_t>(std::max(0, frame.height * scale))};
}

// The origin is the client area's top-left corner in root coordinates, so unlike outer_position it
// leaves out the decorations.
Result<PhysicalPosition> GtkAppWindow::inner_position() {
  auto gdk = gdk_window();
  if (!gdk) return std::unexpected(gdk.error());
  int x = 0, y = 0;
  gdk_window_get_origin(*gdk, &x, &y);
  int scale = gdk_window_get_scale_factor(*gdk);
  return PhysicalPosition{x * scale, y * scale};
}

Result<PhysicalSize> GtkAppWindow::inner_size() {
  auto gdk = gdk_window();
  if (!gdk) return std::unexpected(gdk.error());
  int scale = gdk_window_get_scale_factor(*gdk);
  return PhysicalSize{static_cast<std::uint32_t>(gdk_window_get_width(*gdk) * scale),
                      static_cast<std::uint32_t>(gdk_window_get_height(*gdk) * scale)};
}

// GTK's scale factor is a whole number, widened to double here.
Result<double> GtkAppWindow::scale_factor() {
  if (auto ok = alive(); !ok) return std::unexpected(ok.error());
  return static_cast<double>(gtk_widget_get_scale_factor(window_));
}

// No monitor at the window is a success with an empty optional, not an error. The geometry is
// scaled by the monitor's own factor, which can differ from the window's.
Result<std::optional<Monitor>> GtkAppWindow::current_monitor() {
  auto gdk = gdk_window();
  if (!gdk) return std::unexpected(gdk.error());
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(*gdk), *gdk);
  if (monitor == nullptr) return std::optional<Monitor>();
  GdkRectangle g{};
  gdk_monitor_get_geometry(monitor, &g);
  int scale = gdk_monitor_get_scale_factor(monitor);
  return std::optional<Monitor>(Monitor{
      {g.x * scale, g.y * scale},
      {static_cast<std::uint32_t>(g.width * scale), static_cast<std::uint32_t>(g.height * scale)}});
}

Result<void> GtkAppWindow::set_position(PhysicalPosition position) {
  auto gdk = gdk_window();
  if (!gdk) return std::unexpected(gdk.error());
  // At least 1, so the division never divides by zero. Integer division truncates toward zero:
  // (301, -3) at scale 2 moves to logical (150, -1).
  int scale = std::max(1, gdk_window_get_scale_factor(*gdk));
  int x = position.x / scale;
  int y = position.y / scale;
  gtk_window_move(GTK_WINDOW(window_), x, y);
  // GTK applies its own move at the next layout; moving the native window now (and waiting for
  // the server) makes the next read of the position see this move, so quick moves add up.
  if (gtk_widget_get_mapped(window_)) {
    gdk_window_move(*gdk, x, y);
    gdk_display_sync(gdk_window_get_display(*gdk));
  }
  return {};
}

Result<void> GtkAppWindow::set_logical_position(LogicalPosition position) {
  auto gdk = gdk_window();
  if (!gdk) return std::unexpected(gdk.error());
  int scale = std::max(1, gdk_window_get_scale_factor(*gdk));
  // The logical position is rounded to physical pixels and set_position divides back down,
  // truncating: x = 10.4 at scale 2 becomes lround(20.8) = 21, then 21 / 2 = 10.
  return set_position(PhysicalPosition{static_cast<std::int32_t>(std::lround(position.x * scale)),
                                       static_cast<std::int32_t>(std::lround(position.y * scale))});
}

Result<void> GtkAppWindow::set_logical_size(LogicalSize size) {
  if (auto ok = alive(); !ok) return std::unexpected(ok.error());
  // The negated comparisons also reject NaN, since every comparison with NaN is false; 0.5 fails
  // the lower bound, while 1.4 passes and rounds to 1.
  if (!(size.width >= 1) || !(size.height >= 1) || size.width > 32767 || size.height > 32767) {
    return std::unexpected(
        fmt::format("the size {} by {} is not a window size", size.width, size.height));
  }
  const int width = static_cast<int>(std::lround(size.width));
  const int height = static_cast<int>(std::lround(size.height));
  // A frameless, resizable window's resize band learns the requested size before GTK is asked to
  // resize.
  if (resize_band_) resize_band_->size_requested(width, height);
  gtk_window_resize(GTK_WINDOW(window_), width, height);
  return {};
}

Result<PhysicalPosition> GtkAppWindow::page_position() {
  if (auto ok = alive(); !ok) return std::unexpected(ok.error());
  GtkAllocation a{};
  // The web view's allocation is in logical pixels relative to the window, scaled by the window's
  // factor, so this is the page's offset inside the window rather than a screen position.
  gtk_widget_get_allocation(GTK_WIDGET(view_), &a);
  int scale = gtk_widget_get_scale_factor(window_);
  return PhysicalPosition{a.x * scale, a.y * scale};
}

Result<PhysicalSize> GtkAppWindow::page_size() {
  if (auto ok = alive(); !ok) return std::unexpected(ok.error());
  GtkAllocation a{};
  gtk_widget_get_allocation(GTK_WIDGET(view_), &a);
  int scale = gtk_widget_get_scale_factor(window_);
  return PhysicalSize{static_cast<std::uint32_t>(std::max(0, a.width * scale)),
                      static_cast<std::uint32_t>(std::max(0, a.height * scale))};
}

}  // namespace tavelo::shell
