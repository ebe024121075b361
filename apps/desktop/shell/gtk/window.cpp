/*
 * Builds and drives one application window: a GTK toplevel that holds a WebKit view loading the
 * embedded page. The constructor sets up the window, icon, settings and page scripts, and open()
 * then connects the handlers, adds the resize band to frameless resizable windows and loads the
 * page. After the destroy signal, on_destroyed nulls window_ and view_, so every later method
 * fails through alive() or gdk_window() instead of touching the widgets. The window-state flags
 * and keep-above are kept in fields that handlers and setters update, and the getters read them
 * back.
 */
#include "shell/gtk/window.hpp"

#include <fmt/format.h>
#include <gdk/gdkx.h>

#include <cmath>

#include "shell/gtk/app_impl.hpp"
#include "shell/routing.hpp"

namespace tavelo::shell {

namespace {
// Each page script may carry this marker, and only its first occurrence in each script is replaced
// by the app's call key.
constexpr std::string_view kCallKeyPlaceholder = "__TAVELO_CALL_KEY__";
// Where the shell's page-side scripts are installed (WebKit's URL patterns).
const gchar* const kScriptOrigins[] = {"tavelo-app://localhost/*", nullptr};
}  // namespace

GtkAppWindow::GtkAppWindow(App::Impl& app, const config::WindowConfig& config,
                           WebKitWebContext* context, bool automation)
    : app_(app), config_(config), label_(config.label) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, config_.title.c_str());
  // Config sizes are fractional and are rounded to the nearest pixel, so 799.5 becomes 800.
  gtk_window_set_default_size(win, static_cast<int>(std::lround(config_.width)),
                              static_cast<int>(std::lround(config_.height)));
  gtk_window_set_resizable(win, config_.resizable);
  gtk_window_set_decorated(win, config_.decorations);
  gtk_window_set_deletable(win, config_.closable);
  gtk_window_set_keep_above(win, config_.always_on_top);
  // Tracked here because is_always_on_top reads this field rather than asking the window.
  keep_above_ = config_.always_on_top;
  gtk_window_set_skip_taskbar_hint(win, config_.skip_taskbar);
  gtk_window_set_accept_focus(win, config_.focusable);
  gtk_window_set_focus_on_map(win, config_.focus);
  if (config_.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  if (config_.visible_on_all_workspaces) gtk_window_stick(win);
  if (config_.maximized) gtk_window_maximize(win);
  if (config_.fullscreen) gtk_window_fullscreen(win);
  if (config_.transparent) {
    // An RGBA visual lets the desktop show through wherever nothing is drawn; the window itself
    // paints no background.
    GdkScreen* screen = gtk_widget_get_screen(window_);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen))
      gtk_widget_set_visual(window_, visual);
    gtk_widget_set_app_paintable(window_, TRUE);
  }

  const auto& icon = app_.context.window_icon;
  // Only a buffer of exactly width × height × 4 bytes is used; a 32×32 icon needs 4096. Anything
  // else leaves the default icon in place.
  if (icon.width > 0 && icon.rgba.size() == std::size_t{icon.width} * icon.height * 4) {
    // g_bytes_new_static does not copy, so the icon pixels in the app context must stay alive as
    // long as the pixbuf does.
    GBytesPtr bytes(g_bytes_new_static(icon.rgba.data(), icon.rgba.size()));
    auto pixbuf = GRef<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(
        bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
        static_cast<int>(icon.height), static_cast<int>(icon.width * 4)));
    gtk_window_set_icon(win, pixbuf.get());
  }

  auto owned_settings = GRef<WebKitSettings>::adopt(webkit_settings_new());
  WebKitSettings* settings = owned_settings.get();
  webkit_settings_set_enable_javascript(settings, config_.javascript);
  webkit_settings_set_enable_developer_extras(settings, config_.inspector);
  // Scripts cannot open new windows on their own, and swipe gestures do not move through history.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  content_ = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  for (const auto& script : app_.context.page_scripts) {
    std::string source(script.source);
    // The shell's interface carries the call key; the page itself never sees the script's text.
    if (auto at = source.find(kCallKeyPlaceholder); at != std::string::npos) {
      source.replace(at, kCallKeyPlaceholder.size(), app_.call_key);
    }
    // Only into the embedded page: a document of any other origin never gets the interface.
    WebKitUserScript* user_script = webkit_user_script_new(
        source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kScriptOrigins, nullptr);
    // The content manager holds its own reference to the script, so this one is dropped right
    // away.
    webkit_user_content_manager_add_script(content_.get(), user_script);
    webkit_user_script_unref(user_script);
  }
  // Messages named tavelo reach on_script_message, which open() connects, and they can be
  // answered.
  webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(), "tavelo",
                                                                         nullptr);

  // The view takes its own references to the settings and content manager, so the local settings
  // reference can end with the constructor.
  view_ = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content_.get(),
      "settings", settings, "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
}

