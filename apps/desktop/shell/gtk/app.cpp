#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "diag/console.hpp"
#include "shell/event.hpp"
#include "shell/gtk/app_impl.hpp"
#include "shell/gtk/sandbox_probe.hpp"
#include "shell/gtk/scheme.hpp"
#include "shell/routing.hpp"

namespace tavelo::shell {

std::string make_call_key() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no randomness: the shell cannot tell its page from others
    }
    got += static_cast<std::size_t>(n);
  }
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}


std::string_view shell_version() { return TAVELO_SHELL_VERSION; }

namespace {

// Whether the kernel offers a GPU's render node (/dev/dri/renderD128 and on).
bool gpu_render_node_present() {
  GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
  if (dir == nullptr) return false;
  bool found = false;
  while (const gchar* name = g_dir_read_name(dir)) {
    if (g_str_has_prefix(name, "renderD")) {
      found = true;
      break;
    }
  }
  g_dir_close(dir);
  return found;
}

}  // namespace

// Queues work on the default GLib main context (the GTK loop); safe from any thread.
void post_to_main_context(std::function<void()> work) {
  // Owned by the idle source from here on; its destroy notify frees it.
  auto* boxed = std::make_unique<std::function<void()>>(std::move(work)).release();
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(data)); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

void FacilityCall::ok(const Json& value) const {
  respond(Answer(value.dump(-1, ' ', false, Json::error_handler_t::replace)));
}

void FacilityCall::fail(std::string message) const { respond(std::unexpected(std::move(message))); }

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
  // Without a GPU, Mesa's software rasteriser stands in for one, and WebKit's GPU painting then
  // has it compile each of its shaders (with LLVM) the first time it draws with it: the page
  // stops for about half a second now and then in its first minute. The page is small, and
  // WebKit paints it on the processor without such stops. Its compositing of layers would still
  // go through that rasteriser, whose buffers and shader cache cost the web process about a
  // third of its memory at rest and grow with a long meeting; the page is drawn straight into
  // the window instead. A value the user set stays.
  if (!gpu_render_node_present()) {
    g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
    g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
  }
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
    g_signal_connect(web, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                       static_cast<App::Impl*>(self)->on_automation_started(session);
                     }),
                     impl.get());
  }
  auto app = std::unique_ptr<App>(new App(std::move(impl)));
  return app;
}

namespace {

// One event's share of the bound on events in flight, held by the page calls made for it: the
// last one to let go says the event is over.
struct EventDone {
  explicit EventDone(EventQueue::Done on_over) : done(std::move(on_over)) {}
  EventDone(const EventDone&) = delete;
  EventDone& operator=(const EventDone&) = delete;
  ~EventDone() {
    if (done) done();
  }
  EventQueue::Done done;
};

}  // namespace

struct App::Impl::PageCall {
  const GtkAppWindow* window;
  std::uint64_t generation;
  std::shared_ptr<EventDone> event;  // dropped when the call is over
};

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
  if (!app.on_main_thread()) return std::unexpected(std::string("the shell must run on the main thread"));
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
              if (impl_->second_instance) impl_->second_instance(*this, std::move(argv), std::move(cwd));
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

void App::post_to_main(std::function<void()> work) { post_to_main_context(std::move(work)); }

Result<void> App::emit(Event event) {
  // The message was checked and written when the event was made; it goes to the page as it is.
  impl_->events->push(std::move(event));
  return {};
}

bool App::has_room_for_events() const { return impl_->events->has_room(); }

void App::when_room_for_events(std::function<void()> ready) {
  impl_->events->when_room(std::move(ready));
}

std::shared_ptr<Window> App::find_window(std::string_view label) { return impl_->find(label); }

std::shared_ptr<AppWindow> App::find_app_window(std::string_view label) { return impl_->find(label); }

void App::listen(std::string event, std::function<void(const std::string&)> handler) {
  impl_->native_listeners.push_back(NativeListener{std::move(event), std::move(handler)});
}

Result<void> App::register_shortcut(std::string_view code, std::function<void(KeyState)> handler) {
  BoundShortcuts* desktop = impl_->bound_shortcuts.get();
  if (desktop != nullptr && desktop->holds(code) && desktop->bound(code)) {
    return desktop->attach(code, std::move(handler));
  }
  // What the desktop did not bind (some backends bind nothing at all) is grabbed on X, so the
  // combination still works wherever X windows get the keys; it fails only if that fails too.
  if (impl_->shortcuts == nullptr) {
    return std::unexpected(impl_->shortcuts_error.empty()
                               ? std::string("the global-shortcut facility is not registered")
                               : impl_->shortcuts_error);
  }
  auto grabbed = impl_->shortcuts->register_shortcut(code, std::move(handler));
  if (!grabbed && desktop != nullptr && desktop->holds(code)) {
    return std::unexpected(fmt::format(
        "the desktop did not bind the combination, nor could it be grabbed: {}", grabbed.error()));
  }
  return grabbed;
}

GlobalShortcuts* App::global_shortcuts() { return impl_->shortcuts.get(); }
const config::AppContext& App::context() const { return impl_->context; }

// ---------------------------------------------------------------------------------------------
// Impl

std::shared_ptr<GtkAppWindow> App::Impl::find(std::string_view label) {
  for (const auto& w : windows) {
    if (w->label() == label && !w->closed()) return w;
  }
  return nullptr;
}

