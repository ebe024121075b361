"""The program's window, which has no frame, resized with the pointer from its edges and corners
under openbox on an X server of the test's own: the resize cursors over the band, the window
manager's resize from it, presses beside it that stay the page's, the least size, and the
collapsed bar, which keeps its size, giving back the resized window."""

import os
import unittest

from tavelo_session import Sandbox, Session, main, main_window, require_tools
from window_edges import EdgeChecks, Openbox


class OpenboxEdgesTest(EdgeChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_tools("openbox", "Xvfb", "xdotool")
        cls.saved = dict(os.environ)
        cls.desktop = Openbox()
        try:
            # xdotool, xwininfo and the program below reach the private display.
            os.environ.update(cls.desktop.env)
            cls.sandbox = Sandbox()
            cls.session = Session(cls.sandbox)
            cls.window = main_window(cls.session.pid())
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "session", None) is not None:
            cls.session.close()
        if getattr(cls, "sandbox", None) is not None:
            cls.sandbox.remove()
        os.environ.clear()
        os.environ.update(cls.saved)
        cls.desktop.close()


if __name__ == "__main__":
    main()
