"""Faults along a meeting in the real program, driven through WebKitWebDriver by clicks and typing:
the backend going away in the middle of a session and coming back on the same port, the speech
service closing both streams from its side (and then going away and coming back), and no sound
server at all when the program starts.
Each test ends by checking that the program still answers a command and that it ends with status
0 when its window is closed. A screenshot of each fault state is kept under the build folder."""

import ctypes
import ctypes.util
import json
import os
import shutil
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))

os.environ.setdefault("TAVELO_ARTIFACTS", os.path.join(HERE, "artifacts"))

from journey_backend import JourneyBackend, summary_of  # noqa: E402
from speech_stand_in import SpeechStandIn  # noqa: E402
from spoken import speak_into, words  # noqa: E402
from tavelo_session import (BINARY, DriverError, Sandbox, Session, services_env, leave, main, main_window,  # noqa: E402
                            null_sinks, program_pids, require_tools, wait_until)
from page import Page  # noqa: E402

ENTER = "\ue007"

YOU_SAID = "I would like to know the price"
THEY_SAID = "Can you tell us about the roadmap"
SAID_AFTER = "Please send me the yearly report"
SENTENCES = (YOU_SAID, THEY_SAID, SAID_AFTER)
# The speech stand-in recognises only these sentences, which keeps its results steady on a
# loaded machine (a word list alone lets "to know" become "tomorrow").
GRAMMAR = "#JSGF V1.0;\ngrammar faults;\npublic <turn> = {};\n".format(
    " | ".join(sentence.lower() for sentence in SENTENCES))
QUESTION = "What does the product cost?"
NO_MICROPHONE = "Failed to start transcription: Microphone not initialized"
# Longest a fault may take to show: the page polls the backend every 15 s once it is steady.
FAULT_SHOWS = 45


# ------------------------------------------------------------------------------------------
# The program, started through a wrapper that keeps its exit status


class X11:
    """Just enough of Xlib to close a window as a window manager does (WM_DELETE_WINDOW)."""

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        pass

    Event._fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    def __init__(self):
        lib = ctypes.CDLL(ctypes.util.find_library("X11"))
        lib.XOpenDisplay.restype = ctypes.c_void_p
        lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        lib.XInternAtom.restype = ctypes.c_ulong
        lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        lib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                   ctypes.POINTER(X11.Event)]
        lib.XFlush.argtypes = [ctypes.c_void_p]
        lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.lib = lib

    def close_window(self, window):
        display = self.lib.XOpenDisplay(None)
        if not display:
            raise AssertionError("cannot open the X display")
        try:
            event = X11.Event()
            event.xclient.type = 33  # ClientMessage
            event.xclient.window = window
            event.xclient.message_type = self.lib.XInternAtom(display, b"WM_PROTOCOLS", 0)
            event.xclient.format = 32
            event.xclient.data[0] = self.lib.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
            event.xclient.data[1] = 0  # CurrentTime
            if not self.lib.XSendEvent(display, window, 0, 0, ctypes.byref(event)):
                raise AssertionError("XSendEvent failed")
            self.lib.XFlush(display)
        finally:
            self.lib.XCloseDisplay(display)


class FaultSession(Session):
    """A WebDriver session whose browser is the program behind a small wrapper that writes the
    program's exit status to a file, and that leaves alerts for the test to read."""

    def __init__(self, sandbox, env_extra=None):
        self.status_file = os.path.join(sandbox.root, "exit-status")
        wrapper = os.path.join(sandbox.root, "tavelo-wrapper.sh")
        with open(wrapper, "w") as f:
            f.write(f'#!/bin/sh\n"{BINARY}" "$@"\necho $? > "{self.status_file}"\n')
        os.chmod(wrapper, 0o755)
        super().__init__(sandbox, env_extra=env_extra, binary=wrapper,
                         capabilities={"unhandledPromptBehavior": "ignore"})

    def _started(self):
        # A script held up by an alert ends well before the request's own time-out.
        self._request("POST", f"/session/{self.id}/timeouts", {"script": 10000})

    def exit_status(self):
        try:
            with open(self.status_file) as f:
                text = f.read().strip()
        except FileNotFoundError:
            return None
        return int(text) if text else None


