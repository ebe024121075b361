"""A scripted speech service on 127.0.0.1 for the page benchmarks: it takes the program's streams
on /v1/listen (WebSocket, as the real service does), reads and drops the audio they send, and
sends on each stream the transcript results that the benchmark scripts, in the service's own
"Results" message form. Nothing is recognised: what the page shows is what the script sent.

    with ScriptedSpeech("the-key") as speech:
        env["TAVELO_SPEECH_URL"] = speech.url       # ws://127.0.0.1:PORT
        ...
        speech.wait_for_streams(2)
        speech.send(0, "hello there", final=False)  # on the first stream that opened
"""

import base64
import hashlib
import json
import socket
import struct
import threading
import time

ACCEPT_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def results_message(text, final):
    words = [{"word": w, "start": 0.0, "end": 0.0, "confidence": 0.9, "punctuated_word": w}
             for w in text.split()]
    return json.dumps({"type": "Results", "channel_index": [0, 1], "duration": 1.0, "start": 0.0,
                       "is_final": final, "speech_final": final,
                       "channel": {"alternatives": [{"transcript": text, "confidence": 0.9, "words": words}]}})


def frame(opcode, payload):
    """A server's frame: final, unmasked."""
    head = bytes([0x80 | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([n])
    elif n < 1 << 16:
        head += bytes([126]) + struct.pack("!H", n)
    else:
        head += bytes([127]) + struct.pack("!Q", n)
    return head + payload


class Stream:
    def __init__(self, sock):
        self.sock = sock
        self.send_lock = threading.Lock()
        self.open = True
        self.received_bytes = 0

    def send_text(self, text):
        with self.send_lock:
            if self.open:
                self.sock.sendall(frame(0x1, text.encode()))


class ScriptedSpeech:
    def __init__(self, key):
        self.key = key
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.url = f"ws://127.0.0.1:{self.listener.getsockname()[1]}"
        self.streams = []
        self.lock = threading.Lock()
        self.stopped = False
        self.acceptor = threading.Thread(target=self._accept, daemon=True)
        self.acceptor.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        self.stopped = True
        try:
            self.listener.close()
        except OSError:
            pass
        with self.lock:
            for s in self.streams:
                s.open = False
                try:
                    s.sock.close()
                except OSError:
                    pass

    def open_streams(self):
        with self.lock:
            return [s for s in self.streams if s.open]

    def wait_for_streams(self, count, timeout=45):
        deadline = time.monotonic() + timeout
        while len(self.open_streams()) < count:
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for {count} speech streams")
            time.sleep(0.05)
        return self.open_streams()[:count]

    def send(self, stream, text, final):
        self.open_streams()[stream].send_text(results_message(text, final))

    # -- the service's side ------------------------------------------------------------------

    def _accept(self):
        while not self.stopped:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(sock,), daemon=True).start()

    def _serve(self, sock):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(4096)
            if not chunk:
                sock.close()
                return
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        target = lines[0].split(" ")[1]
        headers = {k.strip().lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
        if not target.startswith("/v1/listen") or headers.get("authorization") != f"Token {self.key}":
            sock.sendall(b"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            sock.close()
            return
        accept = base64.b64encode(hashlib.sha1(headers["sec-websocket-key"].encode() + ACCEPT_GUID).digest())
        sock.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        stream = Stream(sock)
        with self.lock:
            self.streams.append(stream)
        try:
            self._read(stream, rest)
        except OSError:
            pass
        finally:
            stream.open = False
            try:
                sock.close()
            except OSError:
                pass

    def _read(self, stream, pending):
        sock = stream.sock

        def take(n):
            nonlocal pending
            while len(pending) < n:
                chunk = sock.recv(65536)
                if not chunk:
                    raise OSError("the stream ended")
                pending += chunk
            out, pending = pending[:n], pending[n:]
            return out

        while True:
            b0, b1 = take(2)
            opcode, n = b0 & 0x0F, b1 & 0x7F
            if n == 126:
                n = struct.unpack("!H", take(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", take(8))[0]
            mask = take(4) if b1 & 0x80 else None
            payload = take(n)
            stream.received_bytes += n
            if opcode in (0x8, 0x9) and mask:  # the audio itself is dropped unread
                payload = bytes(c ^ mask[i % 4] for i, c in enumerate(payload))
            if opcode == 0x8:  # Close: answered, and the stream ends
                with stream.send_lock:
                    stream.open = False
                    sock.sendall(frame(0x8, payload[:2]))
                return
            if opcode == 0x9:  # Ping
                with stream.send_lock:
                    sock.sendall(frame(0xA, payload))
