"""A stand-in for the streaming speech service on 127.0.0.1: a minimal WebSocket server (RFC 6455,
text and binary frames, ping, close) that answers each connection with scripted results once the
audio it receives holds speech. The connections are numbered in the order they open; the script
gives each number its texts (an interim result, then the final one)."""

import base64
import hashlib
import socket
import struct
import threading

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
# A chunk counts as speech when a sample reaches this level (espeak-ng plays near full scale;
# the null sinks' silence is all zeros).
SPEECH_PEAK = 2000
# Loud chunks a connection must hear before its script is sent (about 0.2 s of speech).
SPEECH_CHUNKS = 10


def results(text, is_final, confidence=0.95):
    import json
    return json.dumps({"type": "Results", "is_final": is_final,
                       "channel": {"alternatives": [{"transcript": text, "confidence": confidence}]}})


class Connection:
    def __init__(self, number, sock):
        self.number = number
        self.sock = sock
        self.lock = threading.Lock()
        self.handshake = ""
        self.binary_frames = 0
        self.loud_chunks = 0
        self.closed_by_client = False
        self.answered = False

    def send(self, opcode, payload):
        header = bytes([0x80 | opcode])
        n = len(payload)
        if n < 126:
            header += bytes([n])
        elif n < 65536:
            header += bytes([126]) + struct.pack(">H", n)
        else:
            header += bytes([127]) + struct.pack(">Q", n)
        with self.lock:
            try:
                self.sock.sendall(header + payload)
            except OSError:
                pass


class SpeechServer:
    def __init__(self, script):
        """`script`: one list of (text, is_final) per connection number."""
        self.script = script
        self.connections = []
        self.lock = threading.Lock()
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.url = f"ws://127.0.0.1:{self.port}"
        self.running = True
        threading.Thread(target=self._accept, daemon=True).start()

    def stop(self):
        self.running = False
        try:
            self.listener.close()
        except OSError:
            pass
        with self.lock:
            for c in self.connections:
                try:
                    c.sock.close()
                except OSError:
                    pass

    def snapshot(self):
        with self.lock:
            return [(c.handshake, c.binary_frames, c.loud_chunks, c.answered, c.closed_by_client)
                    for c in self.connections]

    def _accept(self):
        while self.running:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                conn = Connection(len(self.connections), sock)
                self.connections.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _read_exact(self, sock, n):
        data = b""
        while len(data) < n:
            part = sock.recv(n - len(data))
            if not part:
                raise ConnectionError("closed")
            data += part
        return data

    def _serve(self, conn):
        sock = conn.sock
        try:
            request = b""
            while b"\r\n\r\n" not in request:
                part = sock.recv(4096)
                if not part:
                    return
                request += part
            head = request.split(b"\r\n\r\n", 1)[0].decode("latin-1")
            conn.handshake = head
            key = next((line.split(":", 1)[1].strip() for line in head.split("\r\n")[1:]
                        if line.lower().startswith("sec-websocket-key:")), "")
            accept = base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()
            sock.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          f"Sec-WebSocket-Accept: {accept}\r\n\r\n").encode())
            while True:
                b0, b1 = self._read_exact(sock, 2)
                opcode = b0 & 0x0F
                length = b1 & 0x7F
                if length == 126:
                    length = struct.unpack(">H", self._read_exact(sock, 2))[0]
                elif length == 127:
                    length = struct.unpack(">Q", self._read_exact(sock, 8))[0]
                mask = self._read_exact(sock, 4) if b1 & 0x80 else b"\0\0\0\0"
                payload = bytes(b ^ mask[i % 4] for i, b in enumerate(self._read_exact(sock, length)))
                if opcode == 0x8:
                    conn.closed_by_client = True
                    conn.send(0x8, payload[:2])
                    return
                if opcode == 0x9:
                    conn.send(0xA, payload)
                elif opcode == 0x2:
                    self._audio(conn, payload)
        except (OSError, ConnectionError, ValueError):
            return
        finally:
            try:
                sock.close()
            except OSError:
                pass

    def _audio(self, conn, payload):
        conn.binary_frames += 1
        count = len(payload) // 2
        if count == 0 or conn.answered:
            return
        samples = struct.unpack(f"<{count}h", payload[:count * 2])
        if max(abs(s) for s in samples) >= SPEECH_PEAK:
            conn.loud_chunks += 1
        if conn.loud_chunks >= SPEECH_CHUNKS:
            conn.answered = True
            lines = self.script[conn.number] if conn.number < len(self.script) else []
            for text, is_final in lines:
                conn.send(0x1, results(text, is_final).encode())
