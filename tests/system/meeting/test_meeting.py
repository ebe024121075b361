"""A whole meeting in the real program, driven through WebKitWebDriver by clicks and typing on its
screens, against the journey stand-ins on 127.0.0.1 (tests/fakes/journey) and the speech
stand-in: sign-in through a second launch with the callback link; a session started from the
header; speech from espeak-ng played into the microphone's and the system audio's null sinks and
coming back as "You" and "Them" lines; a typed question whose streamed answer renders as
formatted text; What to Say; Screen Assist on the real X screen; the end of the session with its
notes; the session in the history and its detail, rename and delete; a gain changed in the
settings. A screenshot of each step is kept under the build folder and listed at the end (and in
screenshots.txt beside them)."""

import base64
import os
import re
import shutil
import subprocess
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))

from fake_backend import Stream  # noqa: E402
from journey_backend import JourneyBackend, jpeg_size, summary_of, transcript_lines  # noqa: E402
from speech_stand_in import SpeechStandIn  # noqa: E402
from spoken import speak_into, words  # noqa: E402
from tavelo_session import (DriverError, Sandbox, Session, services_env, leave, main, null_sinks,  # noqa: E402
                            require_tools, wait_until)
from page import Page  # noqa: E402

os.environ.setdefault("TAVELO_ARTIFACTS", os.path.join(HERE, "artifacts"))
ENTER = "\ue007"
ARROW_RIGHT = "\ue014"
SELECT_ALL = "\ue009a"  # Control+A; the modifier is released at the end of the call

YOU_SAID = "please send me the price list for the new product"
THEY_SAID = "we will ship the second version next month"
QUESTION = "What does the new product cost?"
NEW_TITLE = "Price list call, renamed"


class MeetingPage(Page):
    shots = []

    def screenshot(self, name):
        path = super().screenshot(name)
        MeetingPage.shots.append(path)
        return path

    def type_into(self, xpath, text, replace=False):
        element = self.element(xpath)
        # Selected and typed over rather than cleared: a cleared field does not tell the page.
        for keys in ([SELECT_ALL] if replace else []) + [text]:
            reply = self.session._request("POST", f"/session/{self.session.id}/element/{element}/value",
                                          {"text": keys})
            if isinstance(reply.get("value"), dict) and "error" in reply["value"]:
                raise DriverError(f"typing into {xpath} failed: {reply}")

    def hover(self, xpath):
        element = self.element(xpath)
        reply = self.session._request("POST", f"/session/{self.session.id}/actions", {"actions": [{
            "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
            "actions": [{"type": "pointerMove", "duration": 0,
                         "origin": {"element-6066-11e4-a52e-4f735466cecf": element}, "x": 0, "y": 0}]}]})
        if isinstance(reply.get("value"), dict) and "error" in reply["value"]:
            raise DriverError(f"hover over {xpath} failed: {reply}")

    def transcript_lines(self):
        """The drawer's final lines as (label, text)."""
        return [tuple(pair) for pair in self.session.execute(
            "return Array.from(document.querySelectorAll('[data-transcript-line=final]'))"
            "  .map(e => Array.from(e.children).map(c => c.textContent));")]

    def last_answer(self, selector=""):
        """Texts of the newest answer's elements matching the selector (its whole text without one)."""
        return self.session.execute(
            "const all = document.querySelectorAll('[data-message-id]'); const last = all[all.length - 1];"
            "if (!last) return null;"
            "return arguments[0] ? Array.from(last.querySelectorAll(arguments[0])).map(e => e.textContent) : last.textContent;",
            selector)


def screen_size():
    out = subprocess.run(["xwininfo", "-root"], capture_output=True, text=True, timeout=10).stdout
    return (int(re.search(r"Width:\s+(\d+)", out).group(1)), int(re.search(r"Height:\s+(\d+)", out).group(1)))


class HeldPieces:
    """An answer's pieces that stop after the first until `go` is set, so that the page is seen
    with a part of the answer however slowly the machine lets the test look."""

    def __init__(self, pieces, go):
        self.pieces, self.go = pieces, go

    def __iter__(self):
        for n, piece in enumerate(self.pieces):
            if n == 1:
                self.go.wait(120)
            yield piece


