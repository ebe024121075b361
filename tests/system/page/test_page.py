"""The page in the real program, driven through WebKitWebDriver against a fake backend on
127.0.0.1: the sign-in screen under the offline caption, the caption turning ready, sign-in
through a second launch with the callback link, the offline screen and Retry, and the collapse
to the bar and back. A screenshot of each screen is kept under the build folder."""

import json
import os
import subprocess
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))

from page import Page  # noqa: E402
from fake_backend import USER, FakeBackend  # noqa: E402
from tavelo_session import (BINARY, DriverError, Sandbox, Session, free_port, main, main_window,  # noqa: E402
                            wait_until, window_info)

ARTIFACTS = os.environ.get("TAVELO_ARTIFACTS", os.path.join(HERE, "artifacts"))
CALLBACK = "tavelo://auth/callback"


class PageTest(unittest.TestCase):
    def setUp(self):
        self.sandbox = Sandbox()
        self.backend = FakeBackend(free_port())
        self.session = None

    def tearDown(self):
        if self.session is not None:
            try:
                # The keyring outlives the program: leave no sign-in token for the next test.
                self.session.invoke("sign_out")
            except (OSError, DriverError):
                pass
            self.session.close()
        self.backend.stop()
        self.sandbox.remove()

    def second_launch(self, link):
        done = subprocess.run([BINARY, link], env=self.sandbox.env(), capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_sign_in_connection_screens_and_collapse(self):
        # The backend is down at start: no user can be known, so the sign-in screen shows under
        # the offline caption.
        self.session = Session(self.sandbox, env_extra={"TAVELO_BACKEND_URL": self.backend.url})
        page = Page(self.session)
        window = main_window(self.session.pid())
        page.wait_for(caption="Offline", screen="login")
        self.assertEqual(self.backend.requests, [])
        page.screenshot("01-sign-in-offline")

        # The backend comes back: the next poll turns the caption ready; still nobody signed in.
        self.backend.start()
        page.wait_for(caption="Ready", screen="login")
        self.assertTrue(page.has_text("Your AI-powered meeting assistant. Sign in to get started."))
        self.assertEqual(self.backend.calls("GET", "/api/auth/me"), [])

        # Sign-in starts: the browser is asked for the sign-in address and the paste form shows.
        page.click_button("Sign in with Google")
        wait_until(lambda: self.backend.states and any(u.endswith(self.backend.states[-1]) for u in self.sandbox.opened()),
                   what="the browser to be opened with the sign-in address")
        wait_until(lambda: page.has_text("Complete sign-in in your browser..."), what="the paste form")
        page.screenshot("02-sign-in-waiting")
        state = self.backend.states[-1]

        # A callback link with another state is refused without reaching the backend.
        self.second_launch(f"{CALLBACK}?code={self.backend.code}&state=not-{state}")
        wait_until(lambda: page.alert() == "Authentication failed. Please try again.", what="the refusal")
        self.assertEqual(self.backend.calls("POST", "/api/auth/google/callback"), [])
        page.screenshot("03-sign-in-refused")

        # The right link, through a second launch, completes the sign-in.
        self.second_launch(f"{CALLBACK}?code={self.backend.code}&state={state}")
        page.wait_for(caption="Ready", screen="meeting")
        callbacks = self.backend.calls("POST", "/api/auth/google/callback")
        self.assertEqual(len(callbacks), 1)
        self.assertEqual(json.loads(callbacks[0][2]), {"code": self.backend.code, "deviceInfo": "Tavelo Desktop"})
        self.assertEqual(self.session.invoke("get_current_user"), ("ok", USER))
        self.assertTrue(self.session.execute(
            "return Array.from(document.querySelectorAll('button')).some(b => b.getAttribute('aria-label') === 'Start Session');"))
        output = self.session.program_output()
        self.assertNotIn(self.backend.code, output)
        page.screenshot("04-ready")

        # The backend goes away: a poll finds it and the offline screen shows.
        self.backend.stop()
        page.wait_for(caption="Offline", screen="offline")
        self.assertTrue(page.has_text("Tavelo requires an internet connection."))
        self.assertTrue(page.has_text("Cannot reach Tavelo servers."))
        page.screenshot("05-offline")

        # Retry while it is still away keeps the offline screen; once it is back, Retry recovers.
        page.click_button("Retry")
        page.wait_for(caption="Offline", screen="offline")
        self.backend.start()
        page.click_button("Retry")
        page.wait_for(caption="Ready", screen="meeting")

        # Collapse to the bar centred under the window's middle, and expand back. The window is
        # first moved off the screen's corner: an edge at 0 is not restored.
        self.assertEqual(self.session.invoke("plugin:window|set_position", {"x": 300, "y": 200}), ("ok", None))
        wait_until(lambda: (window_info(window)["x"], window_info(window)["y"]) == (300, 200), what="the move")
        before = window_info(window)
        self.assertEqual((before["width"], before["height"]), (900, 520))
        page.click_button("Collapse")
        wait_until(lambda: (window_info(window)["width"], window_info(window)["height"]) == (440, 44),
                   what="the 440 by 44 bar")
        bar = window_info(window)
        self.assertEqual((bar["x"], bar["y"]), (before["x"] + 230, before["y"]))
        stored = self.session.execute(
            "return ['width', 'height', 'x', 'y'].map(k => localStorage.getItem('tavelo_expanded_' + k));")
        self.assertEqual(stored, ["900", "520", str(before["x"]), str(before["y"])])
        self.assertEqual(page.caption(), "Ready")
        page.screenshot("06-collapsed")

        page.click_button("Expand")
        wait_until(lambda: {k: window_info(window)[k] for k in ("width", "height", "x", "y")} ==
                   {k: before[k] for k in ("width", "height", "x", "y")}, what="the stored geometry back")
        page.wait_for(caption="Ready", screen="meeting")
        page.screenshot("07-expanded")


if __name__ == "__main__":
    main()
