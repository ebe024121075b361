"""A stand-in for the backend service on 127.0.0.1 that a test can take down and bring back on the
same port: health, the Google sign-in, the current user, the token refresh, sign-out and an empty session history.
It is also the HTTP plumbing that the journey backend (journey_backend.py) builds on.

Module API (other tests import it; keep it stable):

    USER                      the signed-in user record the backend hands out
    unsigned_token(lifetime_secs=3600, sub=USER["id"])
                              a sign-in token whose payload carries an expiry (signature not read)
    Stream(pieces, delay)     a reply of server-sent "data: " lines, one per piece, then "[DONE]"
    Raw(status, body, content_type)
                              a reply of the given bytes

    FakeBackend(port=0, user=None)
                              port 0 picks a free port once; start() and stop() keep it; user
                              replaces USER
        .user                 the user record it signs in
        .port, .url           where it listens (the url is known before start())
        .code                 the only sign-in code the callback accepts
        .token                the sign-in token it hands out for that code
        .states               every state handed out with a sign-in address, in order
        .requests             (method, path with query, body text) in order of arrival
        .lock                 guards .states, .requests and subclasses' records
        start(), stop()       up and down; stop() also cuts replies still streaming
        running()             whether it listens
        calls(method, path)   the recorded requests to a path (query ignored)
        json_calls(method, path)
                              their bodies decoded as JSON
        sign_in_link(state=None)
                              the callback link of the program's scheme for the newest state
        route(request)        what a subclass overrides: gets a Request, returns a (status,
                              record) pair, a Stream or a Raw, or None for "no such route" (404);
                              a subclass tries its own routes and then calls the base class

    Request                   .method, .path (no query), .query (parse_qs dict), .record (the
                              JSON body, {} when none), .raw (body bytes), .headers, .signed_in
"""

import base64
import json
import secrets
import socket
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

USER = {"id": "user-1", "email": "ada@example.invalid", "name": "Ada", "picture": None}
CALLBACK = "tavelo://auth/callback"


def unsigned_token(lifetime_secs=3600, sub=USER["id"]):
    """A sign-in token whose payload carries an expiry an hour away (the signature is not read)."""
    def part(record):
        return base64.urlsafe_b64encode(json.dumps(record).encode()).rstrip(b"=").decode()
    return f'{part({"alg": "none"})}.{part({"sub": sub, "exp": int(time.time()) + lifetime_secs})}.c2ln'


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Stream:
    """Server-sent lines as the chat path sends them: one "data: " message per piece, a pause after
    each so the page shows the answer growing, then "data: [DONE]"."""

    def __init__(self, pieces, delay=0.1):
        self.pieces = list(pieces)
        self.delay = delay


class Raw:
    def __init__(self, status, body, content_type="application/octet-stream"):
        self.status = status
        self.body = body
        self.content_type = content_type


class Request:
    def __init__(self, method, path, query, record, raw, headers, signed_in):
        self.method, self.path, self.query, self.record = method, path, query, record
        self.raw, self.headers, self.signed_in = raw, headers, signed_in


