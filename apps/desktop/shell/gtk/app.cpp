// The application: its run loop, the windows it makes and the calls the program makes on it.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <algorithm>
#include <memory>

#include "diag/console.hpp"
#include "shell/event.hpp"
#include "shell/gtk/app_impl.hpp"
#include "shell/gtk/event_delivery.hpp"
#include "shell/gtk/main_context_queue.hpp"

namespace tavelo::shell {

std::string_view shell_version() { return TAVELO_SHELL_VERSION; }

// ---------------------------------------------------------------------------------------------
// App

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  impl_->self = this;
  impl_->events = std::make_unique<EventQueue>(
      [](std::function<void()> work) { post_to_main_context(std::move(work)); },
      [impl = impl_.get()](const Event& event, EventQueue::Done done) {
        impl->deliver_event(event, std::nullopt, std::move(done));
      });
}

App::~App() {
  // What the page has not finished is not handed on any more: the queue goes with the shell.
  for (const auto& call : impl_->page_calls) {
    if (call->event) call->event->done = nullptr;
  }
  impl_->page_calls.clear();
  impl_->windows.clear();
  impl_->resources = ResourceTable();
}

namespace {

// URL schemes compare without regard to case.
bool is_deep_link(std::string_view arg, const std::vector<std::string>& schemes) {
  return std::any_of(schemes.begin(), schemes.end(), [&](const std::string& scheme) {
    return arg.size() > scheme.size() + 1 && arg[scheme.size()] == ':' &&
           g_ascii_strncasecmp(arg.data(), scheme.c_str(), scheme.size()) == 0;
  });
}

}  // namespace

Result<int> App::run() {
  Impl& app = *impl_;
  if (!app.on_main_thread())
    return std::unexpected(std::string("the shell must run on the main thread"));
  for (int f : app.facilities) {
    switch (static_cast<Builder::Facility>(f)) {
      case Builder::Facility::Opener:
        app.opener_enabled = true;
        break;
      case Builder::Facility::GlobalShortcuts: {
        app.shortcuts_enabled = true;
        auto shortcuts = GlobalShortcuts::open();
        if (shortcuts) {
          app.shortcuts = std::move(*shortcuts);
        } else {
          app.shortcuts_error = shortcuts.error();
        }
        break;
      }
      case Builder::Facility::DeepLinks: {
        app.deep_links_enabled = true;
        const auto& argv = app.options.argv;
        for (std::size_t i = 1; i < argv.size(); ++i) {
          if (is_deep_link(argv[i], app.context.config.deep_link_schemes.desktop)) {
            app.start_links.push_back(argv[i]);
          }
        }
        break;
      }
      case Builder::Facility::SingleInstance: {
        std::string path;
        if (const char* override_path = g_getenv("TAVELO_INSTANCE_SOCKET");
            override_path != nullptr && *override_path != '\0') {
          path = override_path;
        } else {
          auto own = SingleInstance::socket_path_for(app.context.config.identifier);
          if (!own) return std::unexpected(own.error());
          path = std::move(*own);
        }
        auto acquired = SingleInstance::acquire(
            path, app.options.argv, app.options.cwd,
            [this](std::vector<std::string> argv, std::string cwd) {
              if (impl_->second_instance)
                impl_->second_instance(*this, std::move(argv), std::move(cwd));
            });
        if (!acquired) return std::unexpected(acquired.error());
        if (acquired->first == SingleInstance::Role::Secondary) return 0;
        app.instance = std::move(acquired->second);
        break;
      }
    }
  }

  // Only the running instance binds: the desktop may ask the user about the combinations, and a
  // second launch hands over before this point.
  if (app.shortcuts_enabled) app.bind_desktop_shortcuts();
  // WebKit's automation has no notion of users: any local user who reaches its driver gets the
  // web view, so the one who started it this way is told.
  if (app.options.automation) {
    diag::err(
        "[tavelo] WARNING: --automation is on: any user of this computer can drive the web view "
        "through WebDriver for as long as the program runs");
  }

  post_to_main_context([this] {
    impl_->create_windows();
    impl_->run_setup();
    impl_->deliver_start_links();
  });
  // A request to end (a session's logout, kill, Ctrl+C in the terminal) ends the loop as closing
  // the window does, so the same exit work runs. GLib turns the signal into a main-loop source.
  auto end_loop = +[](gpointer data) -> gboolean {
    static_cast<App*>(data)->quit();
    return G_SOURCE_CONTINUE;
  };
  const guint term_source = g_unix_signal_add(SIGTERM, end_loop, this);
  const guint int_source = g_unix_signal_add(SIGINT, end_loop, this);
  app.running = true;
  if (!app.quit_requested) gtk_main();
  app.running = false;
  if (app.exit_step) app.exit_step();
  // Removed last, so that a launch made while the exit work runs still finds this instance
  // rather than starting a second one beside it.
  app.instance.reset();
  g_source_remove(term_source);
  g_source_remove(int_source);
  return 0;
}

void App::quit() {
  impl_->quit_requested = true;
  if (impl_->running) gtk_main_quit();
}

std::shared_ptr<Window> App::find_window(std::string_view label) { return impl_->find(label); }

std::shared_ptr<AppWindow> App::find_app_window(std::string_view label) {
  return impl_->find(label);
}

const config::AppContext& App::context() const { return impl_->context; }

// ---------------------------------------------------------------------------------------------
// Impl

std::shared_ptr<GtkAppWindow> App::Impl::find(std::string_view label) {
  for (const auto& w : windows) {
    if (w->label() == label && !w->closed()) return w;
  }
  return nullptr;
}

void App::Impl::create_windows() {
  for (const auto& config : context.config.windows) {
    if (!config.create) continue;
    auto window =
        std::make_shared<GtkAppWindow>(*this, config, web_context.get(), options.automation);
    windows.push_back(window);
    window->open();
  }
}

void App::Impl::run_setup() {
  if (setup) setup(*self);
}

void App::Impl::deliver_start_links() {
  if (!deep_links_enabled || start_links.empty()) return;
  auto event = make_event("deep-link://new-url", Json(start_links));
  if (event) deliver_event(*event, std::nullopt);
}

}  // namespace tavelo::shell
