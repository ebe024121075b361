"""The speech service stand-in (tavelo_fake_speech) for Python tests and tools.

    from speech_stand_in import SpeechStandIn
    with SpeechStandIn("stand-in-key", words=["hello", "world"]) as speech:
        env["TAVELO_SPEECH_URL"] = speech.url          # ws://127.0.0.1:PORT
        ...
        streams = speech.connections()                 # one dict per stream, in opening order
        speech.close_streams()                         # the service closes them (code 1011)

The executable is the one named by the environment variable TAVELO_FAKE_SPEECH, else the default
build's `build/tests/fakes/speech/tavelo_fake_speech` under the repository root. `words` is a list
of words (the stand-in then recognises only these) or the path of a word-list file;
`grammar` the path of a JSGF grammar; with neither, the full en-us language model is used.
"""

import json
import os
import pathlib
import select
import signal
import subprocess
import tempfile
import time
import urllib.request

REPO = pathlib.Path(__file__).resolve().parents[3]
DEFAULT_EXECUTABLE = REPO / "build" / "tests" / "fakes" / "speech" / "tavelo_fake_speech"


def executable():
    return os.environ.get("TAVELO_FAKE_SPEECH") or str(DEFAULT_EXECUTABLE)


class SpeechStandIn:
    def __init__(self, key, words=None, grammar=None, port=0, start_timeout=60.0):
        self.key = key
        self._words_file = None
        # The key goes through the environment: a command line is readable by every user.
        command = [executable(), "--port", str(port)]
        if words is not None:
            if isinstance(words, (str, os.PathLike)):
                command += ["--words", os.fspath(words)]
            else:
                self._words_file = tempfile.NamedTemporaryFile(
                    "w", prefix="tavelo-words-", suffix=".txt", delete=False)
                self._words_file.write("\n".join(words) + "\n")
                self._words_file.close()
                command += ["--words", self._words_file.name]
        if grammar is not None:
            command += ["--grammar", os.fspath(grammar)]
        if not os.path.exists(command[0]):
            raise FileNotFoundError(
                f"the speech stand-in {command[0]} is not built (set TAVELO_FAKE_SPEECH)")
        self._process = subprocess.Popen(command, stdout=subprocess.PIPE, text=True,
                                         env={**os.environ, "TAVELO_FAKE_SPEECH_KEY": key})
        try:
            line = self._first_line(start_timeout)
        except Exception:
            self.stop()
            raise
        prefix = "listening on 127.0.0.1:"
        if not line.startswith(prefix):
            self.stop()
            raise RuntimeError(f"the speech stand-in did not start: {line!r}")
        self.port = int(line[len(prefix):])
        self.url = f"ws://127.0.0.1:{self.port}"
        self.http_url = f"http://127.0.0.1:{self.port}"

    def _first_line(self, timeout):
        deadline = time.monotonic() + timeout
        out = self._process.stdout
        while time.monotonic() < deadline:
            ready, _, _ = select.select([out], [], [], 0.2)
            if ready:
                line = out.readline()
                if not line:
                    break  # it ended; its reason is on standard error
                return line.strip()
            if self._process.poll() is not None:
                break
        code = self._process.poll()
        if code is not None:
            raise RuntimeError(f"the speech stand-in exited with status {code} before listening")
        raise TimeoutError(f"the speech stand-in was not listening after {timeout} s")

    def _request(self, method, path):
        request = urllib.request.Request(self.http_url + path, method=method,
                                         data=b"" if method == "POST" else None)
        with urllib.request.urlopen(request, timeout=30) as response:
            return json.loads(response.read())

    def connections(self):
        """One dict per stream in opening order: path, query, key_matched, status (101 when it
        opened, else the refusal's HTTP status), binary_frames, bytes, interims, finals (texts
        sent), client_closed, closed_by_service, close_code, open."""
        return self._request("GET", "/fake/connections")

    def close_streams(self):
        """Closes every open stream from the service's side (Close code 1011); returns how many."""
        return self._request("POST", "/fake/close")["closed"]

    def wait_for(self, condition, timeout=30.0):
        """Polls connections() until condition(connections) is true; returns the last list."""
        deadline = time.monotonic() + timeout
        while True:
            streams = self.connections()
            if condition(streams):
                return streams
            if time.monotonic() > deadline:
                raise TimeoutError(f"speech stand-in: condition not met; streams: {streams}")
            time.sleep(0.1)

    def stop(self):
        if self._process.poll() is None:
            self._process.send_signal(signal.SIGTERM)
            try:
                self._process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
        if self._process.stdout:
            self._process.stdout.close()
        if self._words_file is not None:
            try:
                os.unlink(self._words_file.name)
            except FileNotFoundError:
                pass
            self._words_file = None
        return self._process.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
