// The shell's start: the environment WebKit reads, GTK, and the web context of the pages.
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "shell/gtk/app_impl.hpp"
#include "shell/gtk/cpu_painting.hpp"
#include "shell/gtk/sandbox_probe.hpp"
#include "shell/gtk/scheme.hpp"

namespace tavelo::shell {

// ---------------------------------------------------------------------------------------------
// Builder

Builder::Builder(Options options) : options_(std::move(options)) {}

Builder& Builder::register_opener() {
  facilities_.push_back(Facility::Opener);
  return *this;
}
Builder& Builder::register_global_shortcuts(std::unique_ptr<BoundShortcuts> desktop) {
  facilities_.push_back(Facility::GlobalShortcuts);
  bound_shortcuts_ = std::move(desktop);
  return *this;
}
Builder& Builder::register_deep_links() {
  facilities_.push_back(Facility::DeepLinks);
  return *this;
}
Builder& Builder::register_single_instance(SecondInstanceHandler handler) {
  facilities_.push_back(Facility::SingleInstance);
  second_instance_ = std::move(handler);
  return *this;
}
Builder& Builder::on_command(CommandHandler handler) {
  command_handler_ = std::move(handler);
  return *this;
}
Builder& Builder::setup(std::function<void(App&)> step) {
  setup_ = std::move(step);
  return *this;
}
Builder& Builder::on_exit(std::function<void()> step) {
  exit_step_ = std::move(step);
  return *this;
}

Result<std::unique_ptr<App>> Builder::build(config::AppContext context) {
  // The page must be able to have no inspector: the remote inspector that WebKit opens when
  // these variables are set is kept for the automation that asked for it.
  if (!options_.automation) {
    g_unsetenv("WEBKIT_INSPECTOR_SERVER");
    g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  }
  // X11 is the desktop this shell is written for; on Wayland it runs through XWayland.
  if (g_getenv("GDK_BACKEND") == nullptr) g_setenv("GDK_BACKEND", "x11", FALSE);
  paint_on_cpu_without_gpu();
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return std::unexpected(fmt::format("cannot open the display {}",
                                       display != nullptr ? display : "(DISPLAY is not set)"));
  }
  auto impl = std::make_unique<App::Impl>();
  impl->main_thread = std::this_thread::get_id();
  impl->options = std::move(options_);
  for (auto f : facilities_) impl->facilities.push_back(static_cast<int>(f));
  impl->bound_shortcuts = std::move(bound_shortcuts_);
  impl->second_instance = std::move(second_instance_);
  impl->command_handler = std::move(command_handler_);
  impl->setup = std::move(setup_);
  impl->exit_step = std::move(exit_step_);
  impl->context = std::move(context);
  impl->facility_table = all_facilities();

  // Website data (the page's local storage) is kept under the user's data folder, per program.
  std::string data_dir =
      fmt::format("{}/{}", g_get_user_data_dir(), impl->context.config.identifier);
  std::string cache_dir =
      fmt::format("{}/{}", g_get_user_cache_dir(), impl->context.config.identifier);
  auto data = GRef<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
  // WebKit's web process measures its own memory on its main thread every 30 s by default, and
  // each look holds the page for some 25 ms. What the measurement is for (releasing caches from a
  // third of WebKit's memory limit on; it kills no process unless told to) is far above what this
  // page uses, and a look every five minutes still catches a page that runs away.
  std::unique_ptr<WebKitMemoryPressureSettings, decltype(&webkit_memory_pressure_settings_free)>
      memory_check(webkit_memory_pressure_settings_new(), &webkit_memory_pressure_settings_free);
  webkit_memory_pressure_settings_set_poll_interval(memory_check.get(), 300.0);
  impl->web_context = GRef<WebKitWebContext>::adopt(
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data.get(),
                                      "memory-pressure-settings", memory_check.get(), nullptr)));
  WebKitWebContext* web = impl->web_context.get();
  webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The web process runs in WebKit's bubblewrap sandbox where the system can make one; where
  // it cannot (no bubblewrap, no user namespaces for it, or a path the environment names that
  // it cannot reach), the page runs without it.
  if (web_sandbox_possible()) webkit_web_context_set_sandbox_enabled(web, TRUE);
  register_asset_scheme(web, impl->context.assets);
  if (impl->options.automation) {
    webkit_web_context_set_automation_allowed(web, TRUE);
    g_signal_connect(
        web, "automation-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
          static_cast<App::Impl*>(self)->on_automation_started(session);
        }),
        impl.get());
  }
  auto app = std::unique_ptr<App>(new App(std::move(impl)));
  return app;
}

}  // namespace tavelo::shell
