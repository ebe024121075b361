"""Real Wayland desktops for the program's tests, each private to the test that starts it: its own
D-Bus session bus, runtime folder, PipeWire daemon with WirePlumber, compositor and Xwayland.

    with Gnome(portal_dir) as desktop:      # mutter, headless, one 1920x1080 monitor
        os.environ.update(desktop.env)      # DISPLAY (its Xwayland), WAYLAND_DISPLAY, the bus ...

Every process is started in a process group of its own and the whole group is stopped at the end,
so nothing that a compositor starts itself (Xwayland) outlives the test. Every wait has a deadline.
"""

import glob
import os
import re
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

from process_groups import read_log, stop_groups

# The interpreter of Debian's python3-gi, for the portal's stand-in.
SYSTEM_PYTHON = "/usr/bin/python3"
X11_SOCKETS = "/tmp/.X11-unix"
MASK_SERVICES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                             "scripts", "mask-desktop-services")


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise RuntimeError(f"desktop: {what} did not happen within {timeout} s")
        time.sleep(0.05)


def x_accepts_clients(env):
    """Whether the X server of `env` answers a client. The compositor starts its Xwayland for the
    first client that asks, which on a busy machine takes longer than one try waits."""
    try:
        return subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env,
                              capture_output=True, timeout=10).returncode == 0
    except subprocess.TimeoutExpired:
        return False


def read_line(stream, timeout, what):
    """The next line a child writes on its standard output, within the deadline."""
    if not select.select([stream], [], [], timeout)[0]:
        raise RuntimeError(f"desktop: {what} said nothing within {timeout} s")
    return stream.readline()


def ensure_x11_socket_folder():
    """X servers keep their sockets in /tmp/.X11-unix, world-writable with the sticky bit (what
    systemd-tmpfiles makes at boot). mutter refuses to start Xwayland when the folder has any
    other mode, and makes it with the process's umask itself when it is missing."""
    try:
        os.mkdir(X11_SOCKETS, 0o1777)
    except FileExistsError:
        pass
    info = os.lstat(X11_SOCKETS)
    if stat.S_IMODE(info.st_mode) != 0o1777 and info.st_uid == os.getuid() == 0:
        os.chmod(X11_SOCKETS, 0o1777)


class LockedXDisplays:
    """Lock files for the X displays that have a socket in /tmp/.X11-unix and no lock file, held
    while a compositor picks its Xwayland's display. Xvfb started with -displayfd (as the test
    session and several tests start it) writes no lock file, and KWin takes the first display
    without one: it replaces that display's socket with its own before it finds the display in
    use, and the Xvfb behind it can no longer be reached by any new client."""

    def __init__(self):
        self.paths = []
        for socket in glob.glob(os.path.join(X11_SOCKETS, "X[0-9]*")):
            number = os.path.basename(socket)[1:]
            if not number.isdigit():
                continue
            lock = f"/tmp/.X{number}-lock"
            try:
                fd = os.open(lock, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o444)
            except FileExistsError:
                continue
            # The format X servers write: the pid of a live process, right-aligned in 10 places.
            os.write(fd, b"%10d\n" % os.getpid())
            os.close(fd)
            self.paths.append(lock)

    def release(self):
        for lock in self.paths:
            try:
                os.unlink(lock)
            except FileNotFoundError:
                pass
        self.paths = []


