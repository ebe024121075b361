"""The real program asked to end by SIGTERM or SIGINT while it transcribes: it ends as closing
its window does, with both speech streams closed by their Close, the captures stopped and its
single-instance socket removed. Against the journey stand-ins on 127.0.0.1."""

import os
import signal
import unittest

from journey_backend import JourneyBackend  # noqa: E402
from page import Page  # noqa: E402
from speech_stand_in import SpeechStandIn  # noqa: E402
from tavelo_session import DriverError, Sandbox, Session, services_env, main, program_pids, wait_until  # noqa: E402


class EndingTest(unittest.TestCase):
    def setUp(self):
        if not os.environ.get("TAVELO_TEST_MIC_SINK"):
            self.fail("the null sinks of scripts/with-test-session are not set up")
        self.sandbox = Sandbox()
        self.backend = JourneyBackend()
        self.backend.start()
        self.speech = SpeechStandIn(self.backend.speech_key, words=["hello"])
        self.session = None

    def tearDown(self):
        if self.session is not None:
            self.session.close()
        # The keyring outlives the program: a last short run signs out.
        last = Session(self.sandbox, env_extra={"TAVELO_BACKEND_URL": self.backend.url})
        try:
            last.invoke("sign_out")
        except (OSError, DriverError):
            pass
        last.close()
        self.speech.stop()
        self.backend.stop()
        self.sandbox.remove()

    def start_streaming(self):
        # A program left by a failed case would take this launch over as its second instance.
        if self.session is not None:
            self.session.close()
            self.session = None
        self.session = Session(self.sandbox, env_extra=services_env(self.backend, self.speech))
        page = Page(self.session)
        # "Ready" comes with the connection check, while the page may still be finding out
        # whether a session is kept: the screen to act on is the one it settles on.
        page.wait_for(caption="Ready")
        wait_until(lambda: page.screen() in (["login"], ["meeting"]), timeout=45,
                   what="the login or the meeting screen")
        if page.screen() == ["login"]:
            page.sign_in(self.backend)
        try:
            page.wait_for(caption="Ready", screen="meeting")
        except AssertionError as timed_out:
            raise AssertionError(f"{timed_out}; the program said:\n{self.session.program_output()[-3000:]}") from None
        before = len(self.speech.connections())
        status, text = self.session.invoke("start_deepgram_streaming")
        self.assertEqual(status, "ok", text)
        streams = self.speech.wait_for(lambda s: len([c for c in s[before:] if c["open"]]) == 2, timeout=45)
        return before, streams

    def test_a_signal_ends_the_program_as_closing_its_window_does(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                before, _ = self.start_streaming()
                pid = self.session.pid()
                self.assertTrue(os.path.exists(self.sandbox.socket))
                os.kill(pid, sig)
                wait_until(lambda: pid not in program_pids(self.sandbox), timeout=30,
                           what=f"the program to end after {sig.name}")
                streams = self.speech.wait_for(lambda s: not any(c["open"] for c in s[before:]),
                                               timeout=10)[before:]
                self.assertEqual(len(streams), 2, streams)
                for stream in streams:
                    self.assertTrue(stream["client_closed"], f"a stream ended without its Close: {stream}")
                    self.assertFalse(stream["open"], stream)
                self.assertFalse(os.path.exists(self.sandbox.socket), "the instance socket was left behind")
                output = self.session.program_output()
                self.assertIn("[tavelo] Deepgram streaming stopped (both streams)", output)
                self.session.close()
                self.session = None
                self.session = None


if __name__ == "__main__":
    main()
