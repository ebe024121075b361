#include "shell/gtk/window.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <fmt/format.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "shell/gtk/app_impl.hpp"
#include "shell/rounded_shape.hpp"
#include "shell/routing.hpp"

namespace tavelo::shell {

namespace {
constexpr std::string_view kCallKeyPlaceholder = "__TAVELO_CALL_KEY__";
// Where the shell's page-side scripts are installed (WebKit's URL patterns).
const gchar* const kScriptOrigins[] = {"tavelo-app://localhost/*", nullptr};
// The overlay's corner radius, in logical pixels.
constexpr int kCornerRadius = 10;
}  // namespace

void post_to_main_context(std::function<void()> work);  // app.cpp

namespace {

// The reply of one script message. The page's promise settles when the answer is returned; the
// answer may come from any thread, the reply is used and released on the main thread only. The
// answer (a plain string) is made in the script context that WebKit gave the message: a context of
// the shell's own would start a second script engine in this process for nothing.
class ReplyState {
 public:
  ReplyState(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~ReplyState() {
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    if (g_main_context_is_owner(g_main_context_default())) {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    } else {
      post_to_main_context([reply, context] {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
      });
    }
  }
  ReplyState(const ReplyState&) = delete;
  ReplyState& operator=(const ReplyState&) = delete;

  static void send(const std::shared_ptr<ReplyState>& self, Answer answer) {
    if (self->answered_.exchange(true)) return;  // exactly one answer reaches the page
    std::string envelope;
    if (answer) {
      envelope =
          "{\"ok\":true,\"value\":" + (answer->empty() ? std::string("null") : *answer) + "}";
    } else {
      Json e = {{"ok", false}, {"error", answer.error()}};
      envelope = e.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    post_to_main_context([self, envelope = std::move(envelope)] {
      auto value = GRef<JSCValue>::adopt(jsc_value_new_string(self->context_, envelope.c_str()));
      webkit_script_message_reply_return_value(self->reply_, value.get());
    });
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> answered_{false};
};

GdkRGBA to_gdk(Rgba c) {
  return GdkRGBA{c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0};
}

// Whether WebKit draws the page straight into the window, as it does when the variable is set to
// anything but "0" (the shell sets it where there is no GPU).
bool painting_without_compositing() {
  const char* value = g_getenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  return value != nullptr && std::string_view(value) != "0";
}

}  // namespace

GtkAppWindow::GtkAppWindow(App::Impl& app, const config::WindowConfig& config,
                           WebKitWebContext* context, bool automation)
    : app_(app), config_(config), label_(config.label) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, config_.title.c_str());
  gtk_window_set_default_size(win, static_cast<int>(std::lround(config_.width)),
                              static_cast<int>(std::lround(config_.height)));
  gtk_window_set_resizable(win, config_.resizable);
  gtk_window_set_decorated(win, config_.decorations);
  gtk_window_set_deletable(win, config_.closable);
  gtk_window_set_keep_above(win, config_.always_on_top);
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
  if (icon.width > 0 && icon.rgba.size() == std::size_t{icon.width} * icon.height * 4) {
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
    webkit_user_content_manager_add_script(content_.get(), user_script);
    webkit_user_script_unref(user_script);
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(), "tavelo",
                                                                         nullptr);