class FaultPage(Page):
    """The page, with the alerts it raises read and accepted as a user would."""

    def __init__(self, session):
        super().__init__(session)
        self.alerts = []
        # A script that an alert interrupts comes back as null, and one sent while an alert is
        # open is refused: either way the alerts are accepted and the script is run again.
        for name in ("execute", "execute_async"):
            setattr(session, name, self._alert_proof(getattr(session, name)))

    def _alert_proof(self, run):
        def guarded(script, *args):
            for _ in range(20):
                self.accept_alerts()
                try:
                    value = run(script, *args)
                except DriverError as e:
                    if "alert" not in str(e):
                        raise
                    continue
                except TimeoutError:
                    continue
                if not self.accept_alerts():
                    return value
            raise DriverError("alerts kept coming")
        return guarded

    def accept_alerts(self):
        """Accepts every alert now open and keeps its text; returns how many there were."""
        count = 0
        while True:
            reply = self.session._request("GET", f"/session/{self.session.id}/alert/text")
            value = reply.get("value")
            if isinstance(value, dict) and "error" in value:
                return count
            self.alerts.append(value)
            self.session._request("POST", f"/session/{self.session.id}/alert/accept", {})
            count += 1

    def screenshot(self, name):
        for _ in range(20):
            try:
                return super().screenshot(name)
            except (DriverError, TypeError):  # an alert came up between the draw and the picture
                if not self.accept_alerts():
                    raise
        raise DriverError("alerts kept coming")

    def _act(self, what, action):
        for _ in range(20):
            self.accept_alerts()
            reply = action()
            value = reply.get("value")
            if not (isinstance(value, dict) and "error" in value):
                return
            if "alert" not in json.dumps(value):
                raise DriverError(f"{what} failed: {reply}")
        raise DriverError(f"{what}: alerts kept coming")

    def click(self, xpath):
        self._act(f"click on {xpath}", lambda: self.session._request(
            "POST", f"/session/{self.session.id}/element/{self.element(xpath)}/click", {}))

    def type_into(self, xpath, text):
        self._act(f"typing into {xpath}", lambda: self.session._request(
            "POST", f"/session/{self.session.id}/element/{self.element(xpath)}/value", {"text": text}))

    def answers(self):
        """The text of every answer shown, without its time."""
        return self.texts("[data-message-id] > div > div:first-child")

    def transcript_lines(self):
        return self.texts("[data-transcript-line=final]")

    def drawer_width(self):
        """The transcript drawer's drawn width in pixels, or None without a drawer."""
        return self.session.execute(
            "const d = document.querySelector('[data-testid=transcript-drawer]');"
            "return d ? d.getBoundingClientRect().width : null;")

    def listening_button(self):
        return self.texts("[data-testid=listening-button]")


def distinct_words(sentence):
    """The words of one sentence that no other sentence of the test has."""
    return words(sentence) - set().union(*(words(other) for other in SENTENCES if other != sentence))


def said(lines, expected):
    """Whether the drawer's final lines are the expected turns: each line has the turn's label
    and holds at least two recognised words that only the turn's sentence has (a sentence may
    come back as more than one final result, which the page joins into one line)."""
    return len(lines) == len(expected) and all(
        line.startswith(label) and len(words(line[len(label):]) & distinct_words(sentence)) >= 2
        for line, (label, sentence) in zip(lines, expected))


def as_transcript(lines):
    """The live transcript that the drawer's final lines show."""
    out = ""
    for line in lines:
        label = "You" if line.startswith("You") else "Them"
        out += f"{label}: {line[len(label):]}\n"
    return out


