"""The screen capture of the real program in a Wayland session: with WAYLAND_DISPLAY set (the
window still runs through the X server, as under XWayland) the screenshots come from the
ScreenCast portal's stream, here the portal's stand-in with a 1280 by 720 frame source, not from
the 1920 by 1080 X screen. The user is asked once: the restore token is kept in the program's
configuration folder and a second start is not asked again."""

import base64
import os
import sys
import unittest

sys.path.insert(0, os.environ["TAVELO_PORTAL_DIR"])

from portal_stack import PortalStack  # noqa: E402
from tavelo_session import Sandbox, Session, main, wait_until  # noqa: E402
from test_program_screen import jpeg_frame  # noqa: E402

WAYLAND = {"WAYLAND_DISPLAY": "wayland-tavelo-test", "XDG_SESSION_TYPE": "wayland"}


class ProgramPortalScreenTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stack = PortalStack(os.environ["TAVELO_FRAME_SOURCE"], 1280, 720)
        cls.sandbox = Sandbox()

    @classmethod
    def tearDownClass(cls):
        cls.sandbox.remove()
        cls.stack.close()

    def screenshot(self, session):
        self.assertEqual(session.invoke("start_periodic_capture"), ("ok", None))
        latest = {}

        def captured():
            status, info = session.invoke("get_latest_screenshot")
            self.assertEqual(status, "ok", info)
            latest["info"] = info
            return info is not None

        wait_until(captured, timeout=60, what="the first periodic screenshot")
        return latest["info"]

    def test_screenshots_come_from_the_portal_and_the_user_is_asked_once(self):
        token = os.path.join(self.sandbox.root, "config", "com.tavelo.app",
                             "screencast-restore-token")
        portal = self.stack.portal(dialog="pick")
        session = Session(self.sandbox, env_extra=WAYLAND)
        try:
            info = self.screenshot(session)
        finally:
            session.close()
        self.assertEqual((info["width"], info["height"]), (1280, 720))
        self.assertEqual(jpeg_frame(base64.b64decode(info["base64"], validate=True)),
                         (0xC0, 1280, 720))
        self.assertEqual([c["dialog"] for c in self.stack.calls("Start")], [True])
        self.assertTrue(os.path.exists(token))
        self.stack.stop(portal)

        # A second start: a dialog now would be cancelled, so a screenshot shows none was shown.
        self.stack.portal(dialog="cancel")
        session = Session(self.sandbox, env_extra=WAYLAND)
        try:
            info = self.screenshot(session)
        finally:
            session.close()
        self.assertEqual((info["width"], info["height"]), (1280, 720))
        self.assertEqual([c["dialog"] for c in self.stack.calls("Start")], [True, False])
        self.assertEqual(len(self.stack.calls("CreateSession")), 2)


if __name__ == "__main__":
    main()
