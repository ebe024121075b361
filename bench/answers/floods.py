#!/usr/bin/env python3
"""The real program under replies that do not end, from a stand-in backend of ours on 127.0.0.1:

  - the answer flood: `ask_question_streaming` gets some 6.5 million short lines
    `data: {"content":"x"}` (143 MB) as fast as this machine sends them (at most 60 s), while
    the page listens to "llm-chunk" and counts the text it gets, and calls `get_settings` one
    call after the other, each timed;
  - a line without an end: 256 MiB without a line feed to `ask_question_streaming`;
  - a reply without an end: 256 MiB of one JSON string to `get_conversation_suggestions`.

For each it prints the native process's peak resident memory (VmRSS read every 20 ms) beside its
idle figure just before, and as `figure:` lines the peak's growth over idle under each flood and
the command's round trip during the answer flood (median and longest). The flood's text that
reached the page is checked against what was sent.

Run under scripts/with-test-session with TAVELO_BINARY pointing at build/tavelo
(`cmake --build build --target bench_answer_floods`)."""

import json
import os
import statistics
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from fake_backend import USER, unsigned_token
from tavelo_session import Sandbox, Session, require_session, wait_until

FLOOD_LINE = b'data: {"content":"x"}\n'
FLOOD_BYTES = 143 * 1000 * 1000
FLOOD_SECONDS = 60.0
ENDLESS_BYTES = 256 << 20
GROWTH_GOAL_MIB = 48.0
ROUND_TRIP_MEDIAN_GOAL_MS = 10.0
ROUND_TRIP_MAX_GOAL_MS = 100.0


def figure(what, value, unit, goal, relation="<="):
    met = value <= goal if relation == "<=" else value < goal
    print(f"figure: {what} = {value:.3f} {unit} (goal {relation} {goal:g} {unit}, ratio {value / goal:.3f}, "
          f"{'met' if met else 'MISSED'}; load {os.getloadavg()[0]:.2f})", flush=True)


