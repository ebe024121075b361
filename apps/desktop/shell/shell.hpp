#pragma once
// The web-view application shell on GTK 3 and WebKitGTK: one process-wide application that owns
// the GTK event loop on the main thread, creates the configured windows with their pages, serves
// the embedded page under its own origin, carries calls from the page to the system (after the
// grant check) or to its own facilities, and sends events to the page. GTK and WebKit stay inside
// the .cpp files.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/context.hpp"
#include "shell/host.hpp"
#include "shell/setup_host.hpp"

namespace tavelo::shell {

class BoundShortcuts;
class GlobalShortcuts;

// The fixed origin of the embedded page. It never changes, because the page's local storage is
// kept per origin.
inline constexpr std::string_view asset_scheme = "tavelo-app";
inline constexpr std::string_view asset_host = "localhost";
inline constexpr std::string_view asset_origin = "tavelo-app://localhost/";

class App;

struct Options {
  std::vector<std::string> argv;  // the process's arguments, program path first
  std::string cwd;
  // Lets WebKitWebDriver drive the page (the command-line flag --automation).
  bool automation = false;
};

class Builder {
 public:
  explicit Builder(Options options);

  // Facilities, initialised in the order of registration when the application runs.
  Builder& register_opener();
  // With `desktop`, the combinations that the desktop binds itself (the portal's) are bound when
  // the application starts running and registering one of them attaches to it; should binding
  // fail, or for any other combination, the shortcuts are X key grabs.
  Builder& register_global_shortcuts(std::unique_ptr<BoundShortcuts> desktop = nullptr);
  Builder& register_deep_links();
  // The second-launch guard at the socket for the configured identifier; in the running instance
  // the callback runs for each later launch with its arguments and working directory.
  using SecondInstanceHandler =
      std::function<void(Host& host, std::vector<std::string> argv, std::string cwd)>;
  Builder& register_single_instance(SecondInstanceHandler handler);

  Builder& on_command(CommandHandler handler);
  // Runs once on the main thread when the loop is ready and the windows exist.
  Builder& setup(std::function<void(App& app)> step);
  // Runs once on the main thread when the loop has ended (the last window closed, quit(), or
  // SIGTERM or SIGINT), before the single-instance socket is removed.
  Builder& on_exit(std::function<void()> step);

  // Opens the display and prepares the application; fails with the reason.
  Result<std::unique_ptr<App>> build(config::AppContext context);

 private:
  friend class App;
  enum class Facility { Opener, GlobalShortcuts, DeepLinks, SingleInstance };
  Options options_;
  std::vector<Facility> facilities_;
  std::unique_ptr<BoundShortcuts> bound_shortcuts_;
  SecondInstanceHandler second_instance_;
  CommandHandler command_handler_;
  std::function<void(App&)> setup_;
  std::function<void()> exit_step_;
};

class App : public SetupHost {
 public:
  ~App() override;

  // Initialises the facilities, then runs the GTK loop until the last window closes, quit() is
  // called or the process gets SIGTERM or SIGINT; then runs the exit step and removes the
  // single-instance socket. Returns the exit status: 0, also for a second launch that handed
  // over its arguments (which runs neither loop nor exit step).
  Result<int> run();
  void quit();

  // Host
  void post_to_main(std::function<void()> work) override;
  Result<void> emit(Event event) override;
  bool has_room_for_events() const override;
  void when_room_for_events(std::function<void()> ready) override;
  std::shared_ptr<Window> find_window(std::string_view label) override;

  // SetupHost
  std::shared_ptr<AppWindow> find_app_window(std::string_view label) override;
  void listen(std::string event,
              std::function<void(const std::string& payload_json)> handler) override;
  Result<void> register_shortcut(std::string_view code,
                                 std::function<void(KeyState)> handler) override;

  // The global-shortcut facility (null when it is not registered or the display refused it).
  GlobalShortcuts* global_shortcuts();
  const config::AppContext& context() const;

  struct Impl;

 private:
  friend class Builder;
  explicit App(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The facility commands the shell implements (full names, in name order).
std::vector<std::string> facility_commands();

}  // namespace tavelo::shell
