#pragma once
// The GTK window with its WebKit page. Main thread only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "config/context.hpp"
#include "shell/gtk/gobject.hpp"
#include "shell/gtk/resize_band.hpp"
#include "shell/shell.hpp"

namespace tavelo::shell {

struct LogicalSize {
  double width = 0;
  double height = 0;
};
struct LogicalPosition {
  double x = 0;
  double y = 0;
};

class GtkAppWindow final : public AppWindow, public std::enable_shared_from_this<GtkAppWindow> {
 public:
  // Creates the window and its page (not yet shown, not yet loading).
  GtkAppWindow(App::Impl& app, const config::WindowConfig& config, WebKitWebContext* context,
               bool automation);
  ~GtkAppWindow() override;
  GtkAppWindow(const GtkAppWindow&) = delete;
  GtkAppWindow& operator=(const GtkAppWindow&) = delete;

  // Connects the signals (needs shared_from_this), shows the window as configured and starts
  // loading the page.
  void open();

  // Window
  std::string label() const override { return label_; }
  Result<bool> is_visible() override;
  Result<void> show() override;
  Result<void> hide() override;
  Result<void> set_focus() override;
  Result<PhysicalPosition> outer_position() override;
  Result<PhysicalSize> outer_size() override;
  Result<std::optional<Monitor>> current_monitor() override;
  Result<void> set_position(PhysicalPosition position) override;

  // AppWindow
  Result<void> set_background_color(Rgba color) override;
  Result<void> set_page_background_color(Rgba color) override;
  Result<unsigned long> native_x11_window() override;
  Result<void> make_overlay() override;

  // For the facilities.
  Result<PhysicalPosition> inner_position();
  Result<PhysicalSize> inner_size();
  Result<double> scale_factor();
  Result<void> set_logical_size(LogicalSize size);
  Result<void> set_logical_position(LogicalPosition position);
  Result<void> start_dragging();
  Result<void> close();
  Result<void> maximize();
  Result<void> minimize();
  Result<void> toggle_maximize();
  Result<std::string> title();
  Result<bool> is_always_on_top() override;
  Result<void> set_always_on_top(bool above) override;
  Result<bool> is_closable();
  Result<bool> is_decorated();
  Result<bool> is_enabled();
  Result<bool> is_focused();
  Result<bool> is_fullscreen();
  Result<bool> is_maximizable();
  Result<bool> is_maximized();
  Result<bool> is_minimizable();
  Result<bool> is_minimized();
  Result<bool> is_resizable();
  Result<PhysicalPosition> page_position();
  Result<PhysicalSize> page_size();

  bool closed() const { return window_ == nullptr; }
  GtkWindow* gtk_window() const { return GTK_WINDOW(window_); }
  WebKitWebView* web_view() const { return view_; }
  // Whether the page now shown is the embedded one.
  bool page_trusted() const;
  // Bumped at every new document, so listeners of a page that is gone are recognised.
  std::uint64_t page_generation() const { return page_generation_; }
  // Calls window.__TAVELO_IPC__.deliver(callback, message) in the page, then `done` (when
  // given) once the web process has run the call or given it up, or at once without a page.
  void deliver(std::int64_t callback, std::string_view message_json,
               std::function<void()> done = {});

 private:
  Result<GdkWindow*> gdk_window();
  Result<void> alive() const;
  void on_destroyed();
  void write_overlay_state_without_wm(GdkWindow* gdk);

  static void on_destroy_signal(GtkWidget* widget, gpointer self);
  static gboolean on_button_press(GtkWidget* widget, GdkEventButton* event, gpointer self);
  static gboolean on_button_release(GtkWidget* widget, GdkEventButton* event, gpointer self);
  static void on_size_allocate(GtkWidget* widget, GdkRectangle* allocation, gpointer self);
  static void on_scale_factor(GObject* object, GParamSpec* pspec, gpointer self);
  // Cuts the window's corners (radius in logical pixels) for its present size and scale.
  void shape_rounded_corners();
  static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self);

  App::Impl& app_;
  config::WindowConfig config_;
  std::string label_;
  GtkWidget* window_ = nullptr;    // owned by GTK's toplevel list until destroyed
  WebKitWebView* view_ = nullptr;  // a child of window_
  GRef<WebKitUserContentManager> content_;
  GRef<GtkCssProvider> background_css_;
  bool keep_above_ = false;
  GdkWindowState state_ = GdkWindowState(0);
  std::uint64_t page_generation_ = 0;
  bool committed_trusted_ = false;
  struct Press {
    guint button = 0;
    gint root_x = 0;
    gint root_y = 0;
    guint32 time = 0;
  } last_press_;
  // The button of a first click that only activated the window; its release is not the page's.
  guint activating_button_ = 0;
  // The overlay's rounded outline, and the physical size and scale it was made for.
  bool rounded_ = false;
  int shaped_width_ = 0;
  int shaped_height_ = 0;
  int shaped_scale_ = 0;
  // The edges that resize a window without a frame (none on a decorated or fixed-size window).
  std::unique_ptr<ResizeBand> resize_band_;
};

}  // namespace tavelo::shell
