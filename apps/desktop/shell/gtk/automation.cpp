// A WebDriver session started through WebKit's automation.
#include "shell/gtk/app_impl.hpp"

namespace tavelo::shell {

void App::Impl::on_automation_started(WebKitAutomationSession* session) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, context.package.name.c_str());
  const auto& v = context.package.version;
  webkit_application_info_set_version(info, static_cast<guint64>(v.major),
                                      static_cast<guint64>(v.minor), static_cast<guint64>(v.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The driver's browsing context is the page of the main window; there is no second one.
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                     auto* app = static_cast<App::Impl*>(self);
                     if (app->windows.empty()) app->create_windows();
                     for (const auto& w : app->windows) {
                       if (!w->closed()) return w->web_view();
                     }
                     return nullptr;
                   }),
                   this);
}

}  // namespace tavelo::shell
