"""The screen capture in the real program under the test session's X server: the slot is filled
at start-up, periodic capture takes a screenshot of the screen at once, and the page reads it as a
baseline JPEG of the screen's size with its Base64 text."""

import base64
import unittest


from tavelo_session import Sandbox, Session, main, wait_until  # noqa: E402


def jpeg_frame(data):
    """The frame marker and size of a JPEG: (marker, width, height), or None."""
    if data[:2] != b"\xff\xd8":
        return None
    at = 2
    while at + 4 <= len(data) and data[at] == 0xFF:
        marker = data[at + 1]
        length = int.from_bytes(data[at + 2:at + 4], "big")
        if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
            body = data[at + 4:at + 4 + length]
            return marker, int.from_bytes(body[3:5], "big"), int.from_bytes(body[1:3], "big")
        at += 2 + length
    return None


class ProgramScreenTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sandbox = Sandbox()
        cls.session = Session(cls.sandbox)

    @classmethod
    def tearDownClass(cls):
        cls.session.close()
        cls.sandbox.remove()

    def test_periodic_capture_gives_the_page_a_screenshot_of_the_screen(self):
        # Filled at start-up: initialising again changes nothing and prints nothing.
        self.assertEqual(self.session.invoke("init_screen_capture"), ("ok", None))
        self.assertEqual(self.session.invoke("start_periodic_capture"), ("ok", None))

        latest = {}

        def captured():
            status, info = self.session.invoke("get_latest_screenshot")
            self.assertEqual(status, "ok", info)
            latest["info"] = info
            return info is not None

        wait_until(captured, timeout=60, what="the first periodic screenshot")
        info = latest["info"]
        # (The key order is checked on the native side; the driver's JSON does not keep it.)
        self.assertEqual(set(info), {"base64", "width", "height", "age_ms"})
        # The session's screen is 1920 by 1080: not resized.
        self.assertEqual((info["width"], info["height"]), (1920, 1080))
        self.assertGreaterEqual(info["age_ms"], 0)
        jpeg = base64.b64decode(info["base64"], validate=True)
        self.assertEqual(jpeg_frame(jpeg), (0xC0, 1920, 1080))

        self.assertEqual(self.session.invoke("stop_periodic_capture"), ("ok", None))
        output = self.session.program_output()
        self.assertIn("[tavelo] Periodic screen capture started", output)
        self.assertIn("[tavelo] Periodic screen capture stopped", output)
        self.assertNotIn("[tavelo] Screen capture initialized", output)


if __name__ == "__main__":
    main()
