"""The real program on GNOME's Wayland compositor, as a user's GNOME session has it: mutter as the
display server (headless, one 1920x1080 monitor) with the Xwayland it starts, the program's
window on that Xwayland, its screenshots through the ScreenCast portal. The portal on the bus is
the stand-in of tests/fakes/portal with mutter's own recording of the monitor behind it: GNOME's
portal would show its dialog, which nothing can answer headless, and then hand out the same
recording. The window is resized from its edges as on X11."""

import os
import subprocess
import time
import unittest

from desktops import SYSTEM_PYTHON, Gnome, read_line
from page import Page
from tavelo_session import Sandbox, Session, main, main_window, wait_until, window_info, window_property
from window_edges import EdgeChecks

X_PAINT = os.environ.get("TAVELO_X_PAINT", "")
PORTAL_DIR = os.environ.get("TAVELO_PORTAL_DIR", "")
# Another application's window, in the lower right corner of the screen.
PATCH = (1560, 760, 300, 240)
PATCH_COLOUR = (0x20, 0xC0, 0x50)
# Nothing listens there: the program's requests stay on this machine and fail at once.
NOWHERE = "http://127.0.0.1:9"


class WaylandSandbox(Sandbox):
    """The program as the desktop starts it: without GDK_BACKEND, so it chooses X11 itself."""

    def env(self, **extra):
        env = super().env(**extra)
        env.pop("GDK_BACKEND", None)
        env.update(TAVELO_BACKEND_URL=NOWHERE, TAVELO_LLM_URL=NOWHERE, TAVELO_SPEECH_URL="ws://127.0.0.1:9")
        return env


