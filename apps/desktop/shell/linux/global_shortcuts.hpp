#pragma once
// System-wide key combinations on X11: the keys are grabbed on the root window through a
// connection of our own, and its events are dispatched on the GLib main context, so handlers
// run on the main thread. Xlib stays inside the .cpp file.

#include <functional>
#include <memory>
#include <string_view>

#include "shell/host.hpp"

namespace tavelo::shell {

enum class KeyState { Pressed, Released };

class GlobalShortcuts {
 public:
  using Handler = std::function<void(KeyState)>;

  // Opens the X display (null: $DISPLAY) and starts watching it on the default GLib main
  // context. Fails with a text when the display cannot be opened.
  static Result<std::unique_ptr<GlobalShortcuts>> open(const char* display_name = nullptr);

  ~GlobalShortcuts();
  GlobalShortcuts(const GlobalShortcuts&) = delete;
  GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

  // Grabs Control + the key named by its W3C code ("Enter", "KeyB", "ArrowLeft", "Digit1", ...),
  // also with Caps Lock, Num Lock and both held, so the lock keys do not disable the shortcut.
  // The handler is called on the main thread once when the combination goes down and once when
  // it is released, however long it is held: the presses and releases that the server repeats
  // while a key is held are not reported.
  // Failure texts: an unknown code, a key the keyboard does not have, a combination already
  // registered here, or "BadAccess (attempt to access private resource denied): the combination
  // is grabbed by another client".
  Result<void> register_shortcut(std::string_view code, Handler handler);

  // Releases the grabs of a combination registered here, so other programs may use it again.
  Result<void> unregister_shortcut(std::string_view code);

  // The opaque implementation; public only so the .cpp's callbacks can name it.
  struct Impl;

 private:
  explicit GlobalShortcuts(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavelo::shell