  view_ = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content_.get(), "settings",
      settings, "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
}

GtkAppWindow::~GtkAppWindow() {
  if (window_ != nullptr) {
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
  gtk_widget_realize(window_);
  if (config_.visible) {
    gtk_widget_show(window_);
    if (config_.focus) (void)set_focus();
  }
  std::string uri = std::string(asset_origin) + config_.url;
  webkit_web_view_load_uri(view_, uri.c_str());
}

Result<void> GtkAppWindow::alive() const {
  if (window_ == nullptr) return std::unexpected(fmt::format("the window {} is closed", label_));
  return {};
}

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

void GtkAppWindow::on_destroyed() {
  resize_band_.reset();
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(content_.get(), this);
  window_ = nullptr;
  view_ = nullptr;
  app_.window_destroyed(this);
}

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

gboolean GtkAppWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  static_cast<GtkAppWindow*>(self)->state_ = event->new_window_state;
  return FALSE;
}

void GtkAppWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  if (event == WEBKIT_LOAD_COMMITTED) {
    auto* w = static_cast<GtkAppWindow*>(self);
    const char* uri = webkit_web_view_get_uri(w->view_);
    w->committed_trusted_ = uri != nullptr && is_asset_origin(uri);
    ++w->page_generation_;
    w->app_.page_changed(w);
  }
}

gboolean GtkAppWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer self) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  // The program has one window: a page's window.open, or a link that asks for a new window and
  // that the page-side opener did not take, opens nothing.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri != nullptr && is_asset_origin(uri)) return FALSE;
  // Anything else would replace the page (and the meeting in it) with another document: a
  // script's navigation, a link or a file dropped onto the window. Web addresses go to the
  // desktop's browser instead; other schemes go nowhere.
  webkit_policy_decision_ignore(decision);
  auto* w = static_cast<GtkAppWindow*>(self);
  if (uri != nullptr && w->app_.opener_enabled &&
      (g_str_has_prefix(uri, "http://") || g_str_has_prefix(uri, "https://"))) {
    open_in_browser(uri);
  }
  return TRUE;
}

gboolean GtkAppWindow::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                         WebKitScriptMessageReply* reply, gpointer self) {
  auto* w = static_cast<GtkAppWindow*>(self);
  std::string text;
  if (jsc_value_is_string(value)) {
    GCharPtr s(jsc_value_to_string(value));
    if (s) text = s.get();
  }
  auto state = std::make_shared<ReplyState>(reply, jsc_value_get_context(value));
  Responder respond = [state](Answer answer) { ReplyState::send(state, std::move(answer)); };
  w->app_.handle_message(w->shared_from_this(), text, std::move(respond));
  return TRUE;
}

bool GtkAppWindow::page_trusted() const {
  // Judged by the document that is shown: a navigation that has not committed yet does not
  // change who is calling.
  return view_ != nullptr && committed_trusted_;
}

void GtkAppWindow::deliver(std::int64_t callback, std::string_view message_json,
                           std::function<void()> done) {
  if (view_ == nullptr) {
    if (done) done();
    return;
  }
  // One function for every message, which the page compiles once; the message is its argument.
  // A script of its own for each message was compiled and kept by the web process, which grew
  // with every event: by 15 MiB over a meeting of 2400 transcript lines.
  static constexpr std::string_view body =
      "window.__TAVELO_IPC__ && window.__TAVELO_IPC__.deliver(callback, JSON.parse(message));";
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert_value(&arguments, "callback", g_variant_new_int64(callback));
  // The message is UTF-8 JSON text, as EventWriter and the facilities write it.
  g_variant_dict_insert_value(
      &arguments, "message",
      g_variant_new_take_string(g_strndup(message_json.data(), message_json.size())));
  using Done = std::function<void()>;
  GAsyncReadyCallback finished = nullptr;
  gpointer data = nullptr;
  if (done) {
    // WebKit completes every call, with an error when the page's handler threw, the page was
    // replaced or the view went; the result is not needed, only that the call is over.
    finished = +[](GObject* view, GAsyncResult* result, gpointer data) {
      std::unique_ptr<Done> done(static_cast<Done*>(data));
      GError* error = nullptr;
      auto value = GRef<JSCValue>::adopt(webkit_web_view_call_async_javascript_function_finish(
          WEBKIT_WEB_VIEW(view), result, &error));
      GErrorPtr failed(error);
      (*done)();
    };
    data = std::make_unique<Done>(std::move(done)).release();
  }
  webkit_web_view_call_async_javascript_function(
      view_, body.data(), static_cast<gssize>(body.size()), g_variant_dict_end(&arguments), nullptr,
      nullptr, nullptr, finished, data);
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
  guint32 time = GDK_IS_X11_WINDOW(*gdk) ? gdk_x11_get_server_time(*gdk) : GDK_CURRENT_TIME;
  gtk_window_present_with_time(GTK_WINDOW(window_), time);
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  return {};
}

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
  return PhysicalSize{static_cast<std::uint32_t>(std::max(0, frame.width * scale)),
                      static_cast<std::uint32_t>(std::max(0, frame.height * scale))};
}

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

