"""Resizing the program's window from its edges with the pointer, under a real window manager: the
checks that every desktop's test runs on its own window (EdgeChecks), and a private X11 desktop of
Xvfb with a window manager for the X11 runs (X11Desktop; Openbox). The pointer is driven with xdotool."""

import contextlib
import itertools
import os
import shutil
import subprocess
import tempfile
import time

from page import Page
from process_groups import read_log, stop_groups
from tavelo_session import wait_until, window_info

# The least size the user can give the window (the program's setting).
LEAST = (800, 420)


class XTestPointer:
    """The pointer moved and pressed with xdotool (XTest), as the X server's own input."""

    @staticmethod
    def run(*args):
        subprocess.run(["xdotool", *map(str, args)], check=True, timeout=30)

    def move(self, x, y):
        self.run("mousemove", x, y)

    def down(self):
        self.run("mousedown", 1)

    def up(self):
        self.run("mouseup", 1)


def drag(pointer, start, delta, steps=10, followed=None):
    """Presses the primary button at `start` (screen pixels), moves by `delta` in steps, releases.
    The pauses let the window manager take the pointer before it moves and follow each step; where
    the caller knows what the drag does, the button is released only once `followed()` holds (a
    window manager that resizes as fast as the window redraws may not have caught up on a busy
    machine, and ends the resize where it was when the button went up)."""
    x, y = start
    dx, dy = delta
    pointer.move(x, y)
    time.sleep(0.2)
    pointer.down()
    time.sleep(0.5)
    for i in range(1, steps + 1):
        pointer.move(x + dx * i // steps, y + dy * i // steps)
        time.sleep(0.05)
    time.sleep(0.3)
    pointer.move(x + dx, y + dy)
    time.sleep(0.2)
    if followed is not None:
        wait_until(followed, what="the window to follow the pointer before the button is released")
    pointer.up()


class EdgeChecks:
    """Mixed into a desktop's test case that has `session` (the program's WebDriver session) and
    `window` (its X window), and may set `pointer` to the desktop's own. Each check starts from the window at (300, 200), 900 by 520, and
    leaves it expanded there."""

    START = (300, 200, 900, 520)
    pointer = XTestPointer()

    def geometry(self):
        info = window_info(self.window)
        return info["x"], info["y"], info["width"], info["height"]

    def place(self, x, y, width, height):
        self.assertEqual(self.session.invoke("plugin:window|set_size", {"width": width, "height": height}),
                         ("ok", None))
        self.assertEqual(self.session.invoke("plugin:window|set_position", {"x": x, "y": y}), ("ok", None))
        wait_until(lambda: self.geometry() == (x, y, width, height),
                   what=f"the window at {(x, y, width, height)} (now {self.geometry()})")

    @contextlib.contextmanager
    def from_start(self):
        self.place(*self.START)
        try:
            yield self.START
        finally:
            if self.session.execute("return !!document.querySelector('[aria-label=Expand]');"):
                Page(self.session).click_button("Expand")
            self.place(*self.START)

    def cursor(self):
        return subprocess.run([os.environ["TAVELO_X_CURSOR"]], capture_output=True, text=True, check=True,
                              timeout=30).stdout.strip()

    def test_the_pointer_shows_the_resize_cursor_of_the_edge_under_it(self):
        with self.from_start() as (x, y, w, h):
            right, bottom = x + w - 1, y + h - 1
            # Each corner's point lies inside its rounded cut's outline, on the window.
            for point, name in (((right - 1, y + h // 2), "e-resize"), ((x + 1, y + h // 2), "w-resize"),
                                ((x + w // 2, y + 1), "n-resize"), ((x + w // 2, bottom - 1), "s-resize"),
                                ((x + 6, y + 6), "nw-resize"), ((right - 6, y + 6), "ne-resize"),
                                ((x + 6, bottom - 6), "sw-resize"), ((right - 6, bottom - 6), "se-resize")):
                with self.subTest(name=name):
                    # The pointer keeps moving as a hand's does, between the point and its neighbour
                    # towards the middle (the same edge's band): the page's own cursor, set by the
                    # web process a moment late, can replace the band's until the next motion.
                    inward = (point[0] + (1 if point[0] < x + w // 2 else -1 if point[0] > x + w // 2 else 0),
                              point[1] + (1 if point[1] < y + h // 2 else -1 if point[1] > y + h // 2 else 0))
                    moves = itertools.count()

                    def shows_it():
                        self.pointer.move(*(point if next(moves) % 2 == 0 else inward))
                        return self.cursor() == name

                    wait_until(shows_it, interval=0.2, what=f"the cursor {name} at {point}")
            # Back on the page, the page's own cursor.
            self.pointer.move(x + w // 2, y + h // 2)
            wait_until(lambda: not self.cursor().endswith("-resize"), what=f"the page's cursor (now {self.cursor()!r})")

    def test_a_drag_of_the_right_edge_widens_the_window_by_as_much(self):
        with self.from_start() as (x, y, w, h):
            drag(self.pointer, (x + w - 2, y + h // 2), (100, 0),
                 followed=lambda: self.geometry() == (x, y, w + 100, h))
            wait_until(lambda: self.geometry() == (x, y, w + 100, h),
                       what=f"the window 100 pixels wider (now {self.geometry()})")
            self.assertEqual(self.session.invoke("plugin:window|outer_size"), ("ok", {"width": w + 100, "height": h}))

    def test_a_drag_of_the_bottom_left_corner_moves_the_left_edge_and_changes_both_sizes(self):
        with self.from_start() as (x, y, w, h):
            drag(self.pointer, (x + 5, y + h - 5), (-80, 60),
                 followed=lambda: self.geometry() == (x - 80, y, w + 80, h + 60))
            wait_until(lambda: self.geometry() == (x - 80, y, w + 80, h + 60),
                       what=f"the left edge moved and both sizes changed (now {self.geometry()})")

    def test_a_drag_that_starts_inside_the_page_does_not_resize_and_the_page_gets_the_press(self):
        with self.from_start() as (x, y, w, h):
            self.session.execute("window.__presses = 0;"
                                 "document.addEventListener('mousedown', () => window.__presses++, true);")
            # Just inside the band, on the right side and below the header bar.
            drag(self.pointer, (x + w - 8, y + h // 2), (100, 0))
            wait_until(lambda: self.session.execute("return window.__presses;") == 1, what="the page to get the press")
            time.sleep(0.5)
            self.assertEqual(self.geometry(), self.START)

    def test_the_window_is_not_made_smaller_than_its_least_size(self):
        with self.from_start() as (x, y, w, h):
            drag(self.pointer, (x + w - 5, y + h - 5), (-700, -400),
                 followed=lambda: self.geometry() == (x, y, *LEAST))
            wait_until(lambda: self.geometry() == (x, y, *LEAST), what=f"the least size (now {self.geometry()})")

    def test_collapse_after_a_resize_and_expand_give_back_the_resized_window(self):
        with self.from_start() as (x, y, w, h):
            page = Page(self.session)
            resized = (x, y, w + 100, h + 40)
            drag(self.pointer, (x + w - 5, y + h - 5), (100, 40), followed=lambda: self.geometry() == resized)
            wait_until(lambda: self.geometry() == resized, what=f"the resize (now {self.geometry()})")
            page.click_button("Collapse")
            bar = (x + (w + 100 - 440) // 2, y, 440, 44)
            wait_until(lambda: self.geometry() == bar, what=f"the 440 by 44 bar (now {self.geometry()})")
            self.assertEqual(self.session.execute(
                "return ['width', 'height', 'x', 'y'].map(k => localStorage.getItem('tavelo_expanded_' + k));"),
                [str(v) for v in (w + 100, h + 40, x, y)])

            # The bar keeps its size: its corner has no band, and a drag there moves the bar by
            # its header instead.
            bx, by, bw, bh = bar
            drag(self.pointer, (bx + bw - 12, by + bh - 12), (100, 200))
            wait_until(lambda: self.geometry()[:2] != bar[:2], what="the bar to be moved")
            self.assertEqual(self.geometry()[2:], (440, 44))

            page.click_button("Expand")
            wait_until(lambda: self.geometry() == resized, what=f"the resized window back (now {self.geometry()})")


class X11Desktop:
    """A private X11 desktop: an Xvfb of 1920x1080 on a display of its own with the window manager
    that `window_manager` (its command line) starts. `env` holds its DISPLAY; every process is
    stopped on close."""

    def __init__(self, window_manager):
        for tool in ("Xvfb", window_manager[0], "xdotool", "xprop"):
            if shutil.which(tool) is None:
                raise AssertionError(f"{tool} is not installed (scripts/install-deps installs it)")
        self.root = tempfile.mkdtemp(prefix="tavelo-x11-desktop-")
        self.processes = []
        try:
            read, write = os.pipe()
            xvfb = self.start("xvfb", ["Xvfb", "-displayfd", str(write), "-screen", "0", "1920x1080x24",
                                       "-nolisten", "tcp", "-noreset"], pass_fds=(write,))
            os.close(write)
            with os.fdopen(read) as displayfd:
                number = displayfd.readline().strip()
            if not number:
                raise AssertionError(f"Xvfb did not start:\n{self.log('xvfb')}")
            self.env = {"DISPLAY": f":{number}"}
            env = dict(os.environ, **self.env)
            # The window manager's own settings: none of the user's.
            env["XDG_CONFIG_HOME"] = os.path.join(self.root, "config")
            self.start("window-manager", window_manager, env=env)
            wait_until(lambda: subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env,
                                              capture_output=True, text=True,
                                              timeout=10).stdout.count("window id") > 0 or xvfb.poll() is not None,
                       timeout=30, what=f"{window_manager[0]} to manage the display")
        except BaseException:
            self.close()
            raise

    def start(self, name, argv, env=None, **kwargs):
        log = open(os.path.join(self.root, f"{name}.log"), "wb")
        process = subprocess.Popen(argv, env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True,
                                   **kwargs)
        log.close()
        self.processes.append(process)
        return process

    def log(self, name):
        return read_log(self.root, name)

    def close(self):
        stop_groups(self.processes)
        self.processes = []
        shutil.rmtree(self.root, ignore_errors=True)


class Openbox(X11Desktop):
    """The private X11 desktop with openbox as its window manager."""

    def __init__(self):
        super().__init__(["openbox", "--sm-disable"])
