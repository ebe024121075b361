// Window operations from the page, on the calling window (or the one named by `label`).
#include <cctype>

#include "shell/gtk/facilities/common.hpp"

namespace tavelo::shell {

namespace {

// Serves the page's window commands. Most are registered through on_window, which resolves the
// target window (the caller's or the one named by `label`) before the body runs, and answer, which
// turns the window's Result into a reply. Monitor queries build JSON from GDK monitors, scaling
// logical geometry to physical pixels. list_windows skips target lookup, theme ignores its target
// and reads global GTK settings, and the position and size setters pass logical values on to the
// window.
Json monitor_json(GdkMonitor* monitor) {
  if (monitor == nullptr) return nullptr;
  GdkRectangle g{}, work{};
  gdk_monitor_get_geometry(monitor, &g);
  gdk_monitor_get_workarea(monitor, &work);
  // GDK geometry is in logical pixels; multiplying by the monitor's scale gives physical ones,
  // e.g. x 1920 and width 1280 at scale 2 are reported as x 3840 and width 2560.
  int s = gdk_monitor_get_scale_factor(monitor);
  // The model string may be null, and the name is then JSON null.
  const char* model = gdk_monitor_get_model(monitor);
  return Json{
      {"name", model != nullptr ? Json(model) : Json(nullptr)},
      {"position", {{"x", g.x * s}, {"y", g.y * s}}},
      {"size", {{"width", g.width * s}, {"height", g.height * s}}},
      {"workArea",
       {{"position", {{"x", work.x * s}, {"y", work.y * s}}},
        {"size", {{"width", work.width * s}, {"height", work.height * s}}}}},
      {"scaleFactor", s},
  };
}

// The display the window is on, used by every monitor and pointer query here.
GdkDisplay* display_of(const GtkAppWindow& w) {
  return gtk_widget_get_display(GTK_WIDGET(w.gtk_window()));
}

// Registers a command that only reads or changes the target window.
template <typename F>
void on_window(FacilityTable& table, std::string_view command, F body) {
  // body is captured by value so it outlives on_window; the target is looked up on each call and
  // body runs only once target_window yields a window.
  table[command_name("window", command)] = [body](FacilityCall& call) {
    TAVELO_TRY(window, target_window(call));
    body(call, *window);
  };
}

template <typename T>
void answer(FacilityCall& call, const Result<T>& result) {
  if (!result) {
    call.fail(result.error());
  } else if constexpr (std::is_same_v<T, PhysicalPosition>) {
    call.ok(position_json(*result));
  } else if constexpr (std::is_same_v<T, PhysicalSize>) {
    call.ok(size_json(*result));
  } else {
    call.ok(*result);
  }
}

// Overload for operations that return nothing: success answers null.
inline void answer(FacilityCall& call, const Result<void>& result) {
  if (!result) {
    call.fail(result.error());
  } else {
    call.ok(nullptr);
  }
}

}  // namespace

void add_window_facility(FacilityTable& table) {
  on_window(table, "available_monitors", [](FacilityCall& call, GtkAppWindow& w) {
    GdkDisplay* display = display_of(w);
    Json list = Json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    }
    call.ok(list);
  });
  on_window(table, "current_monitor", [](FacilityCall& call, GtkAppWindow& w) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.gtk_window()));
    // A window that is not yet realized has no GdkWindow, so the answer is null rather than a
    // failure.
    call.ok(gdk != nullptr ? monitor_json(gdk_display_get_monitor_at_window(display_of(w), gdk))
                           : Json(nullptr));
  });
  on_window(table, "primary_monitor", [](FacilityCall& call, GtkAppWindow& w) {
    call.ok(monitor_json(gdk_display_get_primary_monitor(display_of(w))));
  });
  on_window(table, "monitor_from_point", [](FacilityCall& call, GtkAppWindow& w) {
    auto args = call.arguments();
    // x and y are physical pixels, compared with each monitor's geometry scaled as in
    // monitor_json.
    TAVELO_TRY(x, args.number("x"));
    TAVELO_TRY(y, args.number("y"));
    GdkDisplay* display = display_of(w);
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      GdkRectangle g{};
      gdk_monitor_get_geometry(m, &g);
      int s = gdk_monitor_get_scale_factor(m);
      // Ranges are half-open: with two monitors side by side at scale 1, x 0 to 1919 hits the
      // first and x 1920 the second. The first match wins, and no match answers null.
      if (x >= g.x * s && x < (g.x + g.width) * s && y >= g.y * s && y < (g.y + g.height) * s) {
        call.ok(monitor_json(m));
        return;
      }
    }
    call.ok(nullptr);
  });
  on_window(table, "cursor_position", [](FacilityCall& call, GtkAppWindow& w) {
    GdkSeat* seat = gdk_display_get_default_seat(display_of(w));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) {
      call.fail("there is no pointer on this display");
      return;
    }
    int x = 0, y = 0;
    // The pointer position is logical; it is scaled by this window's factor, not the monitor's, so
    // (100, 50) at scale 2 gives (200, 100).
    gdk_device_get_position(pointer, nullptr, &x, &y);
    int s = gtk_widget_get_scale_factor(GTK_WIDGET(w.gtk_window()));
    call.ok(Json{{"x", x * s}, {"y", y * s}});
  });
  // Registered directly because it covers all windows and needs no target; closed windows are left
  // out.
  table[command_name("window", "list_windows")] = [](FacilityCall& call) {
    Json labels = Json::array();
    for (const auto& w : call.app.windows) {
      if (!w->closed()) labels.push_back(w->label());
    }
    call.ok(labels);
  };
  on_window(table, "inner_position", [](FacilityCall& call, GtkAppWindow& w) { answer(call, w.inner_position()); });
  on_window(table, "outer_position", [](FacilityCall& call, GtkAppWindow& w) { answer(call, w.outer_position()); });
  on_window(table, "inner_size", [](FacilityCall& call, GtkAppWindow& w) { answer(call, w.inner_size()); });
  on_window(table, "outer_size", [](FacilityCall& call, GtkAppWindow& w) { answer(call, w.outer_size()); });
  on_window(table, "scale_factor", [](FacilityCall& call, GtkAppWindow& w) { answer(call, w.scale_factor()); });
  on_window(table, "title", [](FacilityCall& call, GtkAppWindow& w) { answer(call, w.title()); });
  on_window(table, "theme", [](FacilityCall& call, GtkAppWindow&) {
    GtkSettings* settings = gtk_settings_get_default();
    gboolean prefer_dark = FALSE;
    gchar* theme_text = nullptr;
    // Both values come from the default GTK settings, so the target window plays no part.
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme_text, nullptr);
    GCharPtr theme(theme_text);
    std::string name = theme ? theme.get() : "";
    // Lowercased so that a theme named "Adwaita-Dark" still matches "dark".
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Either the dark-preference flag or a theme name containing "dark" gives "dark"; anything
    // else gives "light".
    call.ok(prefer_dark || name.find("dark") != std::string::npos ? "dark" : "light");
  });
  on_window(table, "is_always_on_top", [](FacilityCall& call, GtkAppWindow& w) { answer(call, w.is_always_on_top()); });
  on_window(table, "is_closable", [](FacilityCall& call, GtkAppWindow& w) { answer(call, w.is_closable()); });
  on_window(table, "is_decorated", [](FacilityCall& call, GtkAppWindow& w) { answer(call, w.is_decorated()); });
  on_window(table, "is_enabled", [](FacilityCall& call, GtkAppWindow& w) { answer(call, w.is_enabled()); });
  on_window(table, "is_focused", [](FacilityCall& call, GtkAppWindow& w) { answer(call, w.is_focused()); });
  on_window(table, "is_fullscreen", [](FacilityCall& call, GtkAppWindow& w) { answer(call, w.is_fullscreen()); });
  on_window(table, "is_maximizable", [](FacilityCall& call, GtkAppWindow& w) { answer(call, w.is_maximizable()); });
  on_window(table, "is_maximized", [](FacilityCall& call, GtkAppWindow& w) { answer(call, w.is_maximized()); });
  on_window(table, "is_minimizable", [](FacilityCall& call, GtkAppWindow& w) { answer(call, w.is_minimizable()); });
  on_window(table, "is_minimized", [](FacilityCall& call, GtkAppWindow& w) { answer(call, w.is_minimized()); });
  on_window(table, "is_resizable", [](FacilityCall& call, GtkAppWindow& w) { answer(call, w.is_resizable()); });
  on_window(table, "is_visible", [](FacilityCall& call, GtkAppWindow& w) { answer(call, w.is_visible()); });
  on_window(table, "close", [](FacilityCall& call, GtkAppWindow& w) {
    // Answered first: closing the last window ends the program and its page with it.
    call.ok(nullptr);
    (void)w.close();
  });
  on_window(table, "maximize", [](FacilityCall& call, GtkAppWindow& w) { answer(call, w.maximize()); });
  on_window(table, "minimize", [](FacilityCall& call, GtkAppWindow& w) { answer(call, w.minimize()); });
  on_window(table, "toggle_maximize", [](FacilityCall& call, GtkAppWindow& w) { answer(call, w.toggle_maximize()); });
  on_window(table, "set_focus", [](FacilityCall& call, GtkAppWindow& w) { answer(call, w.set_focus()); });
  on_window(table, "set_position", [](FacilityCall& call, GtkAppWindow& w) {
    auto args = call.arguments();
    TAVELO_TRY(x, args.number("x"));
    TAVELO_TRY(y, args.number("y"));
    // Logical values; any conversion to physical pixels is left to the window.
    answer(call, w.set_logical_position(LogicalPosition{x, y}));
  });
  on_window(table, "set_size", [](FacilityCall& call, GtkAppWindow& w) {
    auto args = call.arguments();
    TAVELO_TRY(width, args.number("width"));
    TAVELO_TRY(height, args.number("height"));
    answer(call, w.set_logical_size(LogicalSize{width, height}));
  });
  on_window(table, "start_dragging", [](FacilityCall& call, GtkAppWindow& w) { answer(call, w.start_dragging()); });
}

}  // namespace tavelo::shell
