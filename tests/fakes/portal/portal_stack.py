"""The screen of a Wayland session for the program's tests: a PipeWire daemon with WirePlumber in
a folder of its own, the frame source as the monitor's stream, and the ScreenCast portal's
stand-in on the current session bus.

    with PortalStack(frame_source, width, height) as stack:
        portal = stack.portal(dialog="pick")   # owns org.freedesktop.portal.Desktop
        ...
        stack.calls("Start")                   # the portal's calls, as JSON records
"""

import json
import os
import shutil
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# The interpreter of Debian's python3-gi (GLib's D-Bus binding).
SYSTEM_PYTHON = "/usr/bin/python3"


def portal_argv(*args):
    """The command line of the portal's stand-in (screencast_portal.py) with `args`."""
    return [SYSTEM_PYTHON, os.path.join(HERE, "screencast_portal.py"), *args]


def wait_or_kill(process, timeout=20):
    """Waits for a process told to end; one that outlives `timeout` is killed."""
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class Closing:
    """close() at the end of a with block."""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _wait(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise RuntimeError(f"portal stack: {what} did not happen within {timeout} s")
        time.sleep(0.05)


def logged_calls(log, name):
    """The calls named `name` in a stand-in's log (one JSON object a line), oldest first."""
    try:
        with open(log) as f:
            entries = [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []
    return [e for e in entries if e["call"] == name]


class PortalStack(Closing):
    def __init__(self, frame_source, width, height):
        self.root = tempfile.mkdtemp(prefix="tavelo-portal-stack-")
        self.run_dir = os.path.join(self.root, "run")
        os.makedirs(self.run_dir, mode=0o700)
        self.log = os.path.join(self.root, "portal.log")
        self.state = os.path.join(self.root, "portal-state.json")
        self.size = (width, height)
        self.processes = []
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.run_dir, PIPEWIRE_RUNTIME_DIR=self.run_dir)
        try:
            self._start(["pipewire"])
            _wait(lambda: os.path.exists(os.path.join(self.run_dir, "pipewire-0")), 20,
                  "PipeWire's start")
            self._start(["wireplumber"])
            self.source = self._start([frame_source, str(width), str(height)],
                                      stdout=subprocess.PIPE)
            line = self.source.stdout.readline().split()
            if len(line) != 2 or line[0] != b"node":
                raise RuntimeError("portal stack: the frame source announced no node")
            self.node = int(line[1])
        except Exception:
            self.close()
            raise

    def _start(self, argv, **kwargs):
        out = open(os.path.join(self.root, os.path.basename(argv[0]) + ".log"), "ab")
        kwargs.setdefault("stdout", out)
        process = subprocess.Popen(argv, env=self.env, stderr=out, **kwargs)
        self.processes.append(process)
        return process

    def portal(self, dialog="pick"):
        process = self._start(
            portal_argv("--node", str(self.node), "--size", f"{self.size[0]}x{self.size[1]}",
                        "--dialog", dialog, "--state", self.state, "--log", self.log),
            stdout=subprocess.PIPE)
        if process.stdout.readline().strip() != b"ready":
            raise RuntimeError("portal stack: the portal's stand-in did not start")
        return process

    def stop(self, process):
        process.terminate()
        process.wait(timeout=20)
        self.processes.remove(process)

    def calls(self, name):
        return logged_calls(self.log, name)

    def close(self):
        for process in reversed(self.processes):
            process.terminate()
        for process in self.processes:
            wait_or_kill(process)
        self.processes = []
        shutil.rmtree(self.root, ignore_errors=True)
