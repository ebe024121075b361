"""The program's window, which has no frame, resized with the pointer from its edges and corners
under openbox on an X server of the test's own: the resize cursors over the band, the window
manager's resize from it, presses beside it that stay the page's, the least size, and the
collapsed bar, which keeps its size, giving back the resized window."""

import unittest

from tavelo_session import Sandbox, close_desktop, main, on_desktop, require_tools, start_program
from window_edges import EdgeChecks, Openbox


class OpenboxEdgesTest(EdgeChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_tools("openbox", "Xvfb", "xdotool")
        # xdotool, xwininfo and the program below reach the private display.
        on_desktop(cls, Openbox(), lambda: start_program(cls, Sandbox()))

    @classmethod
    def tearDownClass(cls):
        close_desktop(cls)


if __name__ == "__main__":
    main()
