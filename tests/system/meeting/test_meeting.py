"""A meeting in the real program, driven through WebKitWebDriver: sign-in, a session started from
the header, speech from espeak-ng played into the microphone's and the system audio's null sinks
coming back from the speech-service stand-in as "You" and "Them" lines, a typed question whose
streamed answer renders as markdown, What to Say, the end of the session with its notes, the
session in the history and its detail, rename and delete, and a gain changed in the settings.
A screenshot of each state is kept under the build folder."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "shell"))
sys.path.insert(0, os.path.join(HERE, "..", "page"))

from meeting_backend import SUMMARY_TITLE, MeetingBackend  # noqa: E402
from speech_server import SpeechServer  # noqa: E402
from tavelo_session import BINARY, DriverError, Sandbox, Session, free_port, main, wait_until  # noqa: E402
from test_page import Page  # noqa: E402

os.environ.setdefault("TAVELO_ARTIFACTS", os.path.join(HERE, "artifacts"))
CALLBACK = "tavelo://auth/callback"
ENTER = "\ue007"
ARROW_RIGHT = "\ue014"
SELECT_ALL = "\ue009a"  # Control+A; the modifier is released at the end of the call

YOU_SAID = "I would like to know the price"
THEY_SAID = "Can you tell us about the roadmap?"
QUESTION = "What does the product cost?"
NEW_TITLE = "Acme pricing, renamed"


class MeetingPage(Page):
    def element(self, xpath):
        reply = self.session._request("POST", f"/session/{self.session.id}/element",
                                      {"using": "xpath", "value": xpath})
        value = reply.get("value", {})
        element = next((v for k, v in value.items() if k.startswith("element-")), None) if isinstance(value, dict) else None
        if element is None:
            raise DriverError(f"no element {xpath}: {reply}")
        return element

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

    def texts(self, selector):
        return self.session.execute(
            "return Array.from(document.querySelectorAll(arguments[0])).map(e => e.textContent);", selector)

    def transcript_lines(self):
        return self.texts("[data-transcript-line=final]")

    def button_disabled(self, text):
        return self.session.execute(
            "const b = Array.from(document.querySelectorAll('button')).find(b => b.textContent.includes(arguments[0]));"
            "return b ? b.disabled : null;", text)


def speak_into(sink, text, folder):
    """Renders the text with espeak-ng and plays it into one of the session's null sinks."""
    path = os.path.join(folder, f"speech-{sink}.wav")
    subprocess.run(["espeak-ng", "-w", path, text], check=True, timeout=60)
    subprocess.run(["paplay", f"--device={sink}", path], check=True, timeout=60)