GtkAppWindow::~GtkAppWindow() {
  if (window_ != nullptr) {
    // The band goes first, while the window and page it disconnects from still exist. The whole
    // teardown is skipped when the destroy signal has already run and cleared window_.
    resize_band_.reset();
    g_signal_handlers_disconnect_by_data(window_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(content_.get(), this);
    gtk_widget_destroy(window_);
  }
}

void GtkAppWindow::open() {
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy_signal), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  // Ahead of the page's press handler: a press on the band resizes, whether or not the window
  // is active, and never reaches the page.
  if (config_.resizable && !config_.decorations) {
    // Created before the view's press handlers are connected below, because handlers run in the
    // order they were connected. The least size is rounded in the same way as the default size.
    resize_band_ = std::make_unique<ResizeBand>(GTK_WINDOW(window_), GTK_WIDGET(view_),
                                                static_cast<int>(std::lround(config_.min_width)),
                                                static_cast<int>(std::lround(config_.min_height)));
  }
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(view_, "button-release-event", G_CALLBACK(on_button_release), this);
  g_signal_connect(window_, "size-allocate", G_CALLBACK(on_size_allocate), this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(on_scale_factor), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(content_.get(), "script-message-with-reply-received::tavelo",
                   G_CALLBACK(on_script_message), this);

  gtk_widget_show(GTK_WIDGET(view_));
  // Realized even when the window is not shown, so a hidden window already has the native window
  // that gdk_window() and native_x11_window() need.
  gtk_widget_realize(window_);
  if (config_.visible) {
    gtk_widget_show(window_);
    if (config_.focus) (void)set_focus();
  }
  // config_.url is appended to the asset origin exactly as it stands.
  std::string uri = std::string(asset_origin) + config_.url;
  webkit_web_view_load_uri(view_, uri.c_str());
}

// Every public method checks this first. Once the window is destroyed, window_ is null and each
// call returns an error that names the label.
Result<void> GtkAppWindow::alive() const {
  if (window_ == nullptr) return std::unexpected(fmt::format("the window {} is closed", label_));
  return {};
}

// Fails both when the window is closed and when it has no native window yet; open() realizes it.
Result<GdkWindow*> GtkAppWindow::gdk_window() {
  if (auto ok = alive(); !ok) return std::unexpected(ok.error());
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (gdk == nullptr)
    return std::unexpected(fmt::format("the window {} has no native window", label_));
  return gdk;
}

void GtkAppWindow::on_destroy_signal(GtkWidget*, gpointer self) {
  static_cast<GtkAppWindow*>(self)->on_destroyed();
}

// Runs from GTK's destroy signal. Handlers on the view and content manager are cut so none can
// reach this object again, and the nulls make the destructor skip its own teardown. app_ is told
// last, when the window is already in its closed state.
void GtkAppWindow::on_destroyed() {
  resize_band_.reset();
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(content_.get(), this);
  window_ = nullptr;
  view_ = nullptr;
  app_.window_destroyed(this);
}

// Keeps the latest flags for is_fullscreen and is_minimized; returning FALSE lets the event go on.
gboolean GtkAppWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  static_cast<GtkAppWindow*>(self)->state_ = event->new_window_state;
  return FALSE;
}

void GtkAppWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // Trust is judged at commit from the URI now shown. page_generation_ grows on every commit,
  // including a reload of the same URI.
  if (event == WEBKIT_LOAD_COMMITTED) {
    auto* w = static_cast<GtkAppWindow*>(self);
    const char* uri = webkit_web_view_get_uri(w->view_);
    w->committed_trusted_ = uri != nullptr && is_asset_origin(uri);
    ++w->page_generation_;
    w->app_.page_changed(w);
  }
}

bool GtkAppWindow::page_trusted() const {
  // Judged by the document that is shown: a navigation that has not committed yet does not
  // change who is calling.
  return view_ != nullptr && committed_trusted_;
}

Result<bool> GtkAppWindow::is_visible() {
  if (auto ok = alive(); !ok) return std::unexpected(ok.error());
  return static_cast<bool>(gtk_widget_get_visible(window_));
}

Result<void> GtkAppWindow::show() {
  if (auto ok = alive(); !ok) return std::unexpected(ok.error());
  gtk_widget_show(window_);
  return {};
}

Result<void> GtkAppWindow::hide() {
  if (auto ok = alive(); !ok) return std::unexpected(ok.error());
  gtk_widget_hide(window_);
  return {};
}

Result<void> GtkAppWindow::set_focus() {
  auto gdk = gdk_window();
  if (!gdk) return std::unexpected(gdk.error());
  // On X11 the present request carries the server's current time, because window managers may
  // refuse focus requests that lack a real timestamp. Other backends pass GDK_CURRENT_TIME.
  guint32 time = GDK_IS_X11_WINDOW(*gdk) ? gdk_x11_get_server_time(*gdk) : GDK_CURRENT_TIME;
  gtk_window_present_with_time(GTK_WINDOW(window_), time);
  // Keyboard focus goes to the page, not only to the toplevel.
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  return {};
}