class Desktop:
    """What both desktops share: the folder, the bus, PipeWire, the processes and their logs."""

    def __init__(self, prefix):
        self.root = tempfile.mkdtemp(prefix=prefix)
        os.chmod(self.root, 0o755)
        self.run_dir = os.path.join(self.root, "run")
        os.mkdir(self.run_dir, 0o700)
        self.processes = []
        self.logs = []
        self.bus = f"unix:path={self.root}/bus"
        self.env = {}

    def base_env(self, **extra):
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "GDK_BACKEND",
                            "PIPEWIRE_RUNTIME_DIR", "SWAYSOCK", "I3SOCK")}
        env.update(XDG_RUNTIME_DIR=self.run_dir, DBUS_SESSION_BUS_ADDRESS=self.bus,
                   GSETTINGS_BACKEND="memory", NO_AT_BRIDGE="1")
        env.update(extra)
        return env

    def start(self, name, argv, env, **kwargs):
        log_path = os.path.join(self.root, f"{name}.log")
        log = open(log_path, "ab")
        self.logs.append(log_path)
        kwargs.setdefault("stdout", log)
        process = subprocess.Popen(argv, env=env, stderr=log, start_new_session=True, **kwargs)
        log.close()
        self.processes.append(process)
        return process

    def start_bus_and_pipewire(self, env, startable=()):
        """The session's bus starts none of the machine's desktop portals, portal backends and
        shortcut daemons on demand, except the names in `startable`: the desktop's own are the
        test's to start."""
        services = os.path.join(self.root, "bus-data")
        subprocess.run([MASK_SERVICES, os.path.join(services, "dbus-1", "services"), *startable],
                       check=True, timeout=30)
        self.start("dbus", ["dbus-daemon", "--session", "--nofork", "--nopidfile",
                            f"--address={self.bus}"], dict(env, XDG_DATA_HOME=services))
        wait_for(lambda: os.path.exists(f"{self.root}/bus"), 20, "the session bus")
        self.start("pipewire", ["pipewire"], env)
        wait_for(lambda: os.path.exists(os.path.join(self.run_dir, "pipewire-0")), 20,
                 "PipeWire's start")
        self.start("wireplumber", ["wireplumber"], env)

    def log_text(self, name):
        return read_log(self.root, name)

    def dump_logs(self):
        for path in self.logs:
            with open(path, errors="replace") as f:
                text = f.read()
            print(f"----- {os.path.basename(path)} (last 60 lines)", file=sys.stderr)
            print("\n".join(text.splitlines()[-60:]), file=sys.stderr)

    def close(self):
        stop_groups(self.processes)
        self.processes = []
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, kind, *_):
        if kind is not None:
            self.dump_logs()
        self.close()


class Gnome(Desktop):
    """GNOME's compositor as a user's GNOME Wayland session has it: mutter as the Wayland display
    server, headless with one 1920x1080 virtual monitor, and the Xwayland it starts for X11
    programs. With `portal_dir`, the ScreenCast portal's stand-in of tests/fakes/portal owns the
    portal's name on the session's bus and hands out mutter's own recording of the monitor."""

    WAYLAND_DISPLAY = "wayland-tavelo"

    def __init__(self, portal_dir=None, dialog="pick"):
        super().__init__("tavelo-gnome-")
        try:
            ensure_x11_socket_folder()
            env = self.base_env()
            self.start_bus_and_pipewire(env)
            self.mutter = self.start(
                "mutter", ["mutter", "--wayland", "--headless", "--virtual-monitor", "1920x1080",
                           "--sm-disable", f"--wayland-display={self.WAYLAND_DISPLAY}"], env)
            display = wait_for(self._x_display, 30, "mutter's Xwayland")
            auth = wait_for(lambda: glob.glob(os.path.join(self.run_dir, ".mutter-Xwaylandauth.*")),
                            10, "Xwayland's authority file")[0]
            self.env = self.base_env(DISPLAY=display, XAUTHORITY=auth,
                                     WAYLAND_DISPLAY=self.WAYLAND_DISPLAY,
                                     XDG_SESSION_TYPE="wayland", XDG_CURRENT_DESKTOP="GNOME")
            wait_for(lambda: x_accepts_clients(self.env), 60, "Xwayland to accept clients")
            self.portal_log = os.path.join(self.root, "portal-calls.log")
            self.portal = None
            if portal_dir is not None:
                self.portal = portal = self.start(
                    "portal", [SYSTEM_PYTHON, os.path.join(portal_dir, "screencast_portal.py"),
                               "--mutter", "--dialog", dialog, "--state",
                               os.path.join(self.root, "portal-state.json"),
                               "--log", self.portal_log], env, stdout=subprocess.PIPE)
                if read_line(portal.stdout, 20, "the portal's stand-in").strip() != b"ready":
                    raise RuntimeError("desktop: the portal's stand-in did not start")
        except BaseException:
            self.dump_logs()
            self.close()
            raise

    def _x_display(self):
        if self.mutter.poll() is not None:
            raise RuntimeError(f"desktop: mutter ended with {self.mutter.returncode}:\n"
                               f"{self.log_text('mutter')}")
        m = re.search(r"Using public X11 display (:\d+)", self.log_text("mutter"))
        return m.group(1) if m else None

    def answer_dialogs(self):
        """The user picks the monitor in the stand-in's dialogs still open (dialog="hold")."""
        os.kill(self.portal.pid, signal.SIGUSR2)

    def portal_calls(self, name):
        import json
        try:
            with open(self.portal_log) as f:
                return [e for e in map(json.loads, filter(str.strip, f)) if e["call"] == name]
        except FileNotFoundError:
            return []