class HeldBackend(JourneyBackend):
    """Holds back what the page shows only for a moment (its first answer after the first piece,
    the session's notes) until the test has seen that moment."""

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.release_first_answer = threading.Event()
        self.release_summary = threading.Event()
        self.answers = 0

    def release(self):
        self.release_first_answer.set()
        self.release_summary.set()

    def route(self, request):
        if request.method == "POST" and request.path.endswith("/summarize"):
            self.release_summary.wait(120)
        reply = super().route(request)
        if isinstance(reply, Stream) and request.path == "/api/llm/chat":
            with self.lock:
                self.answers += 1
                first = self.answers == 1
            if first:
                reply.pieces = HeldPieces(reply.pieces, self.release_first_answer)
        return reply


class MeetingTest(unittest.TestCase):
    @classmethod
    def tearDownClass(cls):
        # Listed at the end of the run, and beside the screenshots for a run whose output is gone.
        print("\nscreenshots of the meeting:")
        for path in MeetingPage.shots:
            print(f"  {path}")
        if MeetingPage.shots:
            with open(os.path.join(os.path.dirname(MeetingPage.shots[0]), "screenshots.txt"), "w") as f:
                f.write("".join(f"{path}\n" for path in MeetingPage.shots))

    def setUp(self):
        require_tools("espeak-ng", "sox", "paplay", "xwininfo")
        self.mic_sink, self.system_sink = null_sinks()
        self.sandbox = Sandbox()
        self.scratch = tempfile.mkdtemp(prefix="tavelo-meeting-")
        # Answers stream for a few seconds, long enough to be seen growing.
        self.backend = HeldBackend(chunk_delay=0.3)
        self.backend.start()
        # The recogniser listens for the words of both sentences only, so that it is steady.
        self.speech = SpeechStandIn(self.backend.speech_key, words=sorted(words(YOU_SAID) | words(THEY_SAID)))
        self.session = None

    def tearDown(self):
        if self.session is not None:
            leave(self.session)
        self.speech.stop()
        self.backend.release()
        self.backend.stop()
        self.sandbox.remove()
        shutil.rmtree(self.scratch, ignore_errors=True)

    def sign_in(self, page):
        page.wait_for(caption="Ready", screen="login")
        page.screenshot("01-sign-in")
        page.sign_in(self.backend)

    def wait_for_answer(self, page, what):
        wait_until(lambda: page.button_disabled("What to Say?") is False and not page.texts("[data-streaming-cursor]"),
                   timeout=60, what=f"{what} to end streaming")

    def test_a_whole_meeting(self):
        self.session = Session(self.sandbox, env_extra=services_env(self.backend, self.speech))
        page = MeetingPage(self.session)
        self.sign_in(page)
        wait_until(lambda: page.has_text("No sessions yet"), what="the empty history")
        page.screenshot("02-signed-in")

        # A session from the header starts listening: both sources connect with the backend's key.
        streams = page.start_session(self.speech)
        self.assertEqual(len(streams), 2, streams)
        self.assertTrue(all(s["key_matched"] and s["status"] == 101 for s in streams), streams)
        wait_until(lambda: page.has_text("No transcript yet."), what="the empty drawer")
        page.screenshot("03-listening")

        # Speech into the room reaches the microphone; speech played by the computer, the system
        # audio. Each comes back as its own line, holding words that only its own sentence has
        # (the recogniser knows both sentences' words, so a line under the wrong label would hold
        # more of the other sentence's).
        own = {"You": words(YOU_SAID) - words(THEY_SAID), "Them": words(THEY_SAID) - words(YOU_SAID)}

        def line_of(label):
            found = [text for name, text in page.transcript_lines() if name == label]
            return found and len(words(found[0]) & own[label]) >= 3
        speak_into(self.mic_sink, YOU_SAID, self.scratch)
        wait_until(lambda: line_of("You"), timeout=60, what=f"the You line (now {page.transcript_lines()})")
        speak_into(self.system_sink, THEY_SAID, self.scratch)
        wait_until(lambda: line_of("Them"), timeout=60, what=f"the Them line (now {page.transcript_lines()})")
        lines = page.transcript_lines()
        self.assertEqual([name for name, _ in lines], ["You", "Them"], lines)
        you_text, them_text = lines[0][1].strip(), lines[1][1].strip()
        self.assertGreater(len(words(you_text) & own["You"]), len(words(you_text) & own["Them"]), you_text)
        self.assertGreater(len(words(them_text) & own["Them"]), len(words(them_text) & own["You"]), them_text)
        page.screenshot("04-transcript")

        # A typed question: the answer streams in and renders as formatted text that holds the
        # question and the last transcript lines.
        page.type_into("//input[@data-question-field]", QUESTION + ENTER)
        # Seen while it still grows: the streaming mark beside a part of the answer, the rest held
        # back by the backend until then.
        wait_until(lambda: page.texts("[data-streaming-cursor]") and page.last_answer().startswith("You asked"),
                   timeout=60, what="the answer streaming in")
        self.assertNotIn("The last words were", page.last_answer())
        self.backend.release_first_answer.set()
        wait_until(lambda: page.last_answer("strong") == [QUESTION], timeout=60, what="the streamed answer")
        self.wait_for_answer(page, "the answer")
        self.assertEqual(page.last_answer("li"), [f"You: {you_text}", f"Them: {them_text}"])
        self.assertEqual(page.last_answer("code"), [them_text])
        self.assertNotIn("**", page.last_answer())
        asked = self.backend.chat_requests()
        self.assertEqual(len(asked), 1)
        self.assertEqual(asked[0]["userQuery"], QUESTION)
        self.assertEqual(transcript_lines(asked[0]["recentTranscript"]), [("You", you_text), ("Them", them_text)])
        self.assertEqual(asked[0]["conversationHistory"], [])
        page.screenshot("05-answer")

        # What to Say asks with what they just said and gets those words back.
        page.click("//button[contains(., 'What to Say?')]")
        wait_until(lambda: page.last_answer("strong") == [f"Thanks for asking about {them_text}."], timeout=60,
                   what=f"the words to say (now {page.last_answer()!r})")
        self.wait_for_answer(page, "What to Say")
        asked = self.backend.chat_requests()
        self.assertEqual(len(asked), 2)
        self.assertIn(f'THEY JUST SAID/ASKED: "{them_text}"', asked[1]["userQuery"])
        self.assertEqual([m["role"] for m in asked[1]["conversationHistory"]], ["user", "assistant"])
        page.screenshot("06-what-to-say")

        # Screen assist sends a capture of the real X screen.
        page.click("//button[contains(., 'Read my screen and help')]")
        width, height = screen_size()
        wait_until(lambda: page.last_answer("strong") == [f"{width} x {height}"], timeout=60,
                   what=f"the screen answer (now {page.last_answer()!r})")
        self.wait_for_answer(page, "screen assist")
        asked = self.backend.chat_requests()
        self.assertEqual(len(asked), 3)
        self.assertEqual(len(asked[2]["screenImages"]), 1)
        self.assertEqual(jpeg_size(base64.b64decode(asked[2]["screenImages"][0])), (width, height))
        self.assertEqual(len(asked[2]["conversationHistory"]), 4)
        self.assertIn("4 earlier messages", page.last_answer("li"))
        page.screenshot("07-screen-assist")

        # Reply suggestions were asked for with the transcript while listening.
        wait_until(lambda: self.backend.json_calls("POST", "/api/llm/suggest"), timeout=45, what="a suggestion request")
        suggested = self.backend.json_calls("POST", "/api/llm/suggest")[-1]
        self.assertEqual(transcript_lines(suggested["transcript"]), [("You", you_text), ("Them", them_text)])

        # Ending the session stops both streams and saves it with notes made from the transcript.
        page.click_button("End Session & Go Back")
        wait_until(lambda: page.has_text("Saving session and generating notes..."), what="the saving overlay")
        page.screenshot("08-saving")
        self.backend.release_summary.set()
        wait_until(lambda: len(self.backend.summarize_requests()) == 1, timeout=45, what="the summary request")
        session_id, summarized = self.backend.summarize_requests()[0]
        self.assertEqual(transcript_lines(summarized["transcript"]), [("You", you_text), ("Them", them_text)])
        notes = summary_of(summarized["transcript"], summarized["messages"])
        wait_until(lambda: page.texts("[data-testid=row-title]") == [notes["title"]], timeout=45,
                   what=f"the session in the history (now {page.texts('[data-testid=row-title]')})")
        streams = self.speech.wait_for(lambda streams: not any(s["open"] for s in streams), timeout=30)
        self.assertTrue(all(s["client_closed"] for s in streams), streams)
        self.assertRegex(page.texts("[data-testid=row-duration]")[0], r"^\d+:\d\d$")
        page.screenshot("09-history")

        # Its detail shows the notes: what each side said, and the questions asked.
        row = f"//*[@data-testid='history-row'][contains(., '{notes['title']}')]"
        page.click(row)
        page.wait_for(screen="session-detail")
        self.assertTrue(page.has_text(notes["title"]))
        self.assertEqual(page.texts("[data-testid=detail-notes] h2"), ["Notes"])
        items = page.texts("[data-testid=detail-notes] li")
        self.assertIn(f"You: {you_text}", items)
        self.assertIn(f"Them: {them_text}", items)
        self.assertIn(QUESTION, items)
        page.screenshot("10-detail")
        page.click_button("Back")
        page.wait_for(screen="meeting")

        # Rename through the pencil of the row, once the history is listed again.
        wait_until(lambda: page.texts("[data-testid=row-title]") == [notes["title"]], timeout=45,
                   what=f"the history back (now {page.texts('[data-testid=row-title]')})")
        page.hover(row)
        page.click(row + "//button[@aria-label='Rename']")
        wait_until(lambda: page.has_text("Rename Session"), what="the rename dialog")
        page.type_into("//input[@placeholder='Enter session title']", "  " + NEW_TITLE + "  ", replace=True)
        page.screenshot("11-rename")
        page.click("//button[normalize-space(.)='Save']")
        wait_until(lambda: page.texts("[data-testid=row-title]") == [NEW_TITLE], timeout=30, what="the new title")
        renames = [r for r in self.backend.json_calls("PATCH", f"/api/sessions/{session_id}") if "title" in r]
        self.assertEqual(renames, [{"title": NEW_TITLE}])
        page.screenshot("12-renamed")

        # Delete through the bin, after the confirmation.
        row = f"//*[@data-testid='history-row'][contains(., '{NEW_TITLE}')]"
        page.hover(row)
        page.click(row + "//button[@aria-label='Delete']")
        wait_until(lambda: page.has_text(f'Are you sure you want to delete "{NEW_TITLE}"?'), what="the confirmation")
        page.screenshot("13-delete")
        page.click("//div[@role='dialog']//button[normalize-space(.)='Delete']")
        wait_until(lambda: page.has_text("No sessions yet"), timeout=30, what="the empty history again")
        self.assertEqual(len(self.backend.calls("DELETE", f"/api/sessions/{session_id}")), 1)
        self.assertEqual(self.backend.sessions, {})
        wait_until(lambda: not page.session.execute("return document.querySelector('.MuiDialog-root') !== null;"),
                   what="the dialog to go away")
        page.screenshot("14-deleted")

        # A gain in the settings is saved in the native settings at once.
        page.click_button("Settings")
        page.wait_for(screen="settings")
        page.click("//button[normalize-space(.)='Audio']")
        wait_until(lambda: page.texts("[data-testid=mic_gain-value]") == ["100%"], what="the audio tab")
        page.type_into("//input[@aria-label='Microphone gain']", ARROW_RIGHT)
        wait_until(lambda: page.texts("[data-testid=mic_gain-value]") == ["110%"], what="the new gain")
        status, settings = self.session.invoke("get_settings")
        self.assertEqual(status, "ok")
        self.assertAlmostEqual(settings["mic_gain"], 1.1, places=6)
        page.screenshot("15-settings-audio")


if __name__ == "__main__":
    main()