void App::Impl::bind_desktop_shortcuts() {
  if (bound_shortcuts == nullptr) return;
  if (auto bound = bound_shortcuts->bind(); !bound) {
    diag::errf(
        "[tavelo] Global shortcuts through the desktop portal failed: {}; using X key grabs "
        "instead",
        bound.error());
    bound_shortcuts.reset();
    return;
  }
  diag::out("[tavelo] Global shortcuts bound through the desktop portal");
}

void App::Impl::create_windows() {
  for (const auto& config : context.config.windows) {
    if (!config.create) continue;
    auto window = std::make_shared<GtkAppWindow>(*this, config, web_context.get(), options.automation);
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

void App::Impl::release_page_calls(const GtkAppWindow* window, bool keep_current_page) {
  // Taken out first: an event that is over may hand the next one to the page at once, which
  // adds calls to the list.
  std::vector<std::shared_ptr<PageCall>> released;
  std::erase_if(page_calls, [&](const std::shared_ptr<PageCall>& call) {
    if (call->window != window) return false;
    if (keep_current_page && call->generation == window->page_generation()) return false;
    released.push_back(call);
    return true;
  });
  for (const auto& call : released) call->event.reset();
}

void App::Impl::window_destroyed(GtkAppWindow* window) {
  release_page_calls(window, false);
  std::erase_if(page_listeners, [&](const PageListener& l) {
    auto w = l.window.lock();
    return !w || w.get() == window;
  });
  bool any_open = std::any_of(windows.begin(), windows.end(),
                              [](const auto& w) { return !w->closed(); });
  if (!any_open && running) gtk_main_quit();
}

void App::Impl::page_changed(GtkAppWindow* window) {
  release_page_calls(window, true);
  // The listeners of the document that was replaced are gone with it.
  std::erase_if(page_listeners, [&](const PageListener& l) {
    auto w = l.window.lock();
    return !w || (w.get() == window && l.generation != window->page_generation());
  });
}

void App::Impl::deliver_event(const Event& event, const std::optional<std::string>& target_label,
                              EventQueue::Done done) {
  const std::string& message = event.message();
  std::erase_if(page_calls, [](const std::shared_ptr<PageCall>& call) { return !call->event; });
  auto event_done = std::make_shared<EventDone>(std::move(done));
  // Copied first: a handler may add or remove listeners.
  auto listeners = page_listeners;
  for (const auto& l : listeners) {
    if (l.event != event.name()) continue;
    auto w = l.window.lock();
    if (!w || w->closed() || w->page_generation() != l.generation) continue;
    if (target_label && w->label() != *target_label) continue;
    auto call = std::make_shared<PageCall>(w.get(), w->page_generation(), event_done);
    page_calls.push_back(call);
    w->deliver(l.callback, message, [weak = std::weak_ptr<PageCall>(call)] {
      if (auto over = weak.lock()) over->event.reset();
    });
  }
  if (target_label) return;
  auto natives = native_listeners;
  for (const auto& n : natives) {
    if (n.event == event.name()) n.handler(std::string(event.payload()));
  }
}

void App::Impl::handle_message(const std::shared_ptr<GtkAppWindow>& window,
                               const std::string& message, Responder respond) {
  Json parsed = Json::parse(message, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("cmd") ||
      !parsed["cmd"].is_string()) {
    respond(std::unexpected(std::string("the page sent a call that is not a command")));
    return;
  }
  auto key = parsed.find("key");
  if (key == parsed.end() || !key->is_string() || key->get<std::string>() != call_key) {
    respond(std::unexpected(std::string("the call did not come from the page's own interface")));
    return;
  }
  std::string name = parsed["cmd"].get<std::string>();
  std::string args_text;
  if (auto it = parsed.find("args"); it != parsed.end() && it->is_string()) {
    args_text = it->get<std::string>();
  }

  switch (route_call(context.grant, window->label(), window->page_trusted(), name)) {
    case Route::Denied:
      respond(std::unexpected(not_allowed_message(name)));
      return;
    case Route::Facility: {
      auto it = facility_table.find(name);
      if (it == facility_table.end()) {
        respond(std::unexpected(not_found_message(name)));
        return;
      }
      Json args = args_text.empty() ? Json::object() : Json::parse(args_text, nullptr, false);
      if (args.is_discarded() || !(args.is_object() || args.is_null())) {
        respond(std::unexpected(fmt::format("the arguments of {} are not a JSON object", name)));
        return;
      }
      if (args.is_null()) args = Json::object();
      FacilityCall call{*this, window, name, std::move(args), std::move(respond)};
      it->second(call);
      return;
    }
    case Route::System: {
      if (!command_handler) {
        respond(std::unexpected(not_found_message(name)));
        return;
      }
      Responder mine = respond;
      bool handled = command_handler(Call{name, args_text, window, std::move(respond)});
      if (!handled) mine(std::unexpected(not_found_message(name)));
      return;
    }
  }
}

void App::Impl::on_automation_started(WebKitAutomationSession* session) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, context.package.name.c_str());
  const auto& v = context.package.version;
  webkit_application_info_set_version(info, static_cast<guint64>(v.major), static_cast<guint64>(v.minor),
                                      static_cast<guint64>(v.patch));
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