class Kde(Desktop):
    """KDE Plasma's compositor as a user's Plasma Wayland session has it: KWin as the Wayland
    display server, on a virtual 1920x1080 output, with the Xwayland it starts and the global
    shortcuts' service it carries inside (kglobalaccel). The bus starts the desktop portal with
    KDE's own backend when a program first asks for it, as in a Plasma session, or `start_portal`
    does. Programs named in `fake_input_clients` may use KWin's fake-input interface."""

    WAYLAND_DISPLAY = "wayland-tavelo"
    SCRIPT_MARK = "tavelo-kwin-script"

    def __init__(self, fake_input_clients=()):
        super().__init__("tavelo-kde-")
        self.scripts = 0
        try:
            ensure_x11_socket_folder()
            self.home = {name: os.path.join(self.root, name) for name in ("config", "data", "cache")}
            for folder in self.home.values():
                os.mkdir(folder)
            # Windows without KWin's decorations: its fallback theme needs Plasma's QML modules,
            # which a session without Plasma's shell lacks, and KWin stops when it cannot load it.
            with open(os.path.join(self.home["config"], "kwinrc"), "w") as f:
                f.write("[org.kde.kdecoration2]\nNoPlugin=true\n")
            # KWin grants a protected interface to a program whose desktop entry asks for it.
            apps = os.path.join(self.home["data"], "applications")
            os.mkdir(apps)
            for i, program in enumerate(fake_input_clients):
                with open(os.path.join(apps, f"tavelo-test-input-{i}.desktop"), "w") as f:
                    f.write("[Desktop Entry]\nType=Application\nName=Test input\nNoDisplay=true\n"
                            f"Exec={os.path.realpath(program)}\n"
                            "X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input\n")
            desktop_env = dict(XDG_CURRENT_DESKTOP="KDE", KDE_FULL_SESSION="true",
                               KDE_SESSION_VERSION="5", XDG_SESSION_TYPE="wayland",
                               XDG_CONFIG_HOME=self.home["config"], XDG_DATA_HOME=self.home["data"],
                               XDG_CACHE_HOME=self.home["cache"])
            env = self.base_env(**desktop_env)
            # The portal with KDE's backend and the permission store it keeps its grants in start
            # on demand, as in a Plasma session; every other desktop's backend stays masked.
            self.start_bus_and_pipewire(env, startable=("org.freedesktop.portal.Desktop",
                                                        "org.freedesktop.impl.portal.desktop.kde",
                                                        "org.freedesktop.impl.portal.PermissionStore"))
            # The packaged binary carries the file capability cap_sys_resource, which a
            # container's bounding set may lack, and then it cannot be executed at all; a copy
            # has none. KWin's own Qt platform plugin loads only into a program of this name.
            kwin = os.path.join(self.root, "bin", "kwin_wayland")
            os.mkdir(os.path.dirname(kwin))
            shutil.copy(shutil.which("kwin_wayland") or "/usr/bin/kwin_wayland", kwin)
            # KWin starts its programs once its Xwayland is up, with DISPLAY set.
            x_info = os.path.join(self.root, "x-display")
            announce = f'echo "$DISPLAY" > {x_info}.part && mv {x_info}.part {x_info} && exec sleep 1000000'
            displays = LockedXDisplays()
            try:
                self.kwin = self.start(
                    "kwin", [kwin, "--virtual", "--xwayland", "--no-lockscreen", "--width", "1920",
                             "--height", "1080", "--socket", self.WAYLAND_DISPLAY, f"sh -c '{announce}'"],
                    dict(env, QT_LOGGING_RULES="kwin_scripting=true"))
                display = wait_for(lambda: self._x_display(x_info), 60, "KWin's Xwayland")
            finally:
                displays.release()
            self.env = self.base_env(DISPLAY=display, WAYLAND_DISPLAY=self.WAYLAND_DISPLAY,
                                     **desktop_env)
            for variable in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"):
                del self.env[variable]
            wait_for(lambda: x_accepts_clients(self.env), 60, "Xwayland to accept clients")
            wait_for(lambda: self.has_owner("org.kde.kglobalaccel"), 30, "KWin's global shortcuts")
            # What a Plasma session hands the bus, for the portal that the bus starts.
            subprocess.run(["dbus-update-activation-environment", "DISPLAY", "WAYLAND_DISPLAY",
                            "XDG_CURRENT_DESKTOP", "KDE_FULL_SESSION", "KDE_SESSION_VERSION",
                            "XDG_SESSION_TYPE", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"],
                           env=dict(env, DISPLAY=display, WAYLAND_DISPLAY=self.WAYLAND_DISPLAY),
                           check=True, timeout=20)
        except BaseException:
            self.dump_logs()
            self.close()
            raise

    def _x_display(self, x_info):
        if self.kwin.poll() is not None:
            raise RuntimeError(f"desktop: KWin ended with {self.kwin.returncode}:\n"
                               f"{self.log_text('kwin')}")
        try:
            with open(x_info) as f:
                return f.read().strip() or None
        except FileNotFoundError:
            return None

    def has_owner(self, name):
        out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                              "--object-path", "/org/freedesktop/DBus", "--method",
                              "org.freedesktop.DBus.NameHasOwner", name],
                             env=self.env or self.base_env(), capture_output=True, text=True,
                             timeout=20).stdout
        return "true" in out

    def start_portal(self):
        """The desktop portal, started as anything that used it before would have started it: by
        the bus, which starts KDE's backend for it in turn."""
        subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.portal.Desktop",
                        "--object-path", "/org/freedesktop/portal/desktop", "--method",
                        "org.freedesktop.DBus.Properties.Get",
                        "org.freedesktop.portal.GlobalShortcuts", "version"],
                       env=self.env, capture_output=True, timeout=60)
        wait_for(lambda: self.has_owner("org.freedesktop.portal.Desktop"), 30, "the desktop portal")

    def windows(self):
        """KWin's windows from the bottom of its stacking order to the top, as a KWin script sees
        them: for each its caption, class, process, whether it is active, above, on all desktops,
        out of the task bar, its X11 window (0 for a Wayland one) and its frame."""
        import json
        self.scripts += 1
        mark = f"{self.SCRIPT_MARK}-{self.scripts}"
        path = os.path.join(self.root, f"{mark}.js")
        with open(path, "w") as f:
            f.write("var out = [];\n"
                    "var order = workspace.clientList().slice();\n"
                    "order.sort(function (a, b) { return a.stackingOrder - b.stackingOrder; });\n"
                    "for (var i = 0; i < order.length; i++) { var w = order[i];\n"
                    "  if (w.desktopWindow || w.dock || w.specialWindow && !w.dialog) continue;\n"
                    "  var g = w.frameGeometry;\n"
                    "  out.push({caption: String(w.caption), class: String(w.resourceClass),\n"
                    "            pid: w.pid, active: w.active, above: w.keepAbove,\n"
                    "            all_desktops: w.onAllDesktops, skip_taskbar: w.skipTaskbar,\n"
                    "            x11: w.windowId || 0,\n"
                    "            frame: [g.x, g.y, g.width, g.height]}); }\n"
                    f"print('{mark} ' + JSON.stringify(out));\n")
        call = ["gdbus", "call", "--session", "--dest", "org.kde.KWin"]
        def run(*args):
            done = subprocess.run(call + list(args), env=self.env, capture_output=True, text=True,
                                  timeout=20)
            if done.returncode != 0:
                raise RuntimeError(f"desktop: KWin's scripting failed: {done.stderr.strip()}")
            return done.stdout
        run("--object-path", "/Scripting", "--method", "org.kde.kwin.Scripting.loadScript", path, mark)
        try:
            run("--object-path", "/Scripting", "--method", "org.kde.kwin.Scripting.start")

            def printed():
                m = re.search(re.escape(mark) + r" (\[.*\])", self.log_text("kwin"))
                return m.group(1) if m else None
            return json.loads(wait_for(printed, 20, "the KWin script's answer"))
        finally:
            subprocess.run(call + ["--object-path", "/Scripting", "--method",
                                   "org.kde.kwin.Scripting.unloadScript", mark],
                           env=self.env, capture_output=True, timeout=20)
