#pragma once
// What the application's setup step needs of the web-view shell: its windows with their pages,
// listening for the shell's own events, and registering global shortcuts. The GTK shell
// implements it; tests put a recording double in its place.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/host.hpp"
#include "shell/linux/global_shortcuts.hpp"

namespace tavelo::shell {

struct Rgba {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 0;
};

// A window of the shell with its page, as the setup step sees it. Main thread only.
class AppWindow : public Window {
 public:
  virtual Result<void> set_background_color(Rgba color) = 0;
  virtual Result<void> set_page_background_color(Rgba color) = 0;
  // The X11 window id; fails when the window has none (not on X11, or not realised).
  virtual Result<unsigned long> native_x11_window() = 0;
  // Floats above normal windows, shown on every workspace, left out of task bar and pager, with
  // rounded corners.
  virtual Result<void> make_overlay() = 0;
  // Whether it stays above normal windows, and changing that alone.
  virtual Result<bool> is_always_on_top() = 0;
  virtual Result<void> set_always_on_top(bool above) = 0;
};

class SetupHost : public Host {
 public:
  // The window with this label and its page, or null when there is none. Main thread only.
  virtual std::shared_ptr<AppWindow> find_app_window(std::string_view label) = 0;
  // Listens on the native side for an event (from the page or the shell). Main thread.
  virtual void listen(std::string event,
                      std::function<void(const std::string& payload_json)> handler) = 0;
  // Registers Control plus the key at a physical position (a W3C code such as "KeyB"); the
  // handler runs on the main thread. Fails with the shell's own reason, also when the shortcut
  // facility could not be set up at all.
  virtual Result<void> register_shortcut(std::string_view code,
                                         std::function<void(KeyState)> handler) = 0;
};

}  // namespace tavelo::shell