class FakeBackend:
    def __init__(self, port=0, user=None):
        self.port = port or free_port()
        self.user = dict(user or USER)
        self.url = f"http://127.0.0.1:{self.port}"
        self.code = "code-" + secrets.token_hex(4)
        self.token = unsigned_token(sub=self.user["id"])
        self.states = []
        self.requests = []
        self.lock = threading.Lock()
        self.server = None
        self.open_sockets = set()

    # -- up and down ----------------------------------------------------------------------

    def start(self):
        backend = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def setup(self):
                super().setup()
                with backend.lock:
                    backend.open_sockets.add(self.connection)

            def finish(self):
                with backend.lock:
                    backend.open_sockets.discard(self.connection)
                try:
                    super().finish()
                except OSError:
                    pass

            def read_body(self):
                if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                    data = b""
                    while True:
                        size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                        if size == 0:
                            self.rfile.readline()
                            return data
                        data += self.rfile.read(size)
                        self.rfile.readline()
                length = int(self.headers.get("Content-Length") or 0)
                return self.rfile.read(length) if length else b""

            def send(self, status, body, content_type):
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                # One request a connection: a stopped backend is gone at once for every client.
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(body)

            def stream(self, reply):
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Transfer-Encoding", "chunked")
                self.send_header("Connection", "close")
                self.end_headers()

                def chunk(text):
                    data = text.encode()
                    self.wfile.write(f"{len(data):x}\r\n".encode() + data + b"\r\n")
                    self.wfile.flush()

                for piece in reply.pieces:
                    chunk("data: " + json.dumps({"content": piece}) + "\n\n")
                    time.sleep(reply.delay)
                chunk("data: [DONE]\n\n")
                self.wfile.write(b"0\r\n\r\n")
                self.wfile.flush()

            def handle_any(self, method):
                self.close_connection = True
                raw = self.read_body()
                body = raw.decode("utf-8", "replace")
                with backend.lock:
                    backend.requests.append((method, self.path, body))
                path, _, query = self.path.partition("?")
                reply = backend.answer(method, path, urllib.parse.parse_qs(query), raw, self.headers)
                try:
                    if isinstance(reply, Stream):
                        self.stream(reply)
                    elif isinstance(reply, Raw):
                        self.send(reply.status, reply.body, reply.content_type)
                    else:
                        status, record = reply
                        self.send(status, json.dumps(record).encode(), "application/json")
                except OSError:
                    pass  # the client went away, or stop() cut the connection

            def do_GET(self):
                self.handle_any("GET")

            def do_POST(self):
                self.handle_any("POST")

            def do_PATCH(self):
                self.handle_any("PATCH")

            def do_PUT(self):
                self.handle_any("PUT")

            def do_DELETE(self):
                self.handle_any("DELETE")

        self.server = ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        if self.server is None:
            return
        self.server.shutdown()
        self.server.server_close()
        self.server = None
        with self.lock:
            cut = list(self.open_sockets)
        for sock in cut:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def running(self):
        return self.server is not None

    # -- what it answers --------------------------------------------------------------------

    def answer(self, method, path, query, raw, headers):
        """Decodes a JSON body and hands the request to route(); a body that is not JSON is 400."""
        record = {}
        if raw and headers.get("Content-Type", "").startswith("application/json"):
            try:
                record = json.loads(raw)
            except ValueError:
                return 400, {"error": "body is not JSON"}
        request = Request(method, path, query, record, raw, headers,
                          headers.get("Authorization") == f"Bearer {self.token}")
        reply = self.route(request)
        return reply if reply is not None else (404, {"error": f"no route {method} {path}"})

    def route(self, request):
        method, path, record = request.method, request.path, request.record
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
            return 200, {"token": self.token, "user": self.user}
        if (method, path) == ("GET", "/api/auth/me"):
            return (200, {"user": self.user}) if request.signed_in else (401, {"error": "unauthorized"})
        if (method, path) == ("POST", "/api/auth/refresh"):
            if not request.signed_in:
                return 401, {"error": "unauthorized"}
            self.token = unsigned_token(sub=self.user["id"])
            return 200, {"token": self.token, "user": self.user}
        if (method, path) == ("POST", "/api/auth/logout"):
            return 200, {}
        if (method, path) == ("GET", "/api/sessions"):
            return 200, {"sessions": [], "total": 0, "limit": 20, "offset": 0}
        return None

    # -- what a test reads ------------------------------------------------------------------

    def calls(self, method, path):
        with self.lock:
            return [r for r in self.requests if r[0] == method and r[1].split("?", 1)[0] == path]

    def json_calls(self, method, path):
        return [json.loads(r[2]) if r[2] else None for r in self.calls(method, path)]

    def sign_in_link(self, state=None):
        with self.lock:
            state = state if state is not None else (self.states[-1] if self.states else "")
        return f"{CALLBACK}?code={self.code}&state={state}"