class MeetingTest(unittest.TestCase):
    def setUp(self):
        for tool in ("espeak-ng", "paplay"):
            if shutil.which(tool) is None:
                self.fail(f"{tool} is not installed (scripts/install-deps installs it)")
        self.mic_sink = os.environ.get("TAVELO_TEST_MIC_SINK")
        self.system_sink = os.environ.get("TAVELO_TEST_SYSTEM_SINK")
        if not self.mic_sink or not self.system_sink:
            self.fail("the null sinks of scripts/with-test-session are not set up")
        self.sandbox = Sandbox()
        self.scratch = tempfile.mkdtemp(prefix="tavelo-meeting-")
        self.backend = MeetingBackend(free_port())
        self.backend.start()
        # The microphone's streamer connects first, the system audio's second.
        self.speech = SpeechServer([
            [("I would like", False), (YOU_SAID, True)],
            [("Can you tell", False), (THEY_SAID, True)],
        ])
        self.session = None

    def tearDown(self):
        if self.session is not None:
            try:
                self.session.invoke("stop_deepgram_streaming")
                self.session.invoke("sign_out")  # the keyring outlives the program
            except (OSError, DriverError):
                pass
            self.session.close()
        self.speech.stop()
        self.backend.stop()
        self.sandbox.remove()
        shutil.rmtree(self.scratch, ignore_errors=True)

    def sign_in(self, page):
        page.wait_for(caption="Ready", screen="login")
        page.click_button("Sign in with Google")
        wait_until(lambda: self.backend.states, what="the sign-in address")
        link = f"{CALLBACK}?code={self.backend.code}&state={self.backend.states[-1]}"
        done = subprocess.run([BINARY, link], env=self.sandbox.env(), capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        page.wait_for(caption="Ready", screen="meeting")

    def chat_requests(self):
        return [json.loads(r[2]) for r in self.backend.calls("POST", "/api/llm/chat")]

    def test_a_whole_meeting(self):
        self.session = Session(self.sandbox, env_extra={"TAVELO_BACKEND_URL": self.backend.url,
                                                        "TAVELO_SPEECH_URL": self.speech.url})
        page = MeetingPage(self.session)
        self.sign_in(page)
        wait_until(lambda: page.has_text("No sessions yet"), what="the empty history")
        page.screenshot("01-history-empty")

        # A session from the header starts listening: both sources connect to the speech service.
        page.click_button("Start Session")
        wait_until(lambda: page.has_text("Pause"), timeout=45, what="listening to start")
        wait_until(lambda: len(self.speech.snapshot()) >= 2, what="both streams to connect")
        handshakes = [h for h, *_ in self.speech.snapshot()]
        self.assertTrue(all(f"Token {self.backend.speech_key}" in h for h in handshakes), handshakes)
        self.assertTrue(page.has_text("Listening..."))
        drawer = lambda: page.texts("[data-testid=transcript-drawer]")  # noqa: E731
        wait_until(lambda: "No transcript yet." in "".join(drawer()), what=f"the empty drawer (now {drawer()})")
        page.screenshot("02-listening")

        # Speech into the room reaches the microphone; speech played by the computer, the system
        # audio. Each stream's result comes back as its own line.
        speak_into(self.mic_sink, YOU_SAID, self.scratch)
        wait_until(lambda: page.transcript_lines() == ["You" + YOU_SAID], timeout=45,
                   what=f"the You line (now {page.transcript_lines()}, speech {self.speech.snapshot()})")
        speak_into(self.system_sink, THEY_SAID, self.scratch)
        wait_until(lambda: page.transcript_lines() == ["You" + YOU_SAID, "Them" + THEY_SAID], timeout=45,
                   what=f"the Them line (now {page.transcript_lines()}, speech {self.speech.snapshot()})")
        page.screenshot("03-transcript")

        # A typed question: the answer streams in and renders as markdown.
        page.type_into("//input[@data-question-field]", QUESTION + ENTER)
        wait_until(lambda: page.texts("[data-message-id] strong") == ["pricing"], timeout=45,
                   what="the streamed answer")
        wait_until(lambda: page.button_disabled("What to Say?") is False, timeout=45, what="the answer to end")
        self.assertEqual(page.texts("[data-message-id] code"), ["$49"])
        self.assertEqual(page.texts("[data-message-id] li"), ["Annual plans save 20%"])
        asked = self.chat_requests()
        self.assertEqual(len(asked), 1)
        self.assertEqual(asked[0]["userQuery"], QUESTION)
        self.assertEqual(asked[0]["recentTranscript"], f"You: {YOU_SAID}\nThem: {THEY_SAID}\n")
        self.assertEqual(asked[0]["conversationHistory"], [])
        page.screenshot("04-answer")

        # What to Say asks with what they just said and gets the words back.
        page.click("//button[contains(., 'What to Say?')]")
        wait_until(lambda: "roadmap" in page.texts("[data-message-id] strong"), timeout=45, what="the suggestion")
        wait_until(lambda: page.button_disabled("What to Say?") is False, timeout=45, what="What to Say to end")
        asked = self.chat_requests()
        self.assertEqual(len(asked), 2)
        self.assertTrue(asked[1]["userQuery"].startswith("I'm in a live conversation and need help responding.\n\n"))
        self.assertIn(f'THEY JUST SAID/ASKED: "{THEY_SAID}"\n\n\n', asked[1]["userQuery"])
        self.assertEqual([m["role"] for m in asked[1]["conversationHistory"]], ["user", "assistant"])
        self.assertTrue(page.has_text("What to Say"))
        page.screenshot("05-what-to-say")

        # Ending the session stops both streams and saves it with its notes.
        page.click_button("End Session & Go Back")
        wait_until(lambda: page.has_text("Saving session and generating notes..."), what="the saving overlay")
        page.screenshot("06-saving")
        row = f"//*[@data-testid='history-row'][contains(., '{SUMMARY_TITLE}')]"
        wait_until(lambda: page.texts("[data-testid=row-title]") == [SUMMARY_TITLE], timeout=45,
                   what="the session in the history")
        wait_until(lambda: all(closed for *_, closed in self.speech.snapshot()), what="both streams to close")
        self.assertEqual(page.texts("[data-testid=row-duration]"), ["2:05"])
        summarize = [r for r in self.backend.requests if r[0] == "POST" and r[1].endswith("/summarize")]
        self.assertEqual(len(summarize), 1)
        self.assertEqual(json.loads(summarize[0][2])["transcript"], f"You: {YOU_SAID}\nThem: {THEY_SAID}\n")
        page.screenshot("07-history")

        # Its detail shows the notes.
        page.click(row)
        page.wait_for(screen="session-detail")
        self.assertEqual(page.texts("[data-testid=detail-notes] h2"), ["Notes"])
        self.assertEqual(page.texts("[data-testid=detail-notes] h3"), ["Overview"])
        self.assertEqual(page.texts("[data-testid=detail-notes] strong"), ["pricing"])
        self.assertTrue(page.has_text(SUMMARY_TITLE))
        page.screenshot("08-detail")
        page.click_button("Back")
        page.wait_for(screen="meeting")

        # Rename through the pencil of the row.
        page.hover(row)
        page.click(row + "//button[@aria-label='Rename']")
        wait_until(lambda: page.has_text("Rename Session"), what="the rename dialog")
        page.type_into("//input[@placeholder='Enter session title']", "  " + NEW_TITLE + "  ", replace=True)
        page.screenshot("09-rename")
        page.click("//button[normalize-space(.)='Save']")
        wait_until(lambda: page.texts("[data-testid=row-title]") == [NEW_TITLE], timeout=30, what="the new title")
        session_id = next(iter(self.backend.sessions))
        renames = [json.loads(r[2]) for r in self.backend.calls("PATCH", f"/api/sessions/{session_id}") if "title" in r[2]]
        self.assertEqual(renames, [{"title": NEW_TITLE}])
        page.screenshot("10-renamed")

        # Delete through the bin, after the confirmation.
        row = f"//*[@data-testid='history-row'][contains(., '{NEW_TITLE}')]"
        page.hover(row)
        page.click(row + "//button[@aria-label='Delete']")
        wait_until(lambda: page.has_text(f'Are you sure you want to delete "{NEW_TITLE}"?'), what="the confirmation")
        page.screenshot("11-delete")
        page.click("//div[@role='dialog']//button[normalize-space(.)='Delete']")
        wait_until(lambda: page.has_text("No sessions yet"), timeout=30, what="the empty history again")
        self.assertEqual(len(self.backend.calls("DELETE", f"/api/sessions/{session_id}")), 1)
        self.assertEqual(self.backend.sessions, {})
        wait_until(lambda: not page.session.execute("return document.querySelector('.MuiDialog-root') !== null;"),
                   what="the dialog to go away")

        # A gain in the settings is saved in the native settings at once.
        page.click_button("Settings")
        page.wait_for(screen="settings")
        page.click("//*[@role='button'][normalize-space(.)='Audio']")
        wait_until(lambda: page.texts("[data-testid=mic_gain-value]") == ["100%"], what="the audio tab")
        page.type_into("//input[@aria-label='Microphone gain']", ARROW_RIGHT)
        wait_until(lambda: page.texts("[data-testid=mic_gain-value]") == ["110%"], what="the new gain")
        status, settings = self.session.invoke("get_settings")
        self.assertEqual(status, "ok")
        self.assertAlmostEqual(settings["mic_gain"], 1.1, places=6)
        page.screenshot("12-settings-audio")


if __name__ == "__main__":
    main()
