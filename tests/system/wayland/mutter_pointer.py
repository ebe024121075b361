#!/usr/bin/python3
"""mutter's own pointer, moved and pressed through its remote-desktop interface on the session
bus (org.gnome.Mutter.RemoteDesktop), as gnome-remote-desktop drives it. This is the pointer that
mutter follows when it moves or resizes a window; XTest input reaches only Xwayland's clients.
Positions are absolute on the monitor, through a recording of it linked to the session.

Reads one command a line from standard input, "move X Y", "down" or "up", and answers each with
"ok"; says "ready" once the session runs. Ends with its input."""

import sys

from gi.repository import Gio, GLib

BUS = "org.gnome.Mutter.RemoteDesktop"
SCREEN_CAST = "org.gnome.Mutter.ScreenCast"
BTN_LEFT = 0x110


def call(bus, name, path, interface, method, params=None, reply=None):
    return bus.call_sync(name, path, interface, method, params,
                         GLib.VariantType(reply) if reply else None, Gio.DBusCallFlags.NONE, 10000, None)


def main():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    (session,) = call(bus, BUS, "/org/gnome/Mutter/RemoteDesktop", BUS, "CreateSession", None, "(o)").unpack()
    session_id = call(bus, BUS, session, "org.freedesktop.DBus.Properties", "Get",
                      GLib.Variant("(ss)", (f"{BUS}.Session", "SessionId")), "(v)").unpack()[0]
    (cast,) = call(bus, SCREEN_CAST, "/org/gnome/Mutter/ScreenCast", SCREEN_CAST, "CreateSession",
                   GLib.Variant("(a{sv})", ({"remote-desktop-session-id": GLib.Variant("s", session_id)},)),
                   "(o)").unpack()
    (stream,) = call(bus, SCREEN_CAST, cast, f"{SCREEN_CAST}.Session", "RecordMonitor",
                     GLib.Variant("(sa{sv})", ("Meta-0", {})), "(o)").unpack()
    call(bus, BUS, session, f"{BUS}.Session", "Start")
    print("ready", flush=True)
    for line in sys.stdin:
        words = line.split()
        if words[:1] == ["move"]:
            call(bus, BUS, session, f"{BUS}.Session", "NotifyPointerMotionAbsolute",
                 GLib.Variant("(sdd)", (stream, float(words[1]), float(words[2]))))
        elif words in (["down"], ["up"]):
            call(bus, BUS, session, f"{BUS}.Session", "NotifyPointerButton",
                 GLib.Variant("(ib)", (BTN_LEFT, words == ["down"])))
        else:
            print(f"unknown command {line.strip()!r}", flush=True)
            continue
        # A round trip after each, so the event is with mutter before the answer.
        bus.flush_sync(None)
        print("ok", flush=True)
    call(bus, BUS, session, f"{BUS}.Session", "Stop")


if __name__ == "__main__":
    main()
