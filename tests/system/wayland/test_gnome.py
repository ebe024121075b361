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
from overlay_checks import WaylandSandbox, WindowPlacement, root_windows, show_other_x11_window
from tavelo_session import (close_desktop, main, on_desktop, start_program, wait_until,
                            window_property)
from window_edges import EdgeChecks

X_PAINT = os.environ.get("TAVELO_X_PAINT", "")
PORTAL_DIR = os.environ.get("TAVELO_PORTAL_DIR", "")
# Another application's window, in the lower right corner of the screen.
PATCH = (1560, 760, 300, 240)
PATCH_COLOUR = (0x20, 0xC0, 0x50)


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


# The resize from the window's edges (EdgeChecks) runs here as under openbox: mutter is the window
# manager of its Xwayland.
class GnomeWaylandTest(WindowPlacement, EdgeChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        def start():
            cls.patch, cls.patch_window = show_other_x11_window(X_PAINT, PATCH, PATCH_COLOUR)
            start_program(cls, WaylandSandbox())
            # The edges' drags with the pointer that mutter's resize follows.
            cls.pointer = MutterPointer(cls.desktop.base_env())

        # xprop, xwininfo and xdotool, and the program started below, reach mutter's Xwayland.
        on_desktop(cls, Gnome(PORTAL_DIR), start, unset=["GDK_BACKEND"])

    @classmethod
    def tearDownClass(cls):
        if isinstance(getattr(cls, "pointer", None), MutterPointer):
            cls.pointer.close()
        if getattr(cls, "patch", None) is not None:
            cls.patch.stdin.close()
            cls.patch.wait(timeout=10)
            cls.patch.stdout.close()
        close_desktop(cls)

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


class GnomeScreenSharingDialogTest(unittest.TestCase):
    """The desktop's screen-sharing dialog, held open by the portal's stand-in as a user who takes
    a while to answer: the window stays above the others except while the dialog waits, so the
    dialog is not hidden beneath it."""

    @classmethod
    def setUpClass(cls):
        on_desktop(cls, Gnome(PORTAL_DIR, dialog="hold"),
                   lambda: start_program(cls, WaylandSandbox()), unset=["GDK_BACKEND"])

    @classmethod
    def tearDownClass(cls):
        close_desktop(cls)

    def state(self):
        return window_property(self.window, "_NET_WM_STATE") or ""

    def test_the_window_is_not_above_while_the_dialog_waits_and_above_again_after(self):
        # The page starts the periodic capture when it loads: the portal's dialog opens.
        starts = wait_until(lambda: self.desktop.portal_calls("Start"), timeout=60,
                            what="the program's request to share the screen")
        self.assertEqual([c["held"] for c in starts], [True])
        # mutter took the window's other states: only the layer above others is left.
        wait_until(lambda: "_NET_WM_STATE_SKIP_TASKBAR" in self.state()
                   and "_NET_WM_STATE_ABOVE" not in self.state(),
                   what="the window out of the layer above others while the dialog waits")
        self.assertIn("_NET_WM_STATE_STICKY", self.state())
        self.assertEqual(self.session.invoke("get_latest_screenshot"), ("ok", None))

        self.desktop.answer_dialogs()
        wait_until(lambda: "_NET_WM_STATE_ABOVE" in self.state(),
                   what="the window above others again once the dialog is answered")

        def taken():
            status, info = self.session.invoke("get_latest_screenshot")
            self.assertEqual(status, "ok", info)
            return info
        info = wait_until(taken, timeout=30, what="the screenshot after the answer")
        self.assertEqual((info["width"], info["height"]), (1920, 1080))
        self.assertIn("_NET_WM_STATE_ABOVE", self.state())


if __name__ == "__main__":
    main()
