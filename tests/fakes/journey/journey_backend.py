"""A stand-in for the backend service and its language model for a whole meeting, on 127.0.0.1:
everything the fake backend answers (fake_backend.py), plus the speech-service key, meeting
sessions (create, update, end, summarise, list, fetch, rename, delete), streamed answers on the
chat path, reply suggestions, and the one-off transcription forwarded to a speech stand-in.

Every answer is made from what its request carries, so that a test sees its own words come back:
a typed question is quoted in bold with the last transcript lines as a list and the last line in a
code span; What to Say quotes what they just said; screen assist reports the size of the JPEG it
was sent; suggestions and the session's title and notes are made from the transcript.

Module API (other tests import it; keep it stable):

    JourneyBackend(port=0, speech_key=None, speech_http_url=None, user=None, chunk_delay=0.1,
                   summary_delay=1.0)
        everything of FakeBackend (start, stop, url, code, token, states, requests, calls,
        json_calls, sign_in_link, lock), and:
        .speech_key           the key that GET /api/stt/deepgram-key hands out (random if None)
        .speech_http_url      where POST /api/stt/transcribe is forwarded (same path and body);
                              503 while it is None
        .sessions             id -> session record as the backend stores it (under .lock)
        .chunk_delay          the pause after each streamed piece of an answer
        .summary_delay        how long writing a session's notes takes
        chat_requests()       the decoded bodies sent to the chat path, in order
        summarize_requests()  (session id, decoded body) of every summary request

    The answers, as pure functions of a request body (a test computes what it expects):
        answer_markdown(chat_body)       the whole streamed answer to a chat request
        answer_pieces(text)              how it is cut into streamed pieces
        suggestions_for(transcript, context)
        summary_of(transcript, messages) {"title", "summary", "keyPoints"}
        transcript_lines(transcript)     [(speaker, text)] of "You: ..." / "Them: ..." lines
        jpeg_size(data)                  (width, height) of a JPEG, or None

Run on its own (for make demo):
    python3 journey_backend.py --port N [--speech-key KEY] [--speech-http-url URL]
                               [--token-file PATH] [--name NAME] [--email EMAIL]
prints "journey backend listening on http://127.0.0.1:N" and serves until interrupted; with
--token-file it writes the sign-in token there (mode 0600) for a launcher that stores it.
"""

import argparse
import base64
import json
import os
import re
import secrets
import signal
import struct
import threading
import time
import urllib.error
import urllib.request


from fake_backend import FakeBackend, Raw, Stream  # noqa: E402

WHAT_TO_SAY_OPENING = "I'm in a live conversation and need help responding."
THEY_SAID = re.compile(r'^THEY JUST SAID/ASKED: "(.*)"$', re.MULTILINE)
CONTEXT = re.compile(r"^CONTEXT: This is a (.*)\.$", re.MULTILINE)


def now_text():
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())


def transcript_lines(transcript):
    lines = []
    for line in (transcript or "").splitlines():
        speaker, colon, text = line.partition(":")
        if colon and speaker in ("You", "Them") and text.strip():
            lines.append((speaker, text.strip()))
    return lines


