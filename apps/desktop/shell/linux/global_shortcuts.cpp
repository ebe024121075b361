#include "shell/linux/global_shortcuts.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shell/linux/x11_error_trap.hpp"

namespace tavelo::shell {

namespace {

// A key by its physical position: the XKB name of the position, and the key symbol it carries
// on a US layout, used when the keymap has no such name.
struct KeyPosition {
  std::string_view code;
  const char* xkb_name;
  KeySym keysym;
};

constexpr std::array kKeyPositions{
    KeyPosition{"KeyA", "AC01", XK_a},           KeyPosition{"KeyB", "AB05", XK_b},
    KeyPosition{"KeyC", "AB03", XK_c},           KeyPosition{"KeyD", "AC03", XK_d},
    KeyPosition{"KeyE", "AD03", XK_e},           KeyPosition{"KeyF", "AC04", XK_f},
    KeyPosition{"KeyG", "AC05", XK_g},           KeyPosition{"KeyH", "AC06", XK_h},
    KeyPosition{"KeyI", "AD08", XK_i},           KeyPosition{"KeyJ", "AC07", XK_j},
    KeyPosition{"KeyK", "AC08", XK_k},           KeyPosition{"KeyL", "AC09", XK_l},
    KeyPosition{"KeyM", "AB07", XK_m},           KeyPosition{"KeyN", "AB06", XK_n},
    KeyPosition{"KeyO", "AD09", XK_o},           KeyPosition{"KeyP", "AD10", XK_p},
    KeyPosition{"KeyQ", "AD01", XK_q},           KeyPosition{"KeyR", "AD04", XK_r},
    KeyPosition{"KeyS", "AC02", XK_s},           KeyPosition{"KeyT", "AD05", XK_t},
    KeyPosition{"KeyU", "AD07", XK_u},           KeyPosition{"KeyV", "AB04", XK_v},
    KeyPosition{"KeyW", "AD02", XK_w},           KeyPosition{"KeyX", "AB02", XK_x},
    KeyPosition{"KeyY", "AD06", XK_y},           KeyPosition{"KeyZ", "AB01", XK_z},
    KeyPosition{"Digit1", "AE01", XK_1},         KeyPosition{"Digit2", "AE02", XK_2},
    KeyPosition{"Digit3", "AE03", XK_3},         KeyPosition{"Digit4", "AE04", XK_4},
    KeyPosition{"Digit5", "AE05", XK_5},         KeyPosition{"Digit6", "AE06", XK_6},
    KeyPosition{"Digit7", "AE07", XK_7},         KeyPosition{"Digit8", "AE08", XK_8},
    KeyPosition{"Digit9", "AE09", XK_9},         KeyPosition{"Digit0", "AE10", XK_0},
    KeyPosition{"Enter", "RTRN", XK_Return},     KeyPosition{"ArrowLeft", "LEFT", XK_Left},
    KeyPosition{"ArrowRight", "RGHT", XK_Right}, KeyPosition{"ArrowUp", "UP", XK_Up},
    KeyPosition{"ArrowDown", "DOWN", XK_Down},
};

const KeyPosition* find_position(std::string_view code) {
  auto it = std::find_if(kKeyPositions.begin(), kKeyPositions.end(),
                         [&](const KeyPosition& p) { return p.code == code; });
  return it == kKeyPositions.end() ? nullptr : &*it;
}

bool xkb_name_is(const char (&name)[XkbKeyNameLength], const char* wanted) {
  return std::strncmp(name, wanted, XkbKeyNameLength) == 0;
}

// The keycode at a physical position, from the keymap's key names (and their aliases); 0 when
// the keymap does not name it.
KeyCode keycode_by_xkb_name(Display* display, const char* wanted) {
  XkbDescPtr xkb = XkbGetMap(display, 0, XkbUseCoreKbd);
  if (xkb == nullptr) return 0;
  KeyCode found = 0;
  if (XkbGetNames(display, XkbKeyNamesMask | XkbKeyAliasesMask, xkb) == Success &&
      xkb->names != nullptr) {
    char real[XkbKeyNameLength + 1] = {};
    std::strncpy(real, wanted, XkbKeyNameLength);
    if (xkb->names->key_aliases != nullptr) {
      for (int i = 0; i < xkb->names->num_key_aliases; ++i) {
        if (xkb_name_is(xkb->names->key_aliases[i].alias, wanted)) {
          std::memcpy(real, xkb->names->key_aliases[i].real, XkbKeyNameLength);
          break;
        }
      }
    }
    if (xkb->names->keys != nullptr) {
      for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; ++kc) {
        if (xkb_name_is(xkb->names->keys[kc].name, real)) {
          found = static_cast<KeyCode>(kc);
          break;
        }
      }
    }
  }
  XkbFreeKeyboard(xkb, 0, True);
  return found;
}

// The modifier bit that Num Lock sets on this server (0 when no modifier carries it).
unsigned numlock_mask(Display* display) {
  KeyCode numlock = XKeysymToKeycode(display, XK_Num_Lock);
  if (numlock == 0) return 0;
  XModifierKeymap* map = XGetModifierMapping(display);
  if (map == nullptr) return 0;
  unsigned mask = 0;
  for (int mod = 0; mod < 8 && mask == 0; ++mod) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      if (map->modifiermap[mod * map->max_keypermod + k] == numlock) {
        mask = 1u << mod;
        break;
      }
    }
  }
  XFreeModifiermap(map);
  return mask;
}

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

}  // namespace

