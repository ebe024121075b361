#!/usr/bin/env python3
"""A stand-in for the desktop's ScreenCast portal (and, with --global-shortcuts, its
GlobalShortcuts portal) on the session bus, for the tests.

It owns org.freedesktop.portal.Desktop and serves org.freedesktop.portal.ScreenCast at
/org/freedesktop/portal/desktop as the portal documentation describes it: CreateSession,
SelectSources and Start answer through Request objects and their Response signal, sessions are
org.freedesktop.portal.Session objects, and OpenPipeWireRemote hands out a connection to the
PipeWire daemon of the test (its socket in $PIPEWIRE_RUNTIME_DIR or $XDG_RUNTIME_DIR), whose
node --node is the monitor's stream.

The desktop's dialog is played by --dialog: "pick" chooses the monitor, "cancel" is the user
closing the dialog (response 1), "refuse" a failure (response 2), "hold" keeps the dialog open
until SIGUSR2 and then picks the monitor, as a user who takes a while. A Start whose session was
selected with a restore token this portal handed out shows no dialog; each token serves once, and
a start with persist mode 2 hands out the next one. The tokens live in --state, so they outlast
this process as the real portal's permission store does.

With --mutter in place of --node, the monitor's stream is GNOME's own: each Start asks the
compositor on the same bus (org.gnome.Mutter.ScreenCast) to record its primary monitor and answers
with the node of that recording once the compositor has made it, so the frames are the real
screen. Only the dialog is played; GNOME's own portal shows one that nothing can answer headless.

Another program on the same bus is played by a second connection of this process: with
--forge, each Start's Request gets a forged Response (a refusal) from it first, and each
BindShortcuts' one binding every shortcut, sent to the caller and to the whole bus before the
portal's own; SIGHUP makes it send a forged Session.Closed for
every session; the line "forge press ID" (or "forge release ID") on standard input a forged
Activated (Deactivated) for every session that bound ID. The program must act on none of them.

With --kde the GlobalShortcuts interface acts as KDE Plasma 5.27's backend: it registers the
shortcuts that came in CreateSession's options ("shortcuts", a(sa{sv})) and answers BindShortcuts
with those alone, an empty list when none came there.

Every call is appended to --log as one JSON object a line, for the tests to read.
"""

import argparse
import json
import os
import signal
import socket
import sys
import uuid

from gi.repository import Gio, GLib

BUS_NAME = "org.freedesktop.portal.Desktop"
PORTAL_PATH = "/org/freedesktop/portal/desktop"
MUTTER = "org.gnome.Mutter.ScreenCast"
MUTTER_PATH = "/org/gnome/Mutter/ScreenCast"
# How long the compositor may take to make its recording's PipeWire node.
MUTTER_LIMIT_MS = 10000

