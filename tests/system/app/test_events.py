"""Every event the native side sends, as the page of the real program receives it: the payload's
text, and for records the order of their keys. Driven through WebKitWebDriver against the
journey stand-ins on 127.0.0.1; speech from espeak-ng played into the microphone's null sink
brings the transcript events, global shortcuts are pressed with xdotool, and a second launch
brings the sign-in link."""

import json
import shutil
import subprocess
import tempfile
import unittest

from journey_backend import JourneyBackend  # noqa: E402
from page import Page  # noqa: E402
from speech_stand_in import SpeechStandIn  # noqa: E402
from spoken import speak_into, words  # noqa: E402
from tavelo_session import Sandbox, Session, services_env, leave, main, null_sinks, require_tools, wait_until  # noqa: E402

SAID = "please send me the price list"
FAILING_QUESTION = "this question fails"
EVENTS = ("deepgram-transcript", "llm-chunk", "llm-done", "llm-error", "screen-assist-triggered",
          "toggle-visibility", "clear-session", "move-window", "suggest-response-triggered",
          "toggle-transcript", "deep-link-auth")


class FailingChatBackend(JourneyBackend):
    """Answers one question with a failure status, so that the answer's error event is sent."""

    def route(self, request):
        if (request.method, request.path) == ("POST", "/api/llm/chat") and \
                (request.record or {}).get("userQuery") == FAILING_QUESTION:
            return 500, {"error": "the model is away"}
        return super().route(request)


def keys_of(text):
    """The keys of a JSON object in the order the text has them."""
    return json.loads(text, object_pairs_hook=lambda pairs: [k for k, _ in pairs])


class EventPayloadTest(unittest.TestCase):
    def setUp(self):
        require_tools("espeak-ng", "sox", "paplay", "xdotool")
        self.mic_sink, _ = null_sinks()
        self.sandbox = Sandbox()
        self.scratch = tempfile.mkdtemp(prefix="tavelo-events-")
        self.backend = FailingChatBackend(chunk_delay=0.05)
        self.backend.start()
        self.speech = SpeechStandIn(self.backend.speech_key, words=sorted(words(SAID)))
        self.session = None

    def tearDown(self):
        if self.session is not None:
            leave(self.session)
        self.speech.stop()
        self.backend.stop()
        self.sandbox.remove()
        shutil.rmtree(self.scratch, ignore_errors=True)

    def received(self, event=None):
        got = self.session.execute("return window.__events;")
        return [text for name, text in got if event is None or name == event]

    def test_every_event_reaches_the_page_with_its_payload_as_sent(self):
        self.session = Session(self.sandbox, env_extra=services_env(self.backend, self.speech))
        page = Page(self.session)
        page.wait_for(caption="Ready", screen="login")
        # The page's listeners keep the payload exactly as it was delivered: JSON.stringify
        # writes an object's keys in the order the delivered text gave them.
        self.assertEqual(self.session.execute_async(
            "const done = arguments[arguments.length - 1]; window.__events = [];"
            "Promise.all(arguments[0].map(name => window.__TAVELO__.listen(name,"
            "  m => window.__events.push([m.event, JSON.stringify(m.payload)]))))"
            "  .then(() => done('listening'), e => done(String(e)));", list(EVENTS)), "listening")

        # Sign-in by a second launch with the callback link.
        link = page.sign_in(self.backend)
        self.assertEqual(self.received("deep-link-auth"), [json.dumps(link)])

        # Live transcription: each transcript record has its keys in their declared order.
        status, started = self.session.invoke("start_deepgram_streaming")
        self.assertEqual(status, "ok", started)
        self.speech.wait_for(lambda streams: len([s for s in streams if s["open"]]) >= 1, timeout=45)
        speak_into(self.mic_sink, SAID, self.scratch)
        finals = lambda: [t for t in self.received("deepgram-transcript") if json.loads(t)["is_final"]]  # noqa: E731
        wait_until(finals, timeout=60, what="a final transcript line")
        self.assertEqual(self.session.invoke("stop_deepgram_streaming")[0], "ok")
        transcripts = self.received("deepgram-transcript")
        for text in transcripts:
            with self.subTest(transcript=text):
                self.assertEqual(keys_of(text), ["speaker", "text", "is_final", "confidence"])
                record = json.loads(text)
                self.assertEqual(record["speaker"], "you")
                self.assertIsInstance(record["confidence"], (int, float))
        self.assertGreaterEqual(len(words(json.loads(finals()[0])["text"]) & words(SAID)), 2, transcripts)

        # A streamed answer: its pieces as strings and its end as null; then a failed one.
        status, answer = self.session.invoke("ask_question_streaming", {"query": "What is the price?"})
        self.assertEqual(status, "ok", answer)
        wait_until(lambda: self.received("llm-done"), what="the end of the answer")
        pieces = self.received("llm-chunk")
        self.assertTrue(pieces)
        self.assertTrue(all(isinstance(json.loads(p), str) for p in pieces), pieces)
        self.assertEqual(self.received("llm-done"), ["null"])
        status, error = self.session.invoke("ask_question_streaming", {"query": FAILING_QUESTION})
        self.assertEqual(status, "error")
        wait_until(lambda: self.received("llm-error"), what="the answer's error")
        self.assertEqual(self.received("llm-error"), [json.dumps(error)])

        # The shortcuts' events. Ctrl+B twice and each arrow once: the window ends where it was.
        presses = [("ctrl+Return", "screen-assist-triggered", "null"), ("ctrl+b", "toggle-visibility", "null"),
                   ("ctrl+b", "toggle-visibility", "null"), ("ctrl+r", "clear-session", "null"),
                   ("ctrl+Left", "move-window", '"left"'), ("ctrl+Right", "move-window", '"right"'),
                   ("ctrl+Up", "move-window", '"up"'), ("ctrl+Down", "move-window", '"down"'),
                   ("ctrl+s", "suggest-response-triggered", "null"), ("ctrl+t", "toggle-transcript", "null")]
        before = len(self.received())
        for n, (key, event, payload) in enumerate(presses, start=1):
            subprocess.run(["xdotool", "key", key], check=True, timeout=10)
            wait_until(lambda: len([e for e in self.session.execute("return window.__events;")[before:]
                                    if e[0] in {p[1] for p in presses}]) >= n, what=f"the event of {key}")
        got = [tuple(e) for e in self.session.execute("return window.__events;")[before:]
               if e[0] in {p[1] for p in presses}]
        self.assertEqual(got, [(event, payload) for _, event, payload in presses])


if __name__ == "__main__":
    main()
