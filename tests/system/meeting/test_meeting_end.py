"""Ending a meeting in the real program stops listening for good: the header's stop button ends
the session while a typed question's answer is still streaming in, and the answer goes on
arriving while the backend writes the notes. Every piece of it changes the session on screen;
none of them may start the speech streams or the captures again. After the end the program is
not streaming, neither capture records from the sound server, and the speech stand-in saw only
the session's own two streams, both closed by the program. Driven through WebKitWebDriver
against the journey stand-ins on 127.0.0.1 and the speech stand-in, as the meeting test is."""

import os
import re
import subprocess
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))

from journey_backend import JourneyBackend, answer_markdown, answer_pieces  # noqa: E402
from speech_stand_in import SpeechStandIn  # noqa: E402
from tavelo_session import Sandbox, Session, services_env, leave, main, null_sinks, require_tools, wait_until  # noqa: E402
from test_meeting import ENTER, MeetingPage  # noqa: E402

os.environ.setdefault("TAVELO_ARTIFACTS", os.path.join(HERE, "artifacts"))

QUESTION = "What does the new product cost?"
# Writing the notes takes this long. The answer to the question (nothing has been said, so its
# pieces are known before it is asked) streams for twice as long: the end is asked for while it
# streams, and pieces keep coming through the whole wait for the notes and after it.
SUMMARY_DELAY = 8.0
PIECES = len(answer_pieces(answer_markdown({"userQuery": QUESTION})))
CHUNK_DELAY = 2 * SUMMARY_DELAY / PIECES


def recording_streams(pid):
    """The sound server's source outputs of the program that are recording (not corked)."""
    out = subprocess.run(["pactl", "list", "source-outputs"], capture_output=True, text=True,
                         timeout=10).stdout
    found = []
    for block in re.split(r"\n(?=Source Output #)", out):
        if not block.startswith("Source Output #"):
            continue
        owner = re.search(r'application\.process\.id = "(\d+)"', block)
        corked = re.search(r"Corked: (\w+)", block)
        if owner and int(owner.group(1)) == pid and not (corked and corked.group(1) == "yes"):
            found.append(block.splitlines()[0])
    return found


class MeetingEndTest(unittest.TestCase):
    def setUp(self):
        require_tools("pactl")
        null_sinks()
        self.sandbox = Sandbox()
        self.backend = JourneyBackend(chunk_delay=CHUNK_DELAY, summary_delay=SUMMARY_DELAY)
        self.backend.start()
        self.speech = SpeechStandIn(self.backend.speech_key, words=["price", "list"])
        self.session = None

    def tearDown(self):
        if self.session is not None:
            leave(self.session)
        self.speech.stop()
        self.backend.stop()
        self.sandbox.remove()

    def test_the_end_stops_listening_while_an_answer_streams(self):
        self.session = Session(self.sandbox, env_extra=services_env(self.backend, self.speech))
        page = MeetingPage(self.session)
        page.sign_in(self.backend)
        pid = self.session.pid()

        streams = page.start_session(self.speech)
        self.assertEqual(len([s for s in streams if s["open"]]), 2, streams)
        wait_until(lambda: self.session.invoke("is_deepgram_streaming") == ("ok", True), what="the streams")
        # Both captures record while listening: what the check after the end reads is really there.
        wait_until(lambda: len(recording_streams(pid)) == 2, timeout=30,
                   what=f"both captures recording (now {recording_streams(pid)})")

        asked = time.monotonic()
        page.type_into("//input[@data-question-field]", QUESTION + ENTER)
        wait_until(lambda: page.last_answer("[data-streaming-cursor]"), timeout=60, what="the answer streaming in")
        chat = wait_until(self.backend.chat_requests, what="the question at the backend")
        self.assertEqual(len(chat), 1, chat)
        self.assertEqual(len(answer_pieces(answer_markdown(chat[0]))), PIECES, chat[0])
        page.click_button("End Session")
        saving = lambda: page.has_text("Saving session and generating notes...")  # noqa: E731
        wait_until(saving, what="the saving overlay")

        # The answer grows while the notes are written, each piece a new session record. Read at
        # once: a picture first can take seconds, and pieces with it.
        grown = page.last_answer()
        wait_until(lambda: page.last_answer() != grown and saving(), timeout=SUMMARY_DELAY,
                   what=f"a piece of the answer arriving during the wait (still {grown!r})")
        self.assertTrue(page.last_answer("[data-streaming-cursor]"), "the answer ended before the notes")
        self.assertEqual(len(self.backend.summarize_requests()), 1)
        page.screenshot("end-01-saving-while-streaming")
        self.assertEqual(self.session.invoke("is_deepgram_streaming"), ("ok", False))

        wait_until(lambda: page.texts("[data-testid=row-title]"), timeout=45, what="the session in the history")
        self.assertLess(time.monotonic() - asked, PIECES * CHUNK_DELAY, "the answer ended before the notes")
        # Give a late start every chance to show: the answer's last pieces, its end and the page's
        # redraws after them.
        time.sleep(max(0.0, asked + PIECES * CHUNK_DELAY - time.monotonic()) + 3)
        page.screenshot("end-02-history")

        self.assertEqual(self.session.invoke("is_deepgram_streaming"), ("ok", False))
        self.assertEqual(self.session.invoke("is_transcription_active"), ("ok", False))
        self.assertEqual(recording_streams(pid), [])
        streams = self.speech.connections()
        self.assertEqual(len(streams), 2, streams)
        self.assertTrue(all(not s["open"] and s["client_closed"] for s in streams), streams)
        self.assertNotIn("Pause", page.texts("[data-testid=listening-button]") or [])
        self.assertIn("[tavelo] stop_deepgram_streaming called", self.session.program_output())
        self.assertEqual(self.session.program_output().count("start_deepgram_streaming called"), 1)


if __name__ == "__main__":
    main()