def lines_of(output, text):
    return [line for line in output.splitlines() if text in line]


# ------------------------------------------------------------------------------------------


class MeetingFaultsTest(unittest.TestCase):
    def setUp(self):
        require_tools("espeak-ng", "sox", "paplay", "WebKitWebDriver")
        self.mic_sink, self.system_sink = null_sinks()
        self.sandbox = Sandbox()
        self.scratch = tempfile.mkdtemp(prefix="tavelo-faults-")
        self.grammar = os.path.join(self.scratch, "turns.gram")
        with open(self.grammar, "w") as f:
            f.write(GRAMMAR)
        self.backend = JourneyBackend()
        self.backend.start()
        self.speech = None
        self.session = None

    def tearDown(self):
        if self.session is not None:
            # The program's console, kept beside the screenshots for whoever reads a failure.
            folder = os.environ["TAVELO_ARTIFACTS"]
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, f"{self._testMethodName}.log"), "w") as f:
                f.write(self.session.program_output())
            leave(self.session, sign_out=bool(program_pids(self.sandbox)))
        if self.speech is not None:
            self.speech.stop()
        self.backend.stop()
        self.sandbox.remove()
        shutil.rmtree(self.scratch, ignore_errors=True)

    # -- steps shared by the tests -----------------------------------------------------------

    def start(self, env_extra=None):
        self.speech = SpeechStandIn(self.backend.speech_key, grammar=self.grammar)
        env = services_env(self.backend, self.speech)
        env.update(env_extra or {})
        self.session = FaultSession(self.sandbox, env_extra=env)
        self.page = FaultPage(self.session)
        return self.page

    def settled(self, page, expected):
        """Waits for the drawer to hold the expected turns and then to stay as it is for a
        moment (a sentence may end in more than one final result); returns its lines."""
        wait_until(lambda: said(page.transcript_lines(), expected), timeout=60,
                   what=f"the turns {expected} (now {page.transcript_lines()}, speech {self.speech.connections()})")

        def still():
            first = page.transcript_lines()
            time.sleep(1.5)
            return first if first == page.transcript_lines() and not page.texts(
                "[data-transcript-line=interim]") else None
        lines = wait_until(still, timeout=30, what="the transcript to settle")
        self.assertTrue(said(lines, expected), lines)
        return lines

    def streams(self):
        """How many streams reached the speech service, each with the key the backend gave."""
        streams = self.speech.connections()
        for s in streams:
            self.assertTrue(s["key_matched"], s)
            self.assertEqual(s["status"], 101, s)
        return len(streams)

    def sign_in(self, page):
        page.sign_in(self.backend)
        self.pid = self.session.pid()

    def listen(self, page):
        """Starts the session from the header; waits for it to listen on both streams."""
        page.click_button("Start Session")
        wait_until(lambda: page.listening_button() == ["Pause"], timeout=45, what="listening to start")
        wait_until(lambda: self.streams() == 2, what="both streams to connect")

    def ask(self, page, question, lines):
        """Types a question and waits for its streamed answer to render and end: the stand-in
        quotes the question in bold and the last transcript line in a code span."""
        page.type_into("//input[@data-question-field]", question + ENTER)
        wait_until(lambda: page.answers() and page.answers()[-1].startswith(f"You asked: {question}") and
                   not page.texts("[data-streaming-cursor]"), timeout=45,
                   what=f"the streamed answer (now {page.answers()})")
        wait_until(lambda: page.button_disabled("Read my screen and help") is False, timeout=45,
                   what="the answer to end")
        self.assertEqual(page.texts("[data-message-id] strong")[-1], question)
        if lines:
            last = as_transcript(lines).splitlines()[-1].partition(": ")[2].strip()
            self.assertEqual(page.texts("[data-message-id] code")[-1], last)
        else:
            self.assertIn("Nothing was said yet.", page.answers()[-1])

    def end_session(self, page, lines):
        """Ends the session from the meeting screen and finds it in the history with the title
        its notes were given."""
        title = summary_of(as_transcript(lines), [])["title"]
        page.click_button("End Session & Go Back")
        wait_until(lambda: page.texts("[data-testid=row-title]") == [title], timeout=45,
                   what=f"the session in the history (now {page.texts('[data-testid=row-title]')})")

    def close_program(self):
        """The program, the same process since sign-in, still answers a command, then ends with
        status 0 when its window is closed as a window manager closes it."""
        # The same process all along: it never ended, and nothing started it again.
        self.assertIsNone(self.session.exit_status())
        pid = self.session.pid()
        self.assertEqual(pid, self.pid)
        self.assertEqual(self.session.invoke("is_deepgram_streaming")[0], "ok")
        # Signed out for the next test (the keyring outlives the program); whatever streams the
        # fault left are left to the exit.
        self.assertEqual(self.session.invoke("sign_out")[0], "ok")
        X11().close_window(main_window(pid))
        wait_until(lambda: self.session.exit_status() is not None, timeout=30, what="the program to exit")
        self.assertEqual(self.session.exit_status(), 0, self.session.program_output()[-3000:])
        self.assertEqual(program_pids(self.sandbox), [])
        output = self.session.program_output()
        for crash in ("AddressSanitizer", "Segmentation fault", "terminate called", "Aborted", "core dumped"):
            self.assertNotIn(crash, output)

    # -- the faults ------------------------------------------------------------------------

    def test_backend_away_during_a_meeting(self):
        page = self.start()
        self.sign_in(page)
        self.listen(page)
        speak_into(self.mic_sink, YOU_SAID, self.scratch)
        before = self.settled(page, [("You", YOU_SAID)])

        # The backend goes away while an answer streams: the answer breaks off and becomes an
        # error message, the screen is no longer busy, and the next poll shows the offline screen
        # over the session's clock. Nothing is left listening behind that screen.
        self.backend.chunk_delay = 2.0
        page.type_into("//input[@data-question-field]", QUESTION + ENTER)
        wait_until(lambda: page.answers() and page.answers()[-1].startswith("You asked"), timeout=45,
                   what="the first piece of the answer")
        self.backend.stop()
        # Taken as first seen: the next poll puts the offline screen over the answers, and under
        # load it can come right after the answer broke off.
        broken = wait_until(lambda: next((a for a in page.answers()[-1:] if a.startswith("Error: ")), None),
                            timeout=45, what="the answer to break off")
        self.assertNotIn("You asked", broken)
        self.assertNotIn("Backend error", broken)
        self.assertEqual(page.button_disabled("Read my screen and help"), False)
        page.screenshot("faults-01-answer-broken-off")
        page.wait_for(screen="offline", timeout=FAULT_SHOWS)
        self.assertTrue(page.has_text("Offline"))
        self.assertTrue(page.has_text("Tavelo requires an internet connection."))
        self.assertTrue(page.has_text("Cannot reach Tavelo servers."))
        self.assertTrue(page.caption().startswith("Session "), page.caption())
        wait_until(lambda: all(s["client_closed"] and not s["open"] for s in self.speech.connections()),
                   what="both streams to close")
        page.screenshot("faults-02-backend-away")
        self.assertEqual(self.session.invoke("get_app_state")[1]["connection_state"], "OFFLINE_LOCKED")

        # Retry while it is still away keeps the offline screen.
        page.click_button("Retry")
        time.sleep(1)
        page.wait_for(screen="offline")

        # Back on the same port: a poll brings the meeting back by itself, the same session with
        # its transcript, listening again on two new streams.
        self.backend.chunk_delay = 0.1
        self.backend.start()
        page.wait_for(screen="meeting", timeout=FAULT_SHOWS)
        wait_until(lambda: page.listening_button() == ["Pause"], timeout=45, what="listening to start again")
        self.assertEqual(page.transcript_lines(), before)
        self.assertTrue(page.caption().startswith("Session "), page.caption())
        wait_until(lambda: self.streams() == 4, what="two new streams")
        speak_into(self.mic_sink, SAID_AFTER, self.scratch)
        lines = self.settled(page, [("You", YOU_SAID), ("You", SAID_AFTER)])
        self.assertEqual(lines[0], before[0])
        page.screenshot("faults-03-backend-back")

        # The meeting goes on: a question is answered, with the broken answer in the conversation
        # it sends, and the session ends with its notes.
        self.ask(page, QUESTION, lines)
        asked = self.backend.chat_requests()[1]
        self.assertEqual(asked["recentTranscript"], as_transcript(lines))
        self.assertEqual(asked["conversationHistory"], [
            {"role": "user", "content": QUESTION, "hasScreenshot": False},
            {"role": "assistant", "content": broken, "hasScreenshot": False}])
        self.end_session(page, lines)
        self.assertEqual(len(self.backend.calls("POST", "/api/sessions")), 1)
        self.close_program()

    def test_speech_service_closes_mid_stream(self):
        page = self.start()
        self.sign_in(page)
        self.listen(page)
        speak_into(self.mic_sink, YOU_SAID, self.scratch)
        self.settled(page, [("You", YOU_SAID)])
        speak_into(self.system_sink, THEY_SAID, self.scratch)
        before = self.settled(page, [("You", YOU_SAID), ("Them", THEY_SAID)])

        # The service ends both streams. Each receiver notes the close, its forwarder ends and the
        # next frame cannot go out; nothing reconnects and the page is not told: it still shows
        # itself listening, with the transcript it had.
        self.assertEqual(self.speech.close_streams(), 2)
        closed = self.speech.connections()
        self.assertEqual([(s["closed_by_service"], s["close_code"]) for s in closed], [(True, 1011)] * 2, closed)
        output = lambda: self.session.program_output()  # noqa: E731
        wait_until(lambda: len(lines_of(output(), "[deepgram] WebSocket closed by server")) == 2,
                   what="both receivers to see the close")
        wait_until(lambda: lines_of(output(), "[tavelo] MIC transcript forwarder ended") and
                   lines_of(output(), "[tavelo] SYSTEM transcript forwarder ended"), what="both forwarders to end")
        wait_until(lambda: len(lines_of(output(), "[deepgram] Audio sender task ended")) == 2,
                   what="both senders to end")
        self.assertEqual(len(lines_of(output(), "[deepgram] Failed to send audio: ")), 2)
        self.assertEqual(self.session.invoke("is_deepgram_streaming"), ("ok", True))
        self.assertEqual(page.listening_button(), ["Pause"])
        self.assertEqual(page.transcript_lines(), before)
        self.assertEqual(page.alerts, [])
        page.screenshot("faults-04-speech-closed")

        # Speech now reaches no service: no new stream opens and no line is added.
        speak_into(self.mic_sink, SAID_AFTER, self.scratch)
        time.sleep(2)
        self.assertEqual(self.streams(), 2)
        self.assertEqual(page.transcript_lines(), before)

        # With the service gone altogether, Pause stops what is left and Resume cannot start:
        # the page says why and stays paused.
        port = self.speech.port
        self.speech.stop()
        page.click("//button[@data-testid='listening-button']")
        wait_until(lambda: page.listening_button() == ["Resume"], timeout=30, what="the pause")
        self.assertEqual(self.session.invoke("is_deepgram_streaming"), ("ok", False))
        page.click("//button[@data-testid='listening-button']")
        wait_until(lambda: page.accept_alerts() or page.alerts, timeout=45, what="the alert")
        self.assertEqual(len(page.alerts), 1, page.alerts)
        self.assertTrue(page.alerts[0].startswith(
            "Failed to start transcription: Capture error: WebSocket connection failed: "), page.alerts)
        self.assertEqual(page.listening_button(), ["Resume"])
        self.assertEqual(self.session.invoke("is_deepgram_streaming"), ("ok", False))
        page.screenshot("faults-05-speech-away")

        # Back on the same port, Resume starts two new streams, and speech is transcribed again.
        self.speech = SpeechStandIn(self.backend.speech_key, grammar=self.grammar, port=port)
        page.click("//button[@data-testid='listening-button']")
        wait_until(lambda: page.listening_button() == ["Pause"], timeout=45, what="listening again")
        wait_until(lambda: self.streams() == 2, what="two new streams")
        speak_into(self.mic_sink, SAID_AFTER, self.scratch)
        lines = self.settled(page, [("You", YOU_SAID), ("Them", THEY_SAID), ("You", SAID_AFTER)])
        self.assertEqual(lines[:2], before)
        self.assertEqual(len(page.alerts), 1, page.alerts)
        page.screenshot("faults-06-speech-back")

        self.ask(page, QUESTION, lines)
        self.end_session(page, lines)
        self.close_program()

    def test_no_sound_server_at_start(self):
        # No sound server to reach, and ALSA without the pulse plugin (a home without the
        # session's .asoundrc): there is no default input, so no microphone; the system audio
        # would need the server too.
        home = os.path.join(self.sandbox.root, "home")
        os.makedirs(home)
        client_conf = os.path.join(self.sandbox.root, "pulse-client.conf")
        with open(client_conf, "w") as f:
            f.write("autospawn = no\n")
        missing = os.path.join(self.sandbox.root, "no-pulse.sock")
        page = self.start(env_extra={"HOME": home, "PULSE_SERVER": f"unix:{missing}",
                                     "PULSE_CLIENTCONFIG": client_conf})
        self.sign_in(page)
        output = self.session.program_output()
        self.assertIn("[tavelo] ERROR: Failed to create mic capture: Capture error: No input device available",
                      output)
        self.assertIn("[tavelo] SCK system audio capture created successfully: ScreenCaptureKit System Audio",
                      output)

        # The session starts; transcription cannot, and the page says why and stays paused.
        page.click_button("Start Session")
        wait_until(lambda: page.accept_alerts() or page.alerts, timeout=45, what="the alert")
        self.assertEqual(set(page.alerts), {NO_MICROPHONE})
        self.assertEqual(page.listening_button(), ["Resume"])
        self.assertTrue(page.has_text("Ready to assist"))
        # The microphone's stream was opened before its capture was found missing: it stays,
        # fed by nobody, until the next start or stop.
        self.assertEqual(self.session.invoke("is_deepgram_streaming"), ("ok", True))
        self.assertTrue(page.caption().startswith("Session "), page.caption())
        self.assertIn("[tavelo] start_deepgram_streaming called (dual stream mode)", self.session.program_output())

        # The drawer opens with the session. The alert held the page before the drawer began to
        # widen, so it slides open only now and moves the toolbar 240 pixels to the right: a click
        # while it moves can land where the listening button was, on the drawer.
        wait_until(lambda: page.drawer_width() == 240, what="the drawer to open")

        # Resume tries again and gets the same sentence.
        before = len(page.alerts)
        page.click("//button[@data-testid='listening-button']")
        wait_until(lambda: page.accept_alerts() or len(page.alerts) > before, timeout=45, what="the second alert")
        self.assertEqual(set(page.alerts), {NO_MICROPHONE})
        self.assertEqual(page.listening_button(), ["Resume"])
        page.screenshot("faults-07-no-sound-server")

        # Questions are still answered; each change of the session tries transcription again and
        # is told the same.
        self.ask(page, QUESTION, [])
        page.accept_alerts()
        self.assertEqual(set(page.alerts), {NO_MICROPHONE})
        self.assertEqual(page.listening_button(), ["Resume"])
        page.screenshot("faults-08-no-sound-server-answer")
        self.end_session(page, [])
        self.close_program()


if __name__ == "__main__":
    main()
