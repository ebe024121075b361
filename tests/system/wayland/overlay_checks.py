"""What the tests of every Wayland desktop share: the program as a desktop starts it, the root
window's lists, and the window's moves and collapse, which every desktop that keeps them places
the same on its 1920x1080 monitor."""

import subprocess
import time

from desktops import read_line
from page import Page
from tavelo_session import Sandbox, wait_until, window_info

# Nothing listens there: the program's requests stay on this machine and fail at once.
NOWHERE = "http://127.0.0.1:9"


class WaylandSandbox(Sandbox):
    """The program as the desktop starts it: without GDK_BACKEND, so it chooses X11 itself."""

    def env(self, **extra):
        env = super().env(**extra)
        env.pop("GDK_BACKEND", None)
        env.update(TAVELO_BACKEND_URL=NOWHERE, TAVELO_LLM_URL=NOWHERE, TAVELO_SPEECH_URL="ws://127.0.0.1:9")
        return env


def root_windows(name):
    """The windows of a property of the root window ("NAME(WINDOW): window id # 0x400003, ...")."""
    out = subprocess.run(["xprop", "-root", name], capture_output=True, text=True, timeout=10).stdout
    return [int(w, 16) for w in out.split("#", 1)[1].replace(",", " ").split()] if "#" in out else []


class WindowPlacement:
    """Checks of a test class with `session` (the program) and `window` (its X11 window)."""

    def geometry(self):
        info = window_info(self.window)
        return info["x"], info["y"], info["width"], info["height"]

    def test_moves_stay_inside_the_monitor(self):
        start = self.geometry()
        try:
            self.assertEqual(self.session.invoke("plugin:window|set_position", {"x": 50, "y": 300}), ("ok", None))
            wait_until(lambda: self.geometry()[:2] == (50, 300), what="the window at (50, 300)")
            # Each move is placed by the desktop before the next one reads the position.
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


def show_other_x11_window(x_paint, rect, colour):
    """Another application's X11 window of one colour at `rect`: its process (which raises the
    window on "raise") and its window."""
    x, y, w, h = rect
    process = subprocess.Popen([x_paint, str(x), str(y), str(w), str(h), "%02x%02x%02x" % colour],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    if read_line(process.stdout, 20, "the other window") != "shown\n":
        process.kill()
        raise AssertionError("the other window did not show")
    window = int(subprocess.run(["xdotool", "search", "--name", "^x_paint$"], capture_output=True,
                                text=True, timeout=10).stdout.split()[0])
    return process, window