class MutterPointer:
    """mutter's own pointer, through mutter_pointer.py on the desktop's bus."""

    def __init__(self, env):
        self.process = subprocess.Popen([SYSTEM_PYTHON, os.path.join(os.path.dirname(__file__), "mutter_pointer.py")],
                                        env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if read_line(self.process.stdout, 20, "mutter's pointer") != "ready\n":
            raise AssertionError("mutter's remote-desktop pointer did not start")

    def command(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        answer = read_line(self.process.stdout, 20, "mutter's pointer")
        if answer != "ok\n":
            raise AssertionError(f"mutter's pointer answered {answer!r} to {line!r}")

    def move(self, x, y):
        self.command(f"move {x} {y}")

    def down(self):
        self.command("down")

    def up(self):
        self.command("up")

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=10)
        self.process.stdout.close()


def near(colour, expected):
    return all(abs(a - b) <= 12 for a, b in zip(colour, expected))


def dark_grey(colour):
    """The page's own dark background, unlike mutter's blue desktop and the other window."""
    return max(colour) < 60 and max(colour) - min(colour) <= 12


def root_windows(name):
    """The windows of a property of the root window ("NAME(WINDOW): window id # 0x400003, ...")."""
    out = subprocess.run(["xprop", "-root", name], capture_output=True, text=True, timeout=10).stdout
    return [int(w, 16) for w in out.split("#", 1)[1].replace(",", " ").split()] if "#" in out else []


# The resize from the window's edges (EdgeChecks) runs here as under openbox: mutter is the window
# manager of its Xwayland.
class GnomeWaylandTest(EdgeChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.saved = dict(os.environ)
        cls.desktop = Gnome(PORTAL_DIR)
        try:
            # xprop, xwininfo and xdotool, and the program started below, reach mutter's Xwayland.
            os.environ.update(cls.desktop.env)
            os.environ.pop("GDK_BACKEND", None)
            x, y, w, h = PATCH
            cls.patch = subprocess.Popen([X_PAINT, str(x), str(y), str(w), str(h), "%02x%02x%02x" % PATCH_COLOUR],
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            if read_line(cls.patch.stdout, 20, "the other window") != "shown\n":
                raise AssertionError("the other window did not show")
            cls.patch_window = int(subprocess.run(["xdotool", "search", "--name", "^x_paint$"], capture_output=True,
                                                  text=True, timeout=10).stdout.split()[0])
            cls.sandbox = WaylandSandbox()
            cls.session = Session(cls.sandbox)
            cls.window = main_window(cls.session.pid())
            # The edges' drags with the pointer that mutter's resize follows.
            cls.pointer = MutterPointer(cls.desktop.base_env())
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if isinstance(getattr(cls, "pointer", None), MutterPointer):
            cls.pointer.close()
        if getattr(cls, "session", None) is not None:
            cls.session.close()
        if getattr(cls, "patch", None) is not None:
            cls.patch.stdin.close()
            cls.patch.wait(timeout=10)
            cls.patch.stdout.close()
        if getattr(cls, "sandbox", None) is not None:
            cls.sandbox.remove()
        os.environ.clear()
        os.environ.update(cls.saved)
        cls.desktop.close()

    def geometry(self):
        info = window_info(self.window)
        return info["x"], info["y"], info["width"], info["height"]

    def test_the_window_floats_above_every_other_on_every_workspace(self):
        # mutter, the window manager of its Xwayland, took the window's requests.
        state = window_property(self.window, "_NET_WM_STATE") or ""
        for atom in ("_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY", "_NET_WM_STATE_SKIP_TASKBAR",
                     "_NET_WM_STATE_SKIP_PAGER"):
            self.assertIn(atom, state)
        self.assertEqual(window_property(self.window, "_NET_WM_DESKTOP"), "4294967295")
        self.assertIn("mutter", (window_property(
            root_windows("_NET_SUPPORTING_WM_CHECK")[0], "_NET_WM_NAME") or "").lower())

        # The other application raised and focused: it has the focus, the program stays above it.
        self.patch.stdin.write("raise\n")
        self.patch.stdin.flush()
        self.assertEqual(read_line(self.patch.stdout, 20, "the other window"), "raised\n")
        wait_until(lambda: root_windows("_NET_ACTIVE_WINDOW") == [self.patch_window],
                   what="the other window to have the focus")
        stacking = root_windows("_NET_CLIENT_LIST_STACKING")
        self.assertIn(self.patch_window, stacking)
        self.assertGreater(stacking.index(self.window), stacking.index(self.patch_window), stacking)

    def test_moves_stay_inside_the_monitor(self):
        start = self.geometry()
        try:
            self.assertEqual(self.session.invoke("plugin:window|set_position", {"x": 50, "y": 300}), ("ok", None))
            wait_until(lambda: self.geometry()[:2] == (50, 300), what="the window at (50, 300)")
            # Each move is placed by mutter before the next one reads the position.
            for direction, expected in (("left", (20, 300)), ("down", (20, 400)), ("down", (20, 500)),
                                        # 1080 - 520 - 20 = 540 is the lowest top edge of the window.
                                        ("down", (20, 540)), ("right", (120, 540))):
                self.assertEqual(self.session.invoke("move_window_position", {"position": direction}), ("ok", None))
                wait_until(lambda: self.geometry()[:2] == expected, what=f"the move {direction} to {expected}")
                self.assertEqual(self.session.invoke("plugin:window|outer_position"),
                                 ("ok", {"x": expected[0], "y": expected[1]}))
            self.assertEqual(self.session.invoke("move_window_position", {"position": "Up"}),
                             ("error", "Unknown position: Up"))
            time.sleep(0.3)
            self.assertEqual(self.geometry()[:2], (120, 540))
            self.assertEqual(self.session.invoke("plugin:window|outer_position"), ("ok", {"x": 120, "y": 540}))
            self.assertIn("[tavelo] Window moved down by 100px", self.session.program_output())
        finally:
            self.session.invoke("plugin:window|set_position", {"x": start[0], "y": start[1]})
            wait_until(lambda: self.geometry()[:2] == start[:2], what="the window back where it opened")

    def test_collapse_to_the_bar_and_back(self):
        page = Page(self.session)
        start = self.geometry()
        try:
            self.assertEqual(self.session.invoke("plugin:window|set_position", {"x": 300, "y": 200}), ("ok", None))
            wait_until(lambda: self.geometry() == (300, 200, 900, 520), what="the window at (300, 200)")
            page.click_button("Collapse")
            wait_until(lambda: self.geometry() == (530, 200, 440, 44), what="the 440 by 44 bar under the middle")
            page.click_button("Expand")
            wait_until(lambda: self.geometry() == (300, 200, 900, 520), what="the window's geometry back")
        finally:
            self.session.invoke("plugin:window|set_position", {"x": start[0], "y": start[1]})
            wait_until(lambda: self.geometry()[:2] == start[:2], what="the window back where it opened")

    def pixels(self, base64_jpeg, points):
        """The colours at the points of the JPEG, decoded by the page's own web view."""
        return self.session.execute_async(
            "const [data, points] = arguments; const done = arguments[arguments.length - 1];"
            "const image = new Image();"
            "image.onload = () => { const c = document.createElement('canvas');"
            "  c.width = image.width; c.height = image.height; const g = c.getContext('2d');"
            "  g.drawImage(image, 0, 0);"
            "  done(points.map(([x, y]) => Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3)))); };"
            "image.onerror = () => done('undecodable');"
            "image.src = 'data:image/jpeg;base64,' + data;", base64_jpeg, points)

    def fresh_screenshot(self):
        """A screenshot taken now: periodic capture restarted captures at once."""
        restarted = time.monotonic()
        self.assertEqual(self.session.invoke("stop_periodic_capture"), ("ok", None))
        self.assertEqual(self.session.invoke("start_periodic_capture"), ("ok", None))

        def taken():
            status, info = self.session.invoke("get_latest_screenshot")
            self.assertEqual(status, "ok", info)
            return info if info and info["age_ms"] <= (time.monotonic() - restarted) * 1000 else None
        return wait_until(taken, timeout=30, what="a screenshot after the restart")

    def test_screenshots_are_the_real_screen_through_the_portal(self):
        start = self.geometry()
        # The program's window over the upper left part of the other window, which is then raised.
        self.assertEqual(self.session.invoke("plugin:window|set_position", {"x": 800, "y": 400}), ("ok", None))
        try:
            wait_until(lambda: self.geometry()[:2] == (800, 400), what="the window at (800, 400)")
            self.patch.stdin.write("raise\n")
            self.patch.stdin.flush()
            self.assertEqual(read_line(self.patch.stdout, 20, "the other window"), "raised\n")
            window_only, both, patch_only = (1000, 800), (1630, 840), (1780, 960)
            points = [window_only, both, patch_only]

            # Each screenshot is what the screen shows: wait for one in which the page has drawn.
            def drawn():
                info = self.fresh_screenshot()
                self.assertEqual((info["width"], info["height"]), (1920, 1080))
                colours = self.pixels(info["base64"], points)
                self.assertNotEqual(colours, "undecodable")
                return colours if dark_grey(colours[1]) else None
            colours = wait_until(drawn, timeout=60, interval=0.5, what="a screenshot with the program's window")
            self.assertTrue(near(colours[2], PATCH_COLOUR), f"the other window is not in the screenshot: {colours}")
            # Above the raised window, and in the recording: nothing keeps it out of screen capture.
            self.assertTrue(near(colours[1], colours[0]), f"the other window is above the program's: {colours}")
        finally:
            self.session.invoke("plugin:window|set_position", {"x": start[0], "y": start[1]})
            wait_until(lambda: self.geometry()[:2] == start[:2], what="the window back where it opened")

        # Through the portal: the user was asked once, one session served every capture, and the
        # portal handed out mutter's recording of its monitor.
        self.assertEqual([c["dialog"] for c in self.desktop.portal_calls("Start")], [True])
        self.assertEqual(len(self.desktop.portal_calls("CreateSession")), 1)
        self.assertEqual([c["output"] for c in self.desktop.portal_calls("RecordMonitor")], ["Meta-0"])
        token = os.path.join(self.sandbox.root, "config", "com.tavelo.app", "screencast-restore-token")
        self.assertTrue(os.path.exists(token))


if __name__ == "__main__":
    main()
