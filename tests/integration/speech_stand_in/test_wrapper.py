"""The speech stand-in's program through its Python wrapper, as the end-to-end tests use it:
start-up and its listening line, the streaming protocol spoken by a bare WebSocket client (results,
the CloseStream message, a close by the service, a refused key), the upload's refusals, the
control endpoints, bad command lines, and a clean stop on SIGTERM."""

import base64
import json
import os
import pathlib
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from speech_stand_in import SpeechStandIn, executable  # noqa: E402

KEY = "wrapper-key-3"
SENTENCE = "hello world this is a test"
WORDS = ["hello", "world", "this", "is", "a", "test", "budget", "quarter", "good"]
QUERY = "encoding=linear16&sample_rate=16000&channels=1&endpointing=200"


def render(sentence):
    """The sentence as 16 kHz mono little-endian 16-bit bytes (espeak-ng, then sox)."""
    with tempfile.TemporaryDirectory() as d:
        wav, raw = os.path.join(d, "s.wav"), os.path.join(d, "s.raw")
        subprocess.run(["espeak-ng", "-w", wav, sentence], check=True)
        subprocess.run(["sox", wav, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer",
                        "-t", "raw", raw], check=True)
        return pathlib.Path(raw).read_bytes()


class Stream:
    """A bare WebSocket client of the streaming endpoint (RFC 6455, masked frames)."""

    def __init__(self, port, key, query=QUERY):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        nonce = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((
            f"GET /v1/listen?{query} HTTP/1.1\r\nAuthorization: Token {key}\r\n"
            f"Host: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            f"Sec-WebSocket-Key: {nonce}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            data += chunk
        head, _, self.buffer = data.partition(b"\r\n\r\n")
        self.status = int(head.split(b" ")[1]) if head else 0

    def send(self, opcode, payload=b""):
        mask = os.urandom(4)
        n = len(payload)
        header = bytes([0x80 | opcode])
        if n < 126:
            header += bytes([0x80 | n])
        elif n < 65536:
            header += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            header += bytes([0x80 | 127]) + struct.pack(">Q", n)
        self.sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def stream(self, pcm, chunk=640):
        """Sends the audio in 20 ms frames at about the pace it was spoken."""
        next_at = time.monotonic()
        for i in range(0, len(pcm), chunk):
            self.send(0x2, pcm[i:i + chunk])
            next_at += 0.02
            time.sleep(max(0.0, next_at - time.monotonic()))

    def frames(self):
        """Every frame the service sends until the connection ends: (opcode, payload)."""
        out = []
        while True:
            while len(self.buffer) >= 2:
                n, at = self.buffer[1] & 0x7F, 2
                if n == 126:
                    n, at = struct.unpack(">H", self.buffer[2:4])[0], 4
                elif n == 127:
                    n, at = struct.unpack(">Q", self.buffer[2:10])[0], 10
                if len(self.buffer) < at + n:
                    break
                out.append((self.buffer[0] & 0x0F, self.buffer[at:at + n]))
                self.buffer = self.buffer[at + n:]
                if out[-1][0] == 0x8:
                    self.send(0x8, out[-1][1][:2])  # the client's side of the closing handshake
            chunk = self.sock.recv(65536)
            if not chunk:
                return out
            self.buffer += chunk

    def close(self):
        self.sock.close()


def without_trailing_pause(pcm):
    """The audio up to its last loud sample: the speech stops without a pause to end it."""
    samples = struct.unpack(f"<{len(pcm) // 2}h", pcm)
    end = len(samples)
    while end > 0 and abs(samples[end - 1]) < 100:
        end -= 1
    return pcm[:2 * end]


def texts(frames):
    return [json.loads(p) for op, p in frames if op == 0x1]


def close_code(frames):
    closes = [p for op, p in frames if op == 0x8]
    assert len(closes) == 1, frames
    return struct.unpack(">H", closes[0][:2])[0] if len(closes[0]) >= 2 else None


class StandInTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.speech = SpeechStandIn(KEY, words=WORDS)
        cls.pcm = render(SENTENCE)

    @classmethod
    def tearDownClass(cls):
        cls.assert_stopped_cleanly(cls.speech)

    @staticmethod
    def assert_stopped_cleanly(speech):
        code = speech.stop()
        if code != 0:
            raise AssertionError(f"the stand-in ended with status {code} on SIGTERM")

    def test_addresses_follow_the_listening_line(self):
        self.assertGreater(self.speech.port, 0)
        self.assertEqual(self.speech.url, f"ws://127.0.0.1:{self.speech.port}")
        self.assertEqual(self.speech.http_url, f"http://127.0.0.1:{self.speech.port}")

    def test_close_stream_message_flushes_the_final_then_closes_with_1000(self):
        before = len(self.speech.connections())
        stream = Stream(self.speech.port, KEY)
        self.assertEqual(stream.status, 101)
        speech = without_trailing_pause(self.pcm)
        stream.stream(speech)
        self.assertEqual(self.speech.connections()[before]["finals"], [],
                         "the utterance ended before CloseStream")
        stream.send(0x1, json.dumps({"type": "CloseStream"}).encode())
        frames = stream.frames()
        stream.close()
        messages = texts(frames)
        results = [m for m in messages if m["type"] == "Results"]
        self.assertTrue(any(not m["is_final"] for m in results), messages)
        finals = [m for m in results if m["is_final"]]
        self.assertEqual(len(finals), 1, messages)
        heard = set(finals[0]["channel"]["alternatives"][0]["transcript"].split())
        self.assertGreaterEqual(len(heard & set(SENTENCE.split())), 4, finals)
        self.assertEqual(messages[-1]["type"], "Metadata")
        self.assertEqual(close_code(frames), 1000)
        record = self.speech.wait_for(lambda s: not s[before]["open"])[before]
        self.assertTrue(record["client_closed"])
        self.assertEqual(record["binary_frames"], (len(speech) + 639) // 640)
        self.assertEqual(record["bytes"], len(speech))
        self.assertEqual(record["finals"],
                         [finals[0]["channel"]["alternatives"][0]["transcript"]])

    def test_close_streams_closes_an_open_stream_with_1011(self):
        before = len(self.speech.connections())
        stream = Stream(self.speech.port, KEY)
        stream.stream(self.pcm[:len(self.pcm) // 3])
        self.speech.wait_for(lambda s: s[before]["binary_frames"] > 0)
        self.assertEqual(self.speech.close_streams(), 1)
        frames = stream.frames()  # ends: the service hangs up after the closing handshake
        stream.close()
        self.assertEqual(close_code(frames), 1011)
        record = self.speech.wait_for(lambda s: not s[before]["open"])[before]
        self.assertTrue(record["closed_by_service"])
        self.assertFalse(record["client_closed"])
        self.assertEqual(self.speech.close_streams(), 0)

    def test_a_refused_handshake_answers_with_its_status_and_is_listed(self):
        cases = [(KEY + "-wrong", QUERY, 401), ("", QUERY, 401),
                 (KEY, "encoding=mulaw&sample_rate=8000", 400)]
        for key, query, status in cases:
            with self.subTest(key=key, query=query):
                before = len(self.speech.connections())
                stream = Stream(self.speech.port, key, query)
                stream.close()
                self.assertEqual(stream.status, status)
                record = self.speech.connections()[before]
                self.assertEqual(record["status"], status)
                self.assertEqual(record["key_matched"], key == KEY)
                self.assertFalse(record["open"])

    def post_upload(self, body, content_type, auth="Bearer t"):
        request = urllib.request.Request(self.speech.http_url + "/api/stt/transcribe",
                                         data=body, method="POST",
                                         headers={"Content-Type": content_type,
                                                  "Authorization": auth})
        try:
            with urllib.request.urlopen(request, timeout=60) as response:
                return response.status, json.loads(response.read())
        except urllib.error.HTTPError as error:
            return error.code, json.loads(error.read())

    @staticmethod
    def form(content):
        boundary = "b0undary"
        body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"audio\"; "
                f"filename=\"audio.wav\"\r\nContent-Type: audio/wav\r\n\r\n").encode()
        body += content + f"\r\n--{boundary}--\r\n".encode()
        return body, f"multipart/form-data; boundary={boundary}"

    @staticmethod
    def wav(pcm, rate=16000, channels=1):
        header = b"RIFF" + struct.pack("<I", 36 + len(pcm)) + b"WAVE"
        header += b"fmt " + struct.pack("<IHHIIHH", 16, 1, channels, rate, rate * channels * 2,
                                        channels * 2, 16)
        return header + b"data" + struct.pack("<I", len(pcm)) + pcm

    def test_the_upload_is_recognised_and_bad_ones_are_refused_with_a_sentence(self):
        status, reply = self.post_upload(*self.form(self.wav(self.pcm)))
        self.assertEqual(status, 200, reply)
        self.assertGreaterEqual(len(set(reply["text"].split()) & set(SENTENCE.split())), 4, reply)
        self.assertEqual(" ".join(s["text"] for s in reply["segments"]), reply["text"])
        cases = [
            (self.form(b"not a wav"), "Bearer t", 400, "not a WAV"),
            (self.form(self.wav(self.pcm, rate=44100)), "Bearer t", 400, "16000 Hz"),
            (self.form(self.wav(self.pcm, channels=2)), "Bearer t", 400, "mono"),
            ((b"--x\r\n\r\n--x--", "multipart/form-data; boundary=x"), "Bearer t", 400, "audio"),
            (self.form(self.wav(self.pcm)), "", 401, "bearer"),
        ]
        for (body, content_type), auth, status, words in cases:
            with self.subTest(words=words):
                got, reply = self.post_upload(body, content_type, auth)
                self.assertEqual(got, status, reply)
                self.assertIn(words, reply["error"])


class CommandLineTest(unittest.TestCase):
    def run_stand_in(self, *args):
        return subprocess.run([executable(), *args], capture_output=True, text=True, timeout=60)

    def test_bad_command_lines_say_why_and_listen_nowhere(self):
        with tempfile.NamedTemporaryFile("w", suffix=".txt") as words:
            words.write("hello zzqxv\n")
            words.flush()
            cases = [
                ((), 2, "--key (or TAVELO_FAKE_SPEECH_KEY) is required"),
                (("--key", "k", "--port", "70000"), 2, "0 to 65535"),
                (("--key", "k", "--words", "/nonexistent/words"), 2, "cannot be read"),
                (("--key", "k", "--frobnicate", "1"), 2, "unknown option"),
                (("--key", "k", "--words", words.name), 1, "zzqxv"),
            ]
            for args, status, sentence in cases:
                with self.subTest(args=args):
                    result = self.run_stand_in(*args)
                    self.assertEqual(result.returncode, status, result.stderr)
                    self.assertIn(sentence, result.stderr)
                    self.assertNotIn("listening", result.stdout)

    def test_the_full_model_starts_and_stops_on_sigterm(self):
        speech = SpeechStandIn("k")
        self.assertEqual(speech.connections(), [])
        self.assertEqual(speech.stop(), 0)


if __name__ == "__main__":
    if not os.access(executable(), os.X_OK):
        print(f"the speech stand-in is not built: {executable()}")
        sys.exit(1)
    unittest.main(verbosity=2)