XML = """
<node>
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="SelectSources">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="Start">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="OpenPipeWireRemote">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="h" name="fd" direction="out"/>
    </method>
    <property name="AvailableSourceTypes" type="u" access="read"/>
    <property name="AvailableCursorModes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a(sa{sv})" name="shortcuts" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="request_handle" direction="out"/>
    </method>
    <signal name="Activated">
      <arg type="o" name="session_handle"/>
      <arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/>
      <arg type="a{sv}" name="options"/>
    </signal>
    <signal name="Deactivated">
      <arg type="o" name="session_handle"/>
      <arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/>
      <arg type="a{sv}" name="options"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Request">
    <method name="Close"/>
    <signal name="Response">
      <arg type="u" name="response"/>
      <arg type="a{sv}" name="results"/>
    </signal>
  </interface>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
    <signal name="Closed">
      <arg type="a{sv}" name="details"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""

NODE_INFO = Gio.DBusNodeInfo.new_for_xml(XML)
SCREENCAST = NODE_INFO.lookup_interface("org.freedesktop.portal.ScreenCast")
REQUEST = NODE_INFO.lookup_interface("org.freedesktop.portal.Request")
SESSION = NODE_INFO.lookup_interface("org.freedesktop.portal.Session")
SHORTCUTS = NODE_INFO.lookup_interface("org.freedesktop.portal.GlobalShortcuts")


def sender_part(sender):
    return sender[1:].replace(".", "_")


class Portal:
    def __init__(self, args):
        self.args = args
        self.connection = None
        self.sessions = {}  # path -> dict(state, sender, registration, restore_token, persist)
        self.held = []  # the answers of dialogs still open (--dialog hold)
        self.forger = None
        self.raw_options = None

    # -- records -----------------------------------------------------------------------------

    def log(self, **entry):
        with open(self.args.log, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def tokens(self):
        try:
            with open(self.args.state) as f:
                return json.load(f)["tokens"]
        except (OSError, ValueError, KeyError):
            return []

    def save_tokens(self, tokens):
        tmp = self.args.state + ".new"
        with open(tmp, "w") as f:
            json.dump({"tokens": tokens}, f)
        os.replace(tmp, self.args.state)

    # -- another program on the bus --------------------------------------------------------------

    def forge(self, path, interface, member, params, destination):
        """Sends a signal as the portal would, but from the forger's connection, to `destination`
        and to the whole bus; answered once the bus has routed both."""
        for target in (destination, None):
            self.forger.emit_signal(target, path, interface, member, params)
        # A call after them comes back once the bus has handled them.
        self.forger.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus", "GetId", None, None,
                              Gio.DBusCallFlags.NONE, -1, None)
        self.log(call="Forged", member=member, path=path)

    # -- objects -----------------------------------------------------------------------------

    def request(self, sender, options, answer, forged=None):
        """Makes the Request object, returns its path; `answer(respond)` calls
        `respond(response, results)`, at once or later, and that is sent as its Response, always
        after the method's reply has gone out."""
        token = options.get("handle_token", "t" + uuid.uuid4().hex)
        path = f"{PORTAL_PATH}/request/{sender_part(sender)}/{token}"
        registration = self.connection.register_object(
            path, REQUEST, self.on_request_call, None, None)

        def respond(response, results):
            self.connection.emit_signal(
                sender, path, "org.freedesktop.portal.Request", "Response",
                GLib.Variant("(ua{sv})", (response, results)))
            self.connection.unregister_object(registration)

        def begin():
            if self.args.forge and forged is not None:
                self.forge(path, "org.freedesktop.portal.Request", "Response", forged, sender)
            answer(respond)
            return GLib.SOURCE_REMOVE

        GLib.idle_add(begin)
        return path

    def reply_request(self, invocation, sender, options, answer, forged=None):
        """Replies to the method with a new Request object's path (see request)."""
        invocation.return_value(GLib.Variant("(o)", (self.request(sender, options, answer,
                                                                  forged),)))

    def open_session(self, sender, options, invocation, state, **more):
        """Makes a Session object in `state` and answers the method with a Request whose Response
        names it."""
        token = options.get("session_handle_token", "s" + uuid.uuid4().hex)
        session_path = f"{PORTAL_PATH}/session/{sender_part(sender)}/{token}"
        registration = self.connection.register_object(
            session_path, SESSION, self.on_session_call, self.on_session_property, None)
        self.sessions[session_path] = dict(state=state, sender=sender,
                                           registration=registration, restore_token=None,
                                           persist=0, **more)
        self.reply_request(invocation, sender, options,
                           self.now(0, {"session_handle": GLib.Variant("s", session_path)}))

    def dispatch(self, name, handler, method, params, invocation):
        try:
            handler(params.unpack())
        except Exception as e:  # a fault of the stand-in shows in the test's output
            print(f"{name}: {method} failed: {e!r}", file=sys.stderr)
            invocation.return_dbus_error("org.freedesktop.portal.Error.Failed", repr(e))

    @staticmethod
    def now(response, results):
        """An answer given at once."""
        return lambda respond: respond(response, results)

    def on_request_call(self, connection, sender, path, interface, method, params, invocation):
        invocation.return_value(None)

    def on_session_call(self, connection, sender, path, interface, method, params, invocation):
        if method == "Close":
            self.log(call="Session.Close")
            self.close_session(path, emit=False)
            invocation.return_value(None)
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def on_session_property(self, connection, sender, path, interface, name):
        return GLib.Variant("u", 1)

    def close_session(self, path, emit=True):
        session = self.sessions.pop(path, None)
        if session is None:
            return
        if emit:
            self.connection.emit_signal(
                session["sender"], path, "org.freedesktop.portal.Session", "Closed",
                GLib.Variant("(a{sv})", ({},)))
        self.connection.unregister_object(session["registration"])
        if session.get("recording"):
            self.connection.call(MUTTER, session["recording"], f"{MUTTER}.Session", "Stop", None,
                                 None, Gio.DBusCallFlags.NONE, -1, None, None)

    def session_of(self, sender, path, invocation):
        session = self.sessions.get(path)
        if session is None or session["sender"] != sender:
            invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound",
                                         f"no session {path}")
            return None
        return session

    # -- ScreenCast --------------------------------------------------------------------------

    def on_property(self, connection, sender, path, interface, name):
        return GLib.Variant("u", {"AvailableSourceTypes": 1, "AvailableCursorModes": 3,
                                  "version": 4}[name])

    def on_call(self, connection, sender, path, interface, method, params, invocation):
        self.dispatch("screencast portal",
                      lambda unpacked: getattr(self, method)(sender, unpacked, invocation),
                      method, params, invocation)

    def CreateSession(self, sender, params, invocation):
        (options,) = params
        self.log(call="CreateSession")
        self.open_session(sender, options, invocation, "created")

    def SelectSources(self, sender, params, invocation):
        session_path, options = params
        session = self.session_of(sender, session_path, invocation)
        if session is None:
            return
        self.log(call="SelectSources", types=options.get("types"),
                 multiple=options.get("multiple"), cursor_mode=options.get("cursor_mode"),
                 persist_mode=options.get("persist_mode"),
                 restore_token=options.get("restore_token"))
        session["restore_token"] = options.get("restore_token")
        session["persist"] = options.get("persist_mode", 0)
        session["state"] = "selected"
        self.reply_request(invocation, sender, options, self.now(0, {}))

    def Start(self, sender, params, invocation):
        session_path, _parent, options = params
        session = self.session_of(sender, session_path, invocation)
        if session is None:
            return
        if session["state"] != "selected":
            invocation.return_dbus_error("org.freedesktop.portal.Error.Failed",
                                         "Start before SelectSources")
            return
        tokens = self.tokens()
        restored = session["restore_token"] in tokens
        if restored:
            tokens.remove(session["restore_token"])  # each token serves once
        self.log(call="Start", dialog=not restored, held=not restored and self.args.dialog == "hold")

        def streaming(respond, node, position, size):
            session["state"] = "started"
            stream = (node, {"position": GLib.Variant("(ii)", position),
                             "size": GLib.Variant("(ii)", size),
                             "source_type": GLib.Variant("u", 1)})
            results = {"streams": GLib.Variant("a(ua{sv})", [stream])}
            if session["persist"] in (1, 2):
                results["persist_mode"] = GLib.Variant("u", session["persist"])
                if session["persist"] == 2:
                    fresh = uuid.uuid4().hex
                    tokens.append(fresh)
                    results["restore_token"] = GLib.Variant("s", fresh)
            self.save_tokens(tokens)
            respond(0, results)

        def picked(respond):
            if self.args.mutter:
                self.record_monitor(session, respond,
                                    lambda node, pos, size: streaming(respond, node, pos, size))
            else:
                streaming(respond, self.args.node, (0, 0), self.args.size)

        def answer(respond):
            if not restored and self.args.dialog == "cancel":
                respond(1, {})
            elif not restored and self.args.dialog == "refuse":
                respond(2, {})
            elif not restored and self.args.dialog == "hold":
                self.held.append(lambda: picked(respond))
            else:
                picked(respond)

        refusal = GLib.Variant("(ua{sv})", (2, {}))
        self.reply_request(invocation, sender, options, answer, refusal)

    def release_held(self):
        """The user picks the monitor in every dialog still open."""
        held, self.held = self.held, []
        self.log(call="Released", count=len(held))
        for answer in held:
            answer()
        return GLib.SOURCE_CONTINUE

    def forge_closed(self):
        for path, session in list(self.sessions.items()):
            self.forge(path, "org.freedesktop.portal.Session", "Closed",
                       GLib.Variant("(a{sv})", ({},)), session["sender"])
        return GLib.SOURCE_CONTINUE

    def record_monitor(self, session, respond, done):
        """GNOME's compositor records its primary monitor for the session; `done(node, position,
        size)` once its PipeWire node exists, otherwise the Start fails (response 2)."""
        def call(path, interface, method, params, signature):
            return self.connection.call_sync(MUTTER, path, interface, method, params,
                                             GLib.VariantType(signature),
                                             Gio.DBusCallFlags.NONE, MUTTER_LIMIT_MS, None).unpack()

        try:
            (recording,) = call(MUTTER_PATH, MUTTER, "CreateSession",
                                GLib.Variant("(a{sv})", ({},)), "(o)")
            session["recording"] = recording
            (stream,) = call(recording, f"{MUTTER}.Session", "RecordMonitor",
                             GLib.Variant("(sa{sv})", ("", {"cursor-mode": GLib.Variant("u", 0)})),
                             "(o)")
        except GLib.Error as e:
            print(f"screencast portal: the compositor refused to record: {e.message}",
                  file=sys.stderr)
            respond(2, {})
            return
        state = {}

        def added(_connection, _sender, _path, _interface, _signal, params):
            if "node" in state:
                return
            (state["node"],) = params.unpack()
            GLib.source_remove(state["timer"])
            self.connection.signal_unsubscribe(state["watch"])
            try:
                (parameters,) = call(stream, "org.freedesktop.DBus.Properties", "Get",
                                     GLib.Variant("(ss)", (f"{MUTTER}.Stream", "Parameters")),
                                     "(v)")
            except GLib.Error:
                parameters = {}
            self.log(call="RecordMonitor", node=state["node"],
                     output=parameters.get("output-name"))
            done(state["node"], parameters.get("position", (0, 0)),
                 parameters.get("size", self.args.size))

        def late():
            print("screencast portal: the compositor made no stream", file=sys.stderr)
            self.connection.signal_unsubscribe(state["watch"])
            respond(2, {})
            return GLib.SOURCE_REMOVE

        state["watch"] = self.connection.signal_subscribe(
            MUTTER, f"{MUTTER}.Stream", "PipeWireStreamAdded", stream, None,
            Gio.DBusSignalFlags.NONE, added)
        state["timer"] = GLib.timeout_add(MUTTER_LIMIT_MS, late)
        try:
            call(recording, f"{MUTTER}.Session", "Start", None, "()")
        except GLib.Error as e:
            print(f"screencast portal: the compositor did not start: {e.message}",
                  file=sys.stderr)
            GLib.source_remove(state["timer"])
            self.connection.signal_unsubscribe(state["watch"])
            respond(2, {})

    def OpenPipeWireRemote(self, sender, params, invocation):
        session_path, _options = params
        session = self.session_of(sender, session_path, invocation)
        if session is None:
            return
        self.log(call="OpenPipeWireRemote")
        if session["state"] != "started":
            invocation.return_dbus_error("org.freedesktop.portal.Error.Failed",
                                         "the session has not started")
            return
        runtime = os.environ.get("PIPEWIRE_RUNTIME_DIR") or os.environ["XDG_RUNTIME_DIR"]
        remote = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        remote.connect(os.path.join(runtime, "pipewire-0"))
        fds = Gio.UnixFDList.new_from_array([remote.detach()])
        invocation.return_value_with_unix_fd_list(GLib.Variant("(h)", (0,)), fds)

    # -- GlobalShortcuts (with --global-shortcuts) ---------------------------------------------

    def on_shortcuts_call(self, connection, sender, path, interface, method, params, invocation):
        # The options as sent, with their types, which unpacking loses.
        self.raw_options = params.get_child_value(0) if method == "CreateSession" else None
        self.dispatch("shortcuts portal",
                      lambda unpacked: getattr(self, "Shortcuts" + method)(sender, unpacked,
                                                                           invocation),
                      method, params, invocation)

    def on_shortcuts_property(self, connection, sender, path, interface, name):
        return GLib.Variant("u", 1)

    def ShortcutsCreateSession(self, sender, params, invocation):
        (options,) = params
        # Unpacked, the options lose their types: the raw value tells what was sent.
        given = self.raw_options.lookup_value("shortcuts", None)
        self.log(call="GlobalShortcuts.CreateSession",
                 shortcuts_type=given.get_type_string() if given is not None else None,
                 shortcuts=[{"id": sid, "description": props.get("description"),
                             "preferred_trigger": props.get("preferred_trigger")}
                            for sid, props in (given.unpack() if given is not None and
                                               given.get_type_string() == "a(sa{sv})" else [])])
        more = {}
        if self.args.kde and given is not None and given.get_type_string() == "a(sa{sv})":
            # KDE's backend registers them here, with the desktop's own key settings.
            taken = set(self.args.taken)
            more["registered"] = [(sid, props) for sid, props in given.unpack() if sid not in taken]
        self.open_session(sender, options, invocation, "shortcuts", **more)

    def ShortcutsBindShortcuts(self, sender, params, invocation):
        session_path, shortcuts, _parent, options = params
        session = self.session_of(sender, session_path, invocation)
        if session is None:
            return
        self.log(call="BindShortcuts", shortcuts=[
            {"id": sid, "description": props.get("description"),
             "preferred_trigger": props.get("preferred_trigger")} for sid, props in shortcuts])
        taken = set(self.args.taken)
        # KDE's answers with what CreateSession registered, and binds nothing more.
        offered = session.get("registered", []) if self.args.kde else shortcuts
        bound = [(sid, {"description": GLib.Variant("s", props.get("description", "")),
                        "trigger_description": GLib.Variant("s", props.get("preferred_trigger", ""))})
                 for sid, props in offered if sid not in taken]
        # The desktop's dialog for the combinations: chosen, closed by the user, or failed.
        response = {"grant": 0, "cancel": 1, "refuse": 2}[self.args.shortcuts_answer]
        if response == 0:
            session["bound"] = [sid for sid, _ in bound]
        results = {"shortcuts": GLib.Variant("a(sa{sv})", bound)} if response == 0 else {}
        everything = GLib.Variant("(ua{sv})", (0, {"shortcuts": GLib.Variant(
            "a(sa{sv})", [(sid, {}) for sid, _ in shortcuts])}))
        self.reply_request(invocation, sender, options, self.now(response, results), everything)

    def on_command(self, stream, condition):
        # "press ID" and "release ID" from the test, as the desktop sends them for every session
        # that bound ID.
        line = stream.readline()
        if not line:
            return GLib.SOURCE_REMOVE
        words = line.split()
        forged = len(words) == 3 and words[0] == "forge"
        if forged:
            words = words[1:]
        if len(words) == 2 and words[0] in ("press", "release"):
            member = "Activated" if words[0] == "press" else "Deactivated"
            for path, session in self.sessions.items():
                if words[1] not in session.get("bound", []):
                    continue
                params = GLib.Variant("(osta{sv})", (path, words[1], 0, {}))
                if forged:
                    self.forge(PORTAL_PATH, "org.freedesktop.portal.GlobalShortcuts", member,
                               params, session["sender"])
                else:
                    self.connection.emit_signal(
                        session["sender"], PORTAL_PATH, "org.freedesktop.portal.GlobalShortcuts",
                        member, params)
            self.connection.flush_sync(None)
            print("done", flush=True)
        return GLib.SOURCE_CONTINUE

    # -- life --------------------------------------------------------------------------------

    def run(self):
        loop = GLib.MainLoop()
        self.connection = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        # Another program on the same bus, for --forge and the "forge" lines.
        self.forger = Gio.DBusConnection.new_for_address_sync(
            Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None),
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
            Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        self.connection.register_object(PORTAL_PATH, SCREENCAST, self.on_call, self.on_property,
                                        None)
        if self.args.global_shortcuts:
            self.connection.register_object(PORTAL_PATH, SHORTCUTS, self.on_shortcuts_call,
                                            self.on_shortcuts_property, None)
            GLib.io_add_watch(sys.stdin, GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP,
                              self.on_command)

        def acquired(*_):
            print("ready", flush=True)

        def lost(*_):
            print("screencast portal: the bus name is taken", file=sys.stderr)
            loop.quit()

        Gio.bus_own_name_on_connection(self.connection, BUS_NAME,
                                       Gio.BusNameOwnerFlags.DO_NOT_QUEUE, acquired, lost)

        def close_all():
            # The desktop ends the sharing (the user pressed its stop button).
            for path in list(self.sessions):
                self.close_session(path)
            return GLib.SOURCE_CONTINUE

        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, close_all)
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR2, self.release_held)
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGHUP, self.forge_closed)
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
        loop.run()


