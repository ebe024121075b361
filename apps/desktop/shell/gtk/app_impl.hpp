#pragma once
// The inside of the shell's application: the loop, the windows, the event listeners, the
// facility commands and the resources they create. Main thread unless a member says otherwise.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "shell/args.hpp"
#include "shell/event_queue.hpp"
#include "shell/gtk/gobject.hpp"
#include "shell/gtk/window.hpp"
#include "shell/linux/bound_shortcuts.hpp"
#include "shell/linux/global_shortcuts.hpp"
#include "shell/linux/single_instance.hpp"
#include "shell/shell.hpp"

namespace tavelo::shell {

// Something a facility made for the page (an image, a menu, a tray icon), known by its id.
struct Resource {
  virtual ~Resource() = default;
};

class ResourceTable {
 public:
  std::uint32_t add(std::shared_ptr<Resource> resource) {
    std::uint32_t id = next_++;
    items_.emplace(id, std::move(resource));
    return id;
  }
  template <typename T>
  std::shared_ptr<T> get(std::uint32_t id) const {
    auto it = items_.find(id);
    if (it == items_.end()) return nullptr;
    return std::dynamic_pointer_cast<T>(it->second);
  }
  bool close(std::uint32_t id) { return items_.erase(id) > 0; }

 private:
  std::uint32_t next_ = 1;
  std::map<std::uint32_t, std::shared_ptr<Resource>> items_;
};

// One call of a facility command, already allowed by the grant.
struct FacilityCall {
  App::Impl& app;
  std::shared_ptr<GtkAppWindow> window;  // the calling window
  std::string name;                      // full name, "plugin:window|set_size"
  Json args;                             // an object (empty for none)
  Responder respond;

  Args arguments() const { return Args(args, name); }
  void ok(const Json& value) const;
  void fail(std::string message) const;
};

using FacilityHandler = std::function<void(FacilityCall&)>;
using FacilityTable = std::unordered_map<std::string, FacilityHandler>;

// Each facility adds its commands to the table.
void add_app_facility(FacilityTable& table);
void add_event_facility(FacilityTable& table);
void add_image_facility(FacilityTable& table);
void add_menu_facility(FacilityTable& table);
void add_path_facility(FacilityTable& table);
void add_resources_facility(FacilityTable& table);
void add_tray_facility(FacilityTable& table);
void add_webview_facility(FacilityTable& table);
void add_window_facility(FacilityTable& table);
void add_opener_facility(FacilityTable& table);
void add_deep_link_facility(FacilityTable& table);
void add_global_shortcut_facility(FacilityTable& table);
FacilityTable all_facilities();

struct PageListener {
  std::weak_ptr<GtkAppWindow> window;
  std::uint64_t generation = 0;
  std::string event;
  std::uint32_t id = 0;
  std::int64_t callback = 0;
};

struct NativeListener {
  std::string event;
  std::function<void(const std::string&)> handler;
};

struct PageShortcut {
  std::string code;  // W3C code of the key
  std::weak_ptr<GtkAppWindow> window;
  std::uint64_t generation = 0;
  std::int64_t callback = 0;
};

// Opens a web address with the desktop's default browser; a failure is only logged.
void open_in_browser(const std::string& url);

// 128 random bits from the kernel, as hex.
std::string make_call_key();

struct App::Impl {
  App* self = nullptr;
  std::thread::id main_thread;

  // From the builder.
  Options options;
  std::vector<int> facilities;  // Builder::Facility values in registration order
  Builder::SecondInstanceHandler second_instance;
  CommandHandler command_handler;
  std::function<void(App&)> setup;
  std::function<void()> exit_step;
  config::AppContext context;

  GRef<WebKitWebContext> web_context;
  std::vector<std::shared_ptr<GtkAppWindow>> windows;

  bool opener_enabled = false;
  bool deep_links_enabled = false;
  bool shortcuts_enabled = false;
  std::unique_ptr<GlobalShortcuts> shortcuts;
  std::string shortcuts_error;
  // The desktop's own binding of the application's combinations, once it has bound them.
  std::unique_ptr<BoundShortcuts> bound_shortcuts;
  std::unique_ptr<SingleInstance> instance;
  std::vector<std::string> start_links;  // deep links among the start arguments

  // A random key known only to the shell's own page-side script in the top frame: a message
  // without it (posted by a frame of another origin, say) is refused.
  std::string call_key = make_call_key();

  // Events on their way to the main thread, bounded (made with the App).
  std::unique_ptr<EventQueue> events;
  std::vector<PageListener> page_listeners;
  std::uint32_t next_listener_id = 1;
  std::vector<NativeListener> native_listeners;
  std::map<std::string, PageShortcut> page_shortcuts;  // by the shortcut's text
  ResourceTable resources;
  FacilityTable facility_table;

  bool running = false;
  bool quit_requested = false;

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }

  // A message from a page: {"key": call_key, "cmd": name, "args": "<arguments as JSON text>"}.
  void handle_message(const std::shared_ptr<GtkAppWindow>& window, const std::string& message,
                      Responder respond);
  // Sends to the page listeners (all, or those of one window) and, without a target, to the
  // native listeners; `done` runs once every page call made for it is over.
  void deliver_event(const Event& event, const std::optional<std::string>& target_label,
                     EventQueue::Done done = {});
  // The page calls of events that are not over yet. A call is over when the web process has
  // finished it, or when its window closes or its page is replaced, whatever WebKit does then:
  // a call that never finished would hold its share of the bound on events in flight for good.
  struct PageCall;
  std::vector<std::shared_ptr<PageCall>> page_calls;
  void release_page_calls(const GtkAppWindow* window, bool keep_current_page);
  void window_destroyed(GtkAppWindow* window);
  void page_changed(GtkAppWindow* window);
  std::shared_ptr<GtkAppWindow> find(std::string_view label);

  // Binds the desktop's combinations; when that fails they fall back to X key grabs.
  void bind_desktop_shortcuts();
  void create_windows();
  void run_setup();
  void deliver_start_links();
  void on_automation_started(WebKitAutomationSession* session);
};

// The shell's own version (the version of this program's build).
std::string_view shell_version();

}  // namespace tavelo::shell
