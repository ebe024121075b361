"""A stand-in for the backend service on 127.0.0.1 for a whole meeting: health, the Google
sign-in, the current user, the speech-service key, meeting sessions (create, update, summarise,
list, fetch, rename, delete), streamed answers on the chat path and reply suggestions."""

import json
import secrets
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from fake_backend import USER, unsigned_token

# The streamed answer, in pieces as a language model sends them: markdown the page must render.
ANSWER_PIECES = ["Our **pricing** ", "starts at ", "`$49` a month.\n", "- Annual plans save 20%"]
WHAT_TO_SAY_PIECES = ["Happy to walk you ", "through the **roadmap** now."]
SUGGESTIONS = ["Ask about their timeline.", "Offer a short demo."]
SUMMARY_TITLE = "Pricing call with Acme"
SUMMARY_TEXT = "# Notes\n## Overview\nThe customer asked about **pricing**.\n- Follow up on the roadmap"


class MeetingBackend:
    def __init__(self, port):
        self.port = port
        self.url = f"http://127.0.0.1:{port}"
        self.code = "code-" + secrets.token_hex(4)
        self.token = unsigned_token()
        self.speech_key = "speech-" + secrets.token_hex(4)
        self.states = []
        self.requests = []  # (method, path with query, body) in order of arrival
        self.sessions = {}  # id -> BackendSession record
        self.lock = threading.Lock()
        self.server = None

    def start(self):
        backend = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def reply(self, status, record):
                body = json.dumps(record).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def stream(self, pieces):
                # Server-sent lines, one message a line, in chunks with a pause between them so
                # the page shows the answer growing.
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()

                def chunk(text):
                    data = text.encode()
                    self.wfile.write(f"{len(data):x}\r\n".encode() + data + b"\r\n")
                    self.wfile.flush()

                for piece in pieces:
                    chunk("data: " + json.dumps({"content": piece}) + "\n\n")
                    time.sleep(0.3)
                chunk("data: [DONE]\n\n")
                self.wfile.write(b"0\r\n\r\n")
                self.wfile.flush()

            def handle_any(self, method):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length).decode() if length else ""
                with backend.lock:
                    backend.requests.append((method, self.path, body))
                path = self.path.split("?", 1)[0]
                answer = backend.answer(method, path, body, self.headers.get("Authorization"))
                if answer[0] == "stream":
                    self.stream(answer[1])
                else:
                    self.reply(*answer)

            def do_GET(self):
                self.handle_any("GET")

            def do_POST(self):
                self.handle_any("POST")

            def do_PATCH(self):
                self.handle_any("PATCH")

            def do_DELETE(self):
                self.handle_any("DELETE")

        self.server = ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        if self.server is not None:
            self.server.shutdown()
            self.server.server_close()
            self.server = None

    def answer(self, method, path, body, authorization):
        signed_in = authorization == f"Bearer {self.token}"
        record = json.loads(body) if body else {}
        if (method, path) == ("GET", "/api/health"):
            return 200, {"status": "ok"}
        if (method, path) == ("GET", "/api/auth/google"):
            state = "state-" + secrets.token_hex(6)
            with self.lock:
                self.states.append(state)
            return 200, {"url": f"{self.url}/sign-in?state={state}", "state": state}
        if (method, path) == ("POST", "/api/auth/google/callback"):
            if record.get("code") != self.code:
                return 400, {"error": "invalid_grant"}
            return 200, {"token": self.token, "user": USER}
        if not signed_in:
            return 401, {"error": "unauthorized"}
        if (method, path) == ("GET", "/api/auth/me"):
            return 200, {"user": USER}
        if (method, path) == ("POST", "/api/auth/logout"):
            return 200, {}
        if (method, path) == ("GET", "/api/stt/deepgram-key"):
            return 200, {"apiKey": self.speech_key}
        if (method, path) == ("POST", "/api/llm/chat"):
            query = record.get("userQuery") or ""
            return "stream", WHAT_TO_SAY_PIECES if query.startswith("I'm in a live conversation") else ANSWER_PIECES
        if (method, path) == ("POST", "/api/llm/suggest"):
            return 200, {"suggestions": SUGGESTIONS}
        if (method, path) == ("POST", "/api/sessions"):
            session_id = "sess-" + secrets.token_hex(4)
            session = {"id": session_id, "startedAt": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
                       "endedAt": None, "deviceInfo": record.get("deviceInfo"), "messageCount": 0,
                       "title": None, "summary": None, "keyPoints": [], "summarizedAt": None,
                       "durationSecs": None}
            with self.lock:
                self.sessions[session_id] = session
            return 200, session
        if (method, path) == ("GET", "/api/sessions"):
            with self.lock:
                listed = [s for s in self.sessions.values() if s["endedAt"] is not None]
            return 200, {"sessions": listed, "total": len(listed), "limit": 20, "offset": 0}
        if path.startswith("/api/sessions/"):
            if path.endswith("/summarize"):
                time.sleep(1.5)  # a backend writing notes takes a moment; the page shows it saving
            rest = path[len("/api/sessions/"):]
            session_id, _, action = rest.partition("/")
            with self.lock:
                session = self.sessions.get(session_id)
                if session is None:
                    return 404, {"error": "no such session"}
                if (method, action) == ("POST", "summarize"):
                    session.update({"endedAt": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
                                    "title": SUMMARY_TITLE, "summary": SUMMARY_TEXT, "durationSecs": 125,
                                    "keyPoints": ["pricing"], "summarizedAt": "now"})
                    return 200, {"title": SUMMARY_TITLE, "summary": SUMMARY_TEXT, "keyPoints": ["pricing"],
                                 "summarizedAt": "now", "durationSecs": 125}
                if (method, action) == ("PATCH", ""):
                    if "title" in record:
                        session["title"] = record["title"]
                    if record.get("end"):
                        session["endedAt"] = session["endedAt"] or "now"
                    return 200, dict(session)
                if (method, action) == ("GET", ""):
                    return 200, dict(session)
                if (method, action) == ("DELETE", ""):
                    del self.sessions[session_id]
                    return 200, {"deleted": True}
        return 404, {"error": f"no route {method} {path}"}

    def calls(self, method, path):
        with self.lock:
            return [r for r in self.requests if r[0] == method and r[1].split("?", 1)[0] == path]