Result<double> GtkAppWindow::scale_factor() {
  if (auto ok = alive(); !ok) return std::unexpected(ok.error());
  return static_cast<double>(gtk_widget_get_scale_factor(window_));
}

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
  return set_position(PhysicalPosition{static_cast<std::int32_t>(std::lround(position.x * scale)),
                                       static_cast<std::int32_t>(std::lround(position.y * scale))});
}

Result<void> GtkAppWindow::set_logical_size(LogicalSize size) {
  if (auto ok = alive(); !ok) return std::unexpected(ok.error());
  if (!(size.width >= 1) || !(size.height >= 1) || size.width > 32767 || size.height > 32767) {
    return std::unexpected(
        fmt::format("the size {} by {} is not a window size", size.width, size.height));
  }
  const int width = static_cast<int>(std::lround(size.width));
  const int height = static_cast<int>(std::lround(size.height));
  if (resize_band_) resize_band_->size_requested(width, height);
  gtk_window_resize(GTK_WINDOW(window_), width, height);
  return {};
}

Result<void> GtkAppWindow::set_background_color(Rgba color) {
  if (auto ok = alive(); !ok) return std::unexpected(ok.error());
  if (!background_css_) {
    background_css_ = GRef<GtkCssProvider>::adopt(gtk_css_provider_new());
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_),
                                   GTK_STYLE_PROVIDER(background_css_.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  std::string css = fmt::format("window {{ background-color: rgba({}, {}, {}, {:.4f}); }}",
                                color.red, color.green, color.blue, color.alpha / 255.0);
  GError* error = nullptr;
  if (!gtk_css_provider_load_from_data(background_css_.get(), css.c_str(), -1, &error)) {
    GErrorPtr owned(error);
    return std::unexpected(error_text(error));
  }
  gtk_widget_queue_draw(window_);
  return {};
}

Result<void> GtkAppWindow::set_page_background_color(Rgba color) {
  if (auto ok = alive(); !ok) return std::unexpected(ok.error());
  GdkRGBA rgba = to_gdk(color);
  // Without compositing, WebKit paints each change of the page over what its picture of the
  // page held there, and where the page lets the window show through, the old picture stays
  // faintly under the new one: scrolled and changed text left shadows. There the page gets an
  // opaque background, the colour over black, which is also what an X server shows for a
  // see-through window when no compositing manager runs.
  if (painting_without_compositing() && rgba.alpha < 1.0) {
    rgba.red *= rgba.alpha;
    rgba.green *= rgba.alpha;
    rgba.blue *= rgba.alpha;
    rgba.alpha = 1.0;
  }
  webkit_web_view_set_background_color(view_, &rgba);
  return {};
}

Result<unsigned long> GtkAppWindow::native_x11_window() {
  auto gdk = gdk_window();
  if (!gdk) return std::unexpected(gdk.error());
  if (!GDK_IS_X11_WINDOW(*gdk)) {
    return std::unexpected(
        std::string("the window is not an X11 window (run with GDK_BACKEND=x11)"));
  }
  return static_cast<unsigned long>(gdk_x11_window_get_xid(*gdk));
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

Result<void> GtkAppWindow::close() {
  if (auto ok = alive(); !ok) return std::unexpected(ok.error());
  gtk_window_close(GTK_WINDOW(window_));
  return {};
}

Result<void> GtkAppWindow::maximize() {
  if (auto ok = alive(); !ok) return std::unexpected(ok.error());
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
  return (state_ & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}
Result<bool> GtkAppWindow::is_maximizable() {
  if (auto ok = alive(); !ok) return std::unexpected(ok.error());
  return config_.maximizable && static_cast<bool>(gtk_window_get_resizable(GTK_WINDOW(window_)));
}
Result<bool> GtkAppWindow::is_maximized() {
  if (auto ok = alive(); !ok) return std::unexpected(ok.error());
  return static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(window_)));
}
Result<bool> GtkAppWindow::is_minimizable() {
  if (auto ok = alive(); !ok) return std::unexpected(ok.error());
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

Result<PhysicalPosition> GtkAppWindow::page_position() {
  if (auto ok = alive(); !ok) return std::unexpected(ok.error());
  GtkAllocation a{};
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
