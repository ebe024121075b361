"""Another application's Wayland window (GTK on the Wayland display, not Xwayland): it says on
standard output "shown" once mapped, "focus in" and "focus out" as it gains and loses the
keyboard focus, and "key NAME" for every key press it receives. It ends when its standard input
closes."""

import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def say(line):
    print(line, flush=True)


def main():
    if Gdk.Display.get_default() is None or "Wayland" not in type(Gdk.Display.get_default()).__name__:
        say("not on a Wayland display")
        return 1
    window = Gtk.Window(title="wayland-window")
    window.set_default_size(int(sys.argv[1]), int(sys.argv[2]))
    window.connect("map-event", lambda *_: say("shown"))
    window.connect("focus-in-event", lambda *_: say("focus in"))
    window.connect("focus-out-event", lambda *_: say("focus out"))
    window.connect("key-press-event", lambda _, event: say(f"key {Gdk.keyval_name(event.keyval)}"))
    window.show_all()
    GLib.io_add_watch(GLib.IOChannel.unix_new(0), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP,
                      lambda *_: Gtk.main_quit() if not sys.stdin.readline() else True)
    Gtk.main()
    return 0


if __name__ == "__main__":
    sys.exit(main())
