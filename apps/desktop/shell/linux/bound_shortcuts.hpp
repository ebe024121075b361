#pragma once
// Global shortcuts that the desktop binds itself, all in one request and each with a text it shows
// the user (the portal's GlobalShortcuts on Wayland desktops, where X grabs reach only X11
// windows). The shell binds them once when it starts running, after the single-instance guard,
// and hands each later registration's handler to its combination.

#include <optional>
#include <string>
#include <string_view>

#include "shell/host.hpp"
#include "shell/linux/global_shortcuts.hpp"

namespace tavelo::shell {

// One combination (Control + the key at a W3C code) and what the desktop shows for it.
struct ShortcutDescription {
  std::string code;
  std::string description;
};

class BoundShortcuts {
 public:
  virtual ~BoundShortcuts() = default;

  // Binds every combination at once; fails as a whole with the reason. Called once, on the
  // main thread: presses are delivered on its main context.
  virtual Result<void> bind() = 0;

  // Whether the code is one of the combinations.
  virtual bool holds(std::string_view code) const = 0;

  // Whether the desktop bound the combination, so presses of it will come: false before `bind`,
  // and for each combination the desktop left out (the shell grabs those on X instead).
  virtual bool bound(std::string_view code) const = 0;

  // Whether the desktop bound at least one of the combinations.
  virtual bool bound_any() const = 0;

  // Gives a bound combination its handler (Pressed once per press, Released when it ends) and
  // returns the desktop's outcome for it: why it was not bound, or success.
  virtual Result<void> attach(std::string_view code, GlobalShortcuts::Handler handler) = 0;
};

}  // namespace tavelo::shell