def jpeg_size(data):
    """Width and height from a JPEG's start-of-frame segment, or None when it is not a JPEG."""
    if data[:2] != b"\xff\xd8":
        return None
    at = 2
    while at + 4 <= len(data):
        if data[at] != 0xFF:
            return None
        marker = data[at + 1]
        length = struct.unpack(">H", data[at + 2:at + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2) and at + 9 <= len(data):
            height, width = struct.unpack(">HH", data[at + 5:at + 9])
            return width, height
        at += 2 + length
    return None


def answer_markdown(body):
    history = body.get("conversationHistory") or []
    if "screenImages" in body:
        images = body.get("screenImages") or []
        try:
            data = base64.b64decode(images[0], validate=True) if images else b""
        except ValueError:
            data = b""
        size = jpeg_size(data)
        seen = f"a JPEG of **{size[0]} x {size[1]}** pixels" if size else "**no image I could read**"
        return (f"I looked at your screen:\n\n- {seen}\n- `{len(data)} bytes` of it\n"
                f"- {len(history)} earlier messages\n")
    query = body.get("userQuery") or ""
    if query.startswith(WHAT_TO_SAY_OPENING):
        said = THEY_SAID.search(query)
        context = CONTEXT.search(query)
        words = f"Thanks for asking about {said.group(1)}." if said else "Could you tell me more?"
        tone = f"\n\n(Kept to the tone of a `{context.group(1)}`.)" if context else ""
        return f"You could say: **{words}**{tone}\n"
    lines = transcript_lines(body.get("recentTranscript"))
    listed = "".join(f"- {speaker}: {text}\n" for speaker, text in lines[-3:]) or "- Nothing was said yet.\n"
    last = f"\nThe last words were `{lines[-1][1]}`.\n" if lines else ""
    return f"You asked: **{query.strip()}**\n\nWhat was said last:\n\n{listed}{last}"


def answer_pieces(text, words_per_piece=3):
    """The answer cut after every few words (white space kept), as a model streams it."""
    parts = re.findall(r"\S+\s*|\s+", text)
    return ["".join(parts[i:i + words_per_piece]) for i in range(0, len(parts), words_per_piece)]


def suggestions_for(transcript, context=None):
    lines = transcript_lines(transcript)
    theirs = [text for speaker, text in lines if speaker == "Them"]
    found = [f"Answer their point: {theirs[-1]}"] if theirs else []
    found.append(f"Ask what matters most in this {context}" if context else "Ask what matters most to them")
    return found


def summary_of(transcript, messages):
    lines = transcript_lines(transcript)
    first = lines[0][1] if lines else ""
    title = ("Talk about " + " ".join(first.split()[:5])) if first else "Untitled talk"
    said = "".join(f"- **{speaker}**: {text}\n" for speaker, text in lines) or "- Nothing was said.\n"
    asked = [m.get("content", "") for m in messages if m.get("role") == "user"]
    questions = "".join(f"- `{q.splitlines()[0]}`\n" for q in asked if q.strip())
    summary = (f"# Notes\n## Overview\n{len(lines)} transcript lines and {len(messages)} messages.\n"
               f"## What was said\n{said}" + (f"## Questions\n{questions}" if questions else ""))
    return {"title": title, "summary": summary, "keyPoints": [text for _, text in lines[:3]]}


class JourneyBackend(FakeBackend):
    def __init__(self, port=0, speech_key=None, speech_http_url=None, user=None, chunk_delay=0.1,
                 summary_delay=1.0):
        super().__init__(port, user)
        self.speech_key = speech_key or "speech-" + secrets.token_hex(4)
        self.speech_http_url = speech_http_url
        self.chunk_delay = chunk_delay
        self.summary_delay = summary_delay
        self.sessions = {}

    def chat_requests(self):
        return self.json_calls("POST", "/api/llm/chat")

    def summarize_requests(self):
        with self.lock:
            found = [r for r in self.requests if r[0] == "POST" and r[1].endswith("/summarize")]
        return [(r[1].split("/")[3], json.loads(r[2])) for r in found]

    def route(self, request):
        method, path, record = request.method, request.path, request.record
        if path == "/sign-in" and method == "GET":
            return self.sign_in_page(request)
        if path.startswith("/api/") and not path.startswith("/api/auth/") and path != "/api/health":
            if not request.signed_in:
                return 401, {"error": "unauthorized"}
        if (method, path) == ("GET", "/api/stt/deepgram-key"):
            return 200, {"apiKey": self.speech_key}
        if (method, path) == ("POST", "/api/stt/transcribe"):
            return self.forward_transcription(request)
        if (method, path) == ("POST", "/api/llm/chat"):
            return Stream(answer_pieces(answer_markdown(record)), self.chunk_delay)
        if (method, path) == ("POST", "/api/llm/suggest"):
            return 200, {"suggestions": suggestions_for(record.get("transcript"), record.get("context"))}
        if (method, path) == ("POST", "/api/sessions"):
            return self.create_session(record)
        if (method, path) == ("GET", "/api/sessions"):
            return self.list_sessions(request.query)
        if path.startswith("/api/sessions/"):
            return self.one_session(method, path[len("/api/sessions/"):], record)
        return super().route(request)

    # -- sessions ---------------------------------------------------------------------------

    def create_session(self, record):
        session_id = "sess-" + secrets.token_hex(4)
        session = {"id": session_id, "startedAt": now_text(), "endedAt": None,
                   "deviceInfo": record.get("deviceInfo"), "messageCount": 0, "title": None,
                   "summary": None, "keyPoints": [], "summarizedAt": None, "durationSecs": None,
                   "_started": time.time()}
        with self.lock:
            self.sessions[session_id] = session
        return 200, self.public(session)

    @staticmethod
    def public(session):
        return {k: v for k, v in session.items() if not k.startswith("_")}

    def list_sessions(self, query):
        def number(key, fallback):
            try:
                return max(0, int(query.get(key, [fallback])[0]))
            except ValueError:
                return fallback
        limit, offset = number("limit", 20), number("offset", 0)
        with self.lock:
            ended = sorted((s for s in self.sessions.values() if s["endedAt"] is not None),
                           key=lambda s: s["_started"], reverse=True)
            page = [self.public(s) for s in ended[offset:offset + limit]]
        return 200, {"sessions": page, "total": len(ended), "limit": limit, "offset": offset}

    def one_session(self, method, rest, record):
        session_id, _, action = rest.partition("/")
        if (method, action) == ("POST", "summarize"):
            time.sleep(self.summary_delay)  # writing notes takes a moment; the page shows it saving
        with self.lock:
            session = self.sessions.get(session_id)
            if session is None:
                return 404, {"error": "no such session"}
            if (method, action) == ("POST", "summarize"):
                notes = summary_of(record.get("transcript"), record.get("messages") or [])
                session.update(notes)
                session.update({"endedAt": session["endedAt"] or now_text(), "summarizedAt": now_text(),
                                "durationSecs": int(time.time() - session["_started"]),
                                "messageCount": len(record.get("messages") or [])})
                return 200, {k: session[k] for k in ("title", "summary", "keyPoints", "summarizedAt",
                                                     "durationSecs")}
            if (method, action) == ("PATCH", ""):
                if "title" in record:
                    session["title"] = record["title"]
                if record.get("end"):
                    session["endedAt"] = session["endedAt"] or now_text()
                    session["durationSecs"] = int(time.time() - session["_started"])
                if isinstance(record.get("incrementMessageCount"), int):
                    session["messageCount"] += record["incrementMessageCount"]
                return 200, self.public(session)
            if (method, action) == ("GET", ""):
                return 200, self.public(session)
            if (method, action) == ("DELETE", ""):
                del self.sessions[session_id]
                return 200, {"deleted": True}
        return None

    # -- the one-off transcription and the sign-in page -------------------------------------

    def forward_transcription(self, request):
        if self.speech_http_url is None:
            return 503, {"error": "no speech service behind this backend"}
        forwarded = urllib.request.Request(
            self.speech_http_url.rstrip("/") + request.path, data=request.raw, method="POST",
            headers={"Content-Type": request.headers.get("Content-Type", "application/octet-stream"),
                     "Authorization": request.headers.get("Authorization", "")})
        try:
            with urllib.request.urlopen(forwarded, timeout=60) as reply:
                return Raw(reply.status, reply.read(), reply.headers.get("Content-Type", "application/json"))
        except urllib.error.HTTPError as e:
            return Raw(e.code, e.read(), e.headers.get("Content-Type", "text/plain"))
        except OSError as e:
            return 502, {"error": f"speech service unreachable: {e}"}

    def sign_in_page(self, request):
        # What the browser shows when someone signs in by hand (the demo): the link back into the
        # program, and the code for the paste form.
        state = (request.query.get("state") or [""])[0]
        link = self.sign_in_link(state).replace("&", "&amp;").replace('"', "&quot;")
        page = (f"<!doctype html><title>Stand-in sign-in</title><h1>Stand-in sign-in</h1>"
                f"<p><a href=\"{link}\">Return to Tavelo</a></p>"
                f"<p>Or paste this code into the program: <code>{self.code}</code></p>")
        return Raw(200, page.encode(), "text/html; charset=utf-8")


def main(argv=None):
    parser = argparse.ArgumentParser(description="The journey backend stand-in on 127.0.0.1.")
    parser.add_argument("--port", type=int, default=0)
    # The key may come through the environment, where other users cannot read it.
    parser.add_argument("--speech-key", default=os.environ.get("TAVELO_SPEECH_KEY"))
    parser.add_argument("--speech-http-url")
    parser.add_argument("--token-file")
    parser.add_argument("--name", default="Demo User")
    parser.add_argument("--email", default="demo@example.invalid")
    args = parser.parse_args(argv)
    user = {"id": "demo-user", "email": args.email, "name": args.name, "picture": None}
    backend = JourneyBackend(args.port, speech_key=args.speech_key, speech_http_url=args.speech_http_url,
                             user=user)
    if args.token_file:
        fd = os.open(args.token_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(backend.token)
    backend.start()
    print(f"journey backend listening on {backend.url}", flush=True)
    stopped = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stopped.set())
    while not stopped.wait(0.5):
        pass
    backend.stop()


if __name__ == "__main__":
    main()