struct GlobalShortcuts::Impl {
  struct Entry {
    std::string code;
    KeyCode keycode = 0;
    Handler handler;
    bool down = false;  // a press was reported and its release is still due
    std::vector<unsigned> masks;  // the modifier combinations grabbed for it
  };

  // The GSource that carries the X connection into the GLib main loop. Xlib reads events into
  // its own queue, so the source asks that queue too, not only the socket.
  struct XSource {
    GSource base;
    Impl* impl;
    gpointer fd_tag;
  };

  std::unique_ptr<Display, DisplayCloser> display;
  std::uint64_t trap_ticket = 0;  // the error trap's watch of the connection
  ::Window root = 0;
  bool detectable_repeat = false;
  bool connection_lost = false;
  GSource* source = nullptr;
  std::vector<Entry> entries;

  ~Impl() {
    if (source != nullptr) {
      g_source_destroy(source);
      g_source_unref(source);
    }
    // Closing a dead connection would make Xlib end the process; the socket goes with it.
    Display* d = connection_lost ? display.release() : display.get();
    display.reset();
    if (d != nullptr) x11::ErrorTrap::unwatch(d, trap_ticket);
  }

  static gboolean prepare(GSource* s, gint* timeout) {
    *timeout = -1;
    Impl* self = reinterpret_cast<XSource*>(s)->impl;
    return !self->connection_lost && XEventsQueued(self->display.get(), QueuedAlready) > 0;
  }

  static gboolean check(GSource* s) {
    auto* xs = reinterpret_cast<XSource*>(s);
    Impl* self = xs->impl;
    if (self->connection_lost) return FALSE;
    GIOCondition cond = g_source_query_unix_fd(s, xs->fd_tag);
    if (cond & (G_IO_HUP | G_IO_ERR)) return TRUE;
    if (cond & G_IO_IN) return TRUE;
    return XEventsQueued(self->display.get(), QueuedAlready) > 0;
  }

  static gboolean dispatch(GSource* s, GSourceFunc, gpointer) {
    auto* xs = reinterpret_cast<XSource*>(s);
    Impl* self = xs->impl;
    GIOCondition cond = g_source_query_unix_fd(s, xs->fd_tag);
    if ((cond & (G_IO_HUP | G_IO_ERR)) && !(cond & G_IO_IN)) {
      // The server went away: stop touching the connection, the shortcuts are gone with it.
      self->connection_lost = true;
      return G_SOURCE_REMOVE;
    }
    self->drain();
    return G_SOURCE_CONTINUE;
  }

  void drain() {
    Display* d = display.get();
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      handle(d, event);
    }
  }

  void handle(Display* d, XEvent& event) {
    if (event.type == MappingNotify) {
      XRefreshKeyboardMapping(&event.xmapping);
      return;
    }
    if (event.type != KeyPress && event.type != KeyRelease) return;
    const XKeyEvent& key = event.xkey;
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const Entry& e) { return e.keycode == key.keycode; });
    if (it == entries.end()) return;
    if (event.type == KeyRelease) {
      if (!detectable_repeat && is_repeat_release(d, key)) return;
      if (!it->down) return;
      it->down = false;
    } else {
      // While a combination is held the server repeats its press; only the first one counts.
      if (it->down) return;
      it->down = true;
    }
    // A copy: the handler may register further shortcuts and so move the entries.
    Handler handler = it->handler;
    handler(event.type == KeyPress ? KeyState::Pressed : KeyState::Released);
  }

  // Without detectable auto-repeat the server sends a release immediately followed by a press
  // with the same time for every repeat; that release is not a real one.
  static bool is_repeat_release(Display* d, const XKeyEvent& release) {
    if (XEventsQueued(d, QueuedAfterReading) == 0) return false;
    XEvent next;
    XPeekEvent(d, &next);
    return next.type == KeyPress && next.xkey.keycode == release.keycode &&
           next.xkey.time == release.time;
  }
};

