#pragma once
// System-wide key combinations through the desktop portal's GlobalShortcuts interface, which
// Wayland desktops offer where X grabs reach only X11 windows (portals newer than Debian 12's
// 1.16). All combinations are bound in one request, since the desktop may ask the user about
// them; presses arrive as the portal's Activated and Deactivated signals on the GLib main context
// that was current when they were bound, so handlers run on the main thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/host.hpp"
#include "shell/linux/bound_shortcuts.hpp"
#include "shell/linux/global_shortcuts.hpp"

namespace tavelo::shell {

class PortalShortcuts {
 public:
  using Handler = std::function<void(KeyState)>;

  struct Shortcut {
    std::string code;         // the W3C code of the key: "Enter", "KeyB", "ArrowLeft"
    std::string description;  // what the desktop shows for it: "Screen Assist"
    Handler handler;          // called with Pressed once per press, Released when it ends
  };

  // The interface's version when the session bus's portal offers GlobalShortcuts; none when
  // there is no portal or it has no such interface. One D-Bus call.
  static std::optional<std::uint32_t> version();

  // Creates a portal session and binds every combination (Control + the key) at once. On
  // success, `outcomes` holds for each shortcut, in order, success or why the desktop did not
  // bind it; the failure of the whole request (no portal, the user refused) is the error.
  static Result<std::unique_ptr<PortalShortcuts>> bind(std::vector<Shortcut> shortcuts,
                                                       std::vector<Result<void>>& outcomes);

  ~PortalShortcuts();
  PortalShortcuts(const PortalShortcuts&) = delete;
  PortalShortcuts& operator=(const PortalShortcuts&) = delete;

  // The opaque implementation; public only so the .cpp's callbacks can name it.
  struct Impl;

 private:
  explicit PortalShortcuts(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The portal's form of a combination's keys ("CTRL+Return", "CTRL+b"), or none for a code this
// layer does not know.
std::optional<std::string> portal_trigger(std::string_view code);

// The combinations bound through the portal when the shell starts running, their handlers
// attached one by one afterwards; a press of one without a handler yet is dropped.
std::unique_ptr<BoundShortcuts> portal_bound_shortcuts(std::vector<ShortcutDescription> shortcuts);

}  // namespace tavelo::shell