class Backend(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), Handler)
        self.flood_lines = 0
        self.flood_done = threading.Event()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def head(self, content_type):
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Connection", "close")
        self.end_headers()  # no length: the body ends when the connection closes

    def do_GET(self):
        body = json.dumps({"user": USER} if self.path == "/api/auth/me" else {"status": "ok"}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        try:
            if self.path == "/api/auth/google/callback":
                reply = json.dumps({"token": unsigned_token(), "user": USER}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)
            elif self.path == "/api/llm/chat" and b"flood" in body:
                self.head("text/event-stream")
                block = FLOOD_LINE * (65536 // len(FLOOD_LINE))
                sent = 0
                start = time.monotonic()
                while sent < FLOOD_BYTES and time.monotonic() - start < FLOOD_SECONDS:
                    self.wfile.write(block)
                    sent += len(block)
                    self.server.flood_lines = sent // len(FLOOD_LINE)
            elif self.path == "/api/llm/chat":
                self.head("text/event-stream")
                self.wfile.write(b'data: {"content":"')
                self.endless(b"a")
            else:
                self.head("application/json")
                self.wfile.write(b'{"suggestions":["')
                self.endless(b"s")
        except (BrokenPipeError, ConnectionResetError):
            pass  # the program stopped reading, as it should
        finally:
            self.server.flood_done.set()
            self.close_connection = True

    def endless(self, letter):
        block = letter * 65536
        for _ in range(ENDLESS_BYTES // len(block)):
            self.wfile.write(block)


def resident_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


class Peak:
    """The highest VmRSS of the process while it runs."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = resident_mib(pid)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            try:
                self.peak = max(self.peak, resident_mib(self.pid))
            except OSError:
                return
            time.sleep(0.02)

    def end(self):
        self.stop.set()
        self.thread.join()
        return self.peak


def idle_mib(pid, seconds=3.0):
    time.sleep(seconds)
    return resident_mib(pid)


def main():
    require_session()
    backend = Backend()
    threading.Thread(target=backend.serve_forever, daemon=True).start()
    sandbox = Sandbox()
    session = None
    try:
        session = Session(sandbox, env_extra={"TAVELO_BACKEND_URL": backend.url})
        pid = session.pid()
        wait_until(lambda: session.execute("const r = document.getElementById('root');"
                                           "return !!(r && r.childElementCount > 0 && window.__TAVELO__);"),
                   what="the page to mount")
        # Signed in and online, as the page's sign-in and health check make it.
        for name, args in (("google_auth_callback", {"code": "bench"}), ("check_connectivity", {})):
            status, value = session.invoke(name, args)
            if status != "ok":
                print(f"{name} failed: {value}")
                sys.exit(1)
        session.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__flood = { text: 0, events: 0 };"
            "window.__TAVELO__.listen('llm-chunk', e => { window.__flood.text += e.payload.length;"
            "  window.__flood.events += 1; }).then(() => done(true));")

        # The answer flood, with the page's calls timed meanwhile.
        idle = idle_mib(pid)
        peak = Peak(pid)
        # Started in the page and left running there (longer than a driver's script may take);
        # the driver only reads the results.
        session.execute(
            "const t = window.__TAVELO__; window.__run = null;"
            "(async () => { let over = false; let outcome = null;"
            "  const asked = t.invoke('ask_question_streaming', { query: 'flood' })"
            "    .then(r => { outcome = 'ok'; }, e => { outcome = String(e); }).finally(() => { over = true; });"
            "  await new Promise(r => setTimeout(r, 200));"
            "  const times = [];"
            "  while (!over) { const a = performance.now(); await t.invoke('get_settings', {});"
            "    times.push(performance.now() - a); }"
            "  await asked; window.__run = [outcome, times]; })();")
        result = wait_until(lambda: session.execute("return window.__run;"), timeout=FLOOD_SECONDS * 3 + 60,
                            interval=0.5, what="the answer flood to end")
        flood_peak = peak.end()
        outcome, times = result
        wait_until(lambda: session.execute("return window.__flood.text;") >= backend.flood_lines,
                   timeout=60, what="the page to get the whole flood")
        got = session.execute("return window.__flood;")
        print(f"answer flood: {backend.flood_lines} lines sent, the call ended with {outcome}; the page got "
              f"{got['text']} characters in {got['events']} events")
        if got["text"] != backend.flood_lines:
            print("answer flood: the page did not get the text that was sent")
            sys.exit(1)
        print(f"answer flood: native process idle {idle:.1f} MiB, peak {flood_peak:.1f} MiB; "
              f"{len(times)} get_settings calls meanwhile: median {statistics.median(times):.2f} ms, "
              f"max {max(times):.2f} ms")
        figure("native peak memory over idle under the answer flood (6.5 million lines)", flood_peak - idle, "MiB",
               GROWTH_GOAL_MIB)
        figure("command round trip during the answer flood (median)", statistics.median(times), "ms",
               ROUND_TRIP_MEDIAN_GOAL_MS)
        figure("command round trip during the answer flood (longest)", max(times), "ms", ROUND_TRIP_MAX_GOAL_MS)

        for label, command, args in (
                ("a line without an end (256 MiB)", "ask_question_streaming", {"query": "line"}),
                ("a whole reply without an end (256 MiB)", "get_conversation_suggestions",
                 {"authToken": "t", "transcript": "x"})):
            idle = idle_mib(pid)
            peak = Peak(pid)
            began = time.monotonic()
            session.execute(
                "const [name, args] = arguments; window.__run = null;"
                "window.__TAVELO__.invoke(name, args).then(r => { window.__run = 'ok'; },"
                "  e => { window.__run = String(e); });", command, args)
            outcome = wait_until(lambda: session.execute("return window.__run;"), timeout=300, interval=0.1,
                                 what=f"the call under {label} to end")
            took = time.monotonic() - began
            top = peak.end()
            print(f"{label}: the call ended in {took:.2f} s with: {outcome}; native process idle {idle:.1f} MiB, "
                  f"peak {top:.1f} MiB")
            figure(f"native peak memory over idle under {label}", top - idle, "MiB", GROWTH_GOAL_MIB)
    finally:
        if session is not None:
            session.close()
        sandbox.remove()
        backend.shutdown()


if __name__ == "__main__":
    main()
