"""A stand-in for the backend service on 127.0.0.1 that a test can take down and bring back on
the same port: health, the Google sign-in, the current user and the session history."""

import base64
import json
import secrets
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

USER = {"id": "user-1", "email": "ada@example.invalid", "name": "Ada", "picture": None}


def unsigned_token(lifetime_secs=3600):
    """A sign-in token whose payload carries an expiry an hour away (the signature is not read)."""
    def part(record):
        return base64.urlsafe_b64encode(json.dumps(record).encode()).rstrip(b"=").decode()
    return f'{part({"alg": "none"})}.{part({"sub": USER["id"], "exp": int(time.time()) + lifetime_secs})}.c2ln'


class FakeBackend:
    def __init__(self, port):
        self.port = port
        self.url = f"http://127.0.0.1:{port}"
        self.code = "code-" + secrets.token_hex(4)
        self.token = unsigned_token()
        self.states = []       # every state handed out with a sign-in address
        self.requests = []     # (method, path, body) in order of arrival
        self.lock = threading.Lock()
        self.server = None

    # -- up and down ----------------------------------------------------------------------

    def start(self):
        backend = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def reply(self, status, record):
                body = json.dumps(record).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def handle_any(self, method):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length).decode() if length else ""
                path = self.path.split("?", 1)[0]
                with backend.lock:
                    backend.requests.append((method, self.path, body))
                status, record = backend.answer(method, path, body, self.headers.get("Authorization"))
                self.reply(status, record)

            def do_GET(self):
                self.handle_any("GET")

            def do_POST(self):
                self.handle_any("POST")

        self.server = ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        if self.server is not None:
            self.server.shutdown()
            self.server.server_close()
            self.server = None

    # -- what it answers --------------------------------------------------------------------

    def answer(self, method, path, body, authorization):
        signed_in = authorization == f"Bearer {self.token}"
        if (method, path) == ("GET", "/api/health"):
            return 200, {"status": "ok"}
        if (method, path) == ("GET", "/api/auth/google"):
            state = "state-" + secrets.token_hex(6)
            with self.lock:
                self.states.append(state)
            return 200, {"url": f"{self.url}/sign-in?state={state}", "state": state}
        if (method, path) == ("POST", "/api/auth/google/callback"):
            record = json.loads(body or "{}")
            if record.get("code") != self.code:
                return 400, {"error": "invalid_grant"}
            return 200, {"token": self.token, "user": USER}
        if (method, path) == ("GET", "/api/auth/me"):
            return (200, {"user": USER}) if signed_in else (401, {"error": "unauthorized"})
        if (method, path) == ("POST", "/api/auth/logout"):
            return 200, {}
        if (method, path) == ("GET", "/api/sessions"):
            return 200, {"sessions": [], "total": 0, "limit": 20, "offset": 0}
        return 404, {"error": f"no route {method} {path}"}

    def calls(self, method, path):
        with self.lock:
            return [r for r in self.requests if r[0] == method and r[1].split("?", 1)[0] == path]