Result<void> GtkAppWindow::set_background_color(Rgba color) {
  if (auto ok = alive(); !ok) return std::unexpected(ok.error());
  // One provider per window is added once and reloaded on each call, so a new color replaces the
  // previous one instead of stacking.
  if (!background_css_) {
    background_css_ = GRef<GtkCssProvider>::adopt(gtk_css_provider_new());
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_),
                                   GTK_STYLE_PROVIDER(background_css_.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  // Alpha arrives as 0 to 255 and CSS wants 0 to 1, so 128 becomes 0.5020.
  std::string css = fmt::format("window {{ background-color: rgba({}, {}, {}, {:.4f}); }}",
                                color.red, color.green, color.blue, color.alpha / 255.0);
  GError* error = nullptr;
  if (!gtk_css_provider_load_from_data(background_css_.get(), css.c_str(), -1, &error)) {
    GErrorPtr owned(error);
    return std::unexpected(error_text(error));
  }
  // Repaints now so the new background shows without waiting for some other redraw.
  gtk_widget_queue_draw(window_);
  return {};
}

Result<unsigned long> GtkAppWindow::native_x11_window() {
  auto gdk = gdk_window();
  if (!gdk) return std::unexpected(gdk.error());
  // Other backends have no XID, and the error says how to force the X11 backend.
  if (!GDK_IS_X11_WINDOW(*gdk)) {
    return std::unexpected(
        std::string("the window is not an X11 window (run with GDK_BACKEND=x11)"));
  }
  return static_cast<unsigned long>(gdk_x11_window_get_xid(*gdk));
}

Result<void> GtkAppWindow::close() {
  if (auto ok = alive(); !ok) return std::unexpected(ok.error());
  // Behaves like the close button, so a delete-event handler may stop it. Any destruction that
  // follows goes through on_destroyed.
  gtk_window_close(GTK_WINDOW(window_));
  return {};
}

Result<void> GtkAppWindow::maximize() {
  if (auto ok = alive(); !ok) return std::unexpected(ok.error());
  // Both flags are required here, though toggle_maximize unmaximizes without this check.
  if (!config_.maximizable || !config_.resizable) {
    return std::unexpected(fmt::format("the window {} cannot be maximized", label_));
  }
  gtk_window_maximize(GTK_WINDOW(window_));
  return {};
}

Result<void> GtkAppWindow::minimize() {
  if (auto ok = alive(); !ok) return std::unexpected(ok.error());
  if (!config_.minimizable)
    return std::unexpected(fmt::format("the window {} cannot be minimized", label_));
  gtk_window_iconify(GTK_WINDOW(window_));
  return {};
}

Result<void> GtkAppWindow::toggle_maximize() {
  // A closed window ends here with the error from is_maximized.
  auto maximized = is_maximized();
  if (!maximized) return std::unexpected(maximized.error());
  if (*maximized) {
    gtk_window_unmaximize(GTK_WINDOW(window_));
    return {};
  }
  return maximize();
}

Result<std::string> GtkAppWindow::title() {
  if (auto ok = alive(); !ok) return std::unexpected(ok.error());
  const char* t = gtk_window_get_title(GTK_WINDOW(window_));
  return std::string(t != nullptr ? t : "");
}

Result<bool> GtkAppWindow::is_always_on_top() {
  if (auto ok = alive(); !ok) return std::unexpected(ok.error());
  // Reports the last request made through the config or set_always_on_top, even if the window
  // manager did not honour it.
  return keep_above_;
}
Result<void> GtkAppWindow::set_always_on_top(bool above) {
  if (auto ok = alive(); !ok) return std::unexpected(ok.error());
  gtk_window_set_keep_above(GTK_WINDOW(window_), above ? TRUE : FALSE);
  keep_above_ = above;
  return {};
}
Result<bool> GtkAppWindow::is_closable() {
  if (auto ok = alive(); !ok) return std::unexpected(ok.error());
  return static_cast<bool>(gtk_window_get_deletable(GTK_WINDOW(window_)));
}
Result<bool> GtkAppWindow::is_decorated() {
  if (auto ok = alive(); !ok) return std::unexpected(ok.error());
  return static_cast<bool>(gtk_window_get_decorated(GTK_WINDOW(window_)));
}
Result<bool> GtkAppWindow::is_enabled() {
  if (auto ok = alive(); !ok) return std::unexpected(ok.error());
  return static_cast<bool>(gtk_widget_get_sensitive(window_));
}
Result<bool> GtkAppWindow::is_focused() {
  if (auto ok = alive(); !ok) return std::unexpected(ok.error());
  return static_cast<bool>(gtk_window_has_toplevel_focus(GTK_WINDOW(window_)));
}
Result<bool> GtkAppWindow::is_fullscreen() {
  if (auto ok = alive(); !ok) return std::unexpected(ok.error());
  // Read from the cached flags, so it reflects the state as of the last window-state-event.
  return (state_ & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}
Result<bool> GtkAppWindow::is_maximizable() {
  if (auto ok = alive(); !ok) return std::unexpected(ok.error());
  // Resizability is read from the window, while maximizability comes from the config.
  return config_.maximizable && static_cast<bool>(gtk_window_get_resizable(GTK_WINDOW(window_)));
}
Result<bool> GtkAppWindow::is_maximized() {
  if (auto ok = alive(); !ok) return std::unexpected(ok.error());
  return static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(window_)));
}
Result<bool> GtkAppWindow::is_minimizable() {
  if (auto ok = alive(); !ok) return std::unexpected(ok.error());
  // Comes from the config alone; the window itself is not asked.
  return config_.minimizable;
}
Result<bool> GtkAppWindow::is_minimized() {
  if (auto ok = alive(); !ok) return std::unexpected(ok.error());
  return (state_ & GDK_WINDOW_STATE_ICONIFIED) != 0;
}
Result<bool> GtkAppWindow::is_resizable() {
  if (auto ok = alive(); !ok) return std::unexpected(ok.error());
  return static_cast<bool>(gtk_window_get_resizable(GTK_WINDOW(window_)));
}

}  // namespace tavelo::shell