def main():
    parser = argparse.ArgumentParser()
    source = parser.add_mutually_exclusive_group(required=True)
    source.add_argument("--node", type=int, help="the PipeWire node of the monitor's stream")
    source.add_argument("--mutter", action="store_true",
                        help="record the primary monitor of GNOME's compositor on this bus")
    parser.add_argument("--size", type=lambda s: tuple(int(v) for v in s.split("x")),
                        default=(2560, 1440))
    parser.add_argument("--dialog", choices=["pick", "cancel", "refuse", "hold"], default="pick")
    parser.add_argument("--forge", action="store_true",
                        help="another connection answers each Start and BindShortcuts first")
    parser.add_argument("--kde", action="store_true",
                        help="GlobalShortcuts as KDE Plasma 5.27's backend answers it")
    parser.add_argument("--state", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--global-shortcuts", action="store_true",
                        help="also serve GlobalShortcuts, pressed by 'press ID' and 'release ID' "
                             "lines on standard input")
    parser.add_argument("--shortcuts-answer", choices=["grant", "cancel", "refuse"],
                        default="grant",
                        help="how the desktop answers BindShortcuts: it binds them, the user "
                             "closes its dialog (response 1), or it fails (response 2)")
    parser.add_argument("--taken", action="append", default=[],
                        help="a shortcut id the desktop does not bind (held by another program)")
    Portal(parser.parse_args()).run()


if __name__ == "__main__":
    main()