GlobalShortcuts::GlobalShortcuts(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GlobalShortcuts::~GlobalShortcuts() = default;

Result<std::unique_ptr<GlobalShortcuts>> GlobalShortcuts::open(const char* display_name) {
  Display* raw = XOpenDisplay(display_name);
  if (raw == nullptr) {
    const char* shown = display_name != nullptr ? display_name : std::getenv("DISPLAY");
    return std::unexpected(
        fmt::format("cannot open the X display \"{}\"", shown != nullptr ? shown : ""));
  }
  auto impl = std::make_unique<Impl>();
  impl->display.reset(raw);
  // A grab that another client holds is an error of this connection, read back as a value.
  impl->trap_ticket = x11::ErrorTrap::watch(raw);
  impl->root = DefaultRootWindow(raw);
  Bool supported = False;
  XkbSetDetectableAutoRepeat(raw, True, &supported);
  impl->detectable_repeat = supported == True;

  static GSourceFuncs funcs = {&Impl::prepare, &Impl::check, &Impl::dispatch,
                               nullptr,        nullptr,      nullptr};
  GSource* source = g_source_new(&funcs, sizeof(Impl::XSource));
  auto* xs = reinterpret_cast<Impl::XSource*>(source);
  xs->impl = impl.get();
  xs->fd_tag = g_source_add_unix_fd(source, ConnectionNumber(raw),
                                    static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
  g_source_set_name(source, "tavelo global shortcuts");
  g_source_attach(source, nullptr);
  impl->source = source;
  return std::unique_ptr<GlobalShortcuts>(new GlobalShortcuts(std::move(impl)));
}

Result<void> GlobalShortcuts::register_shortcut(std::string_view code, Handler handler) {
  if (!handler) return std::unexpected(std::string("no handler was given"));
  if (impl_->connection_lost) {
    return std::unexpected(std::string("the connection to the X display was lost"));
  }
  const KeyPosition* position = find_position(code);
  if (position == nullptr) return std::unexpected(fmt::format("unknown key code \"{}\"", code));

  Display* d = impl_->display.get();
  KeyCode keycode = keycode_by_xkb_name(d, position->xkb_name);
  if (keycode == 0) keycode = XKeysymToKeycode(d, position->keysym);
  if (keycode == 0) {
    return std::unexpected(fmt::format("the keyboard has no key at the position {}", code));
  }
  for (const auto& e : impl_->entries) {
    if (e.keycode == keycode) {
      return std::unexpected(fmt::format("Control+{} is already registered", code));
    }
  }

  // The lock keys add their modifier bits to the event; a grab is needed for each combination.
  unsigned numlock = numlock_mask(d);
  std::vector<unsigned> masks{ControlMask, ControlMask | LockMask};
  if (numlock != 0 && numlock != LockMask && numlock != ControlMask) {
    masks.push_back(ControlMask | numlock);
    masks.push_back(ControlMask | LockMask | numlock);
  }

  (void)x11::ErrorTrap::sync(d);  // an earlier request's error is not this grab's
  for (unsigned mask : masks) {
    XGrabKey(d, keycode, mask, impl_->root, False, GrabModeAsync, GrabModeAsync);
  }
  int error = x11::ErrorTrap::sync(d);
  if (error != Success) {
    // Keep nothing of a half-made registration: the grabs that did succeed are ours to drop.
    for (unsigned mask : masks) XUngrabKey(d, keycode, mask, impl_->root);
    (void)x11::ErrorTrap::sync(d);
    char text[256] = {};
    XGetErrorText(d, error, text, sizeof text);
    if (error == BadAccess) {
      return std::unexpected(fmt::format("{}: the combination is grabbed by another client", text));
    }
    return std::unexpected(fmt::format("{}: the combination could not be grabbed", text));
  }
  impl_->entries.push_back(
      Impl::Entry{std::string(code), keycode, std::move(handler), false, std::move(masks)});
  return {};
}

Result<void> GlobalShortcuts::unregister_shortcut(std::string_view code) {
  auto& entries = impl_->entries;
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const Impl::Entry& e) { return e.code == code; });
  if (it == entries.end()) {
    return std::unexpected(fmt::format("Control+{} is not registered", code));
  }
  if (!impl_->connection_lost) {
    Display* d = impl_->display.get();
    for (unsigned mask : it->masks) XUngrabKey(d, it->keycode, mask, impl_->root);
    (void)x11::ErrorTrap::sync(d);
  }
  entries.erase(it);
  return {};
}

}  // namespace tavelo::shell
