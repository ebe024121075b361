"""The program's window, which has no frame, resized with the pointer from its edges and corners
under openbox on an X server of the test's own: the resize cursors over the band, the window
manager's resize from it, presses beside it that stay the page's, the least size, and the
collapsed bar, which keeps its size, giving back the resized window. Then the bar and back under
a window manager that reads changed size hints late, as KWin can."""

import os
import subprocess
import unittest

from page import Page
from tavelo_session import (Sandbox, close_desktop, main, on_desktop, require_tools, start_program,
                            wait_until, window_info)
from window_edges import LEAST, EdgeChecks, Openbox, X11Desktop


class OpenboxEdgesTest(EdgeChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_tools("openbox", "Xvfb", "xdotool")
        # xdotool, xwininfo and the program below reach the private display.
        on_desktop(cls, Openbox(), lambda: start_program(cls, Sandbox()))

    @classmethod
    def tearDownClass(cls):
        close_desktop(cls)


class LateSizeHintsTest(unittest.TestCase):
    """The window manager takes the expand's size request under the bar's hints (one size, 440 by
    44) and only then reads the new ones: the window must still come back at its size."""

    @classmethod
    def setUpClass(cls):
        require_tools("Xvfb", "xdotool")
        on_desktop(cls, X11Desktop([os.environ["TAVELO_X_LATE_HINTS_WM"]]),
                   lambda: start_program(cls, Sandbox()))

    @classmethod
    def tearDownClass(cls):
        close_desktop(cls)

    def size(self):
        info = window_info(self.window)
        return info["width"], info["height"]

    def wait_for_size(self, size, what):
        try:
            wait_until(lambda: self.size() == size, what=what)
        except AssertionError as timed_out:
            raise AssertionError(f"{timed_out}; the window is {self.size()}") from None

    def size_hints(self):
        return subprocess.run(["xprop", "-id", str(self.window), "WM_NORMAL_HINTS"], capture_output=True,
                              text=True, timeout=10).stdout

    def test_the_bar_expands_to_the_size_it_came_from(self):
        page = Page(self.session)
        self.wait_for_size((900, 520), "the window at 900 by 520")
        for _ in range(3):
            page.click_button("Collapse")
            self.wait_for_size((440, 44), "the 440 by 44 bar")
            page.click_button("Expand")
            self.wait_for_size((900, 520), "the window back at 900 by 520")
        # The size is the user's again: the least size holds, and nothing caps it.
        least = f"program specified minimum size: {LEAST[0]} by {LEAST[1]}"
        wait_until(lambda: least in self.size_hints() and "maximum size" not in self.size_hints(),
                   what=f"the least size alone in the hints ({self.size_hints()!r})")


if __name__ == "__main__":
    main()
