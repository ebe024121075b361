"""Drives the real program in the test session: started directly or through WebKitWebDriver,
with a private data folder, a private single-instance socket and a stand-in web browser, and
reads its window's state from the X server with xprop and xwininfo."""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

BINARY = os.environ.get("TAVELO_BINARY", "")


def require_session():
    """Exits with the skip status when there is no X server (outside scripts/with-test-session)."""
    if not os.environ.get("DISPLAY"):
        print("DISPLAY is not set: run the system tests under scripts/with-test-session")
        sys.exit(77)
    if not BINARY or not os.access(BINARY, os.X_OK):
        print(f"the program is not built: TAVELO_BINARY={BINARY!r}")
        sys.exit(1)


def wait_until(predicate, timeout=20.0, interval=0.05, what="the condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Sandbox:
    """A folder of one test: the program's data, cache and config folders, its single-instance
    socket, and a stand-in browser registered as the default handler of web and mail links."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="tavelo-shell-test-")
        self.opened_file = os.path.join(self.root, "opened.txt")
        apps = os.path.join(self.root, "data", "applications")
        os.makedirs(apps)
        os.makedirs(os.path.join(self.root, "config"))
        os.makedirs(os.path.join(self.root, "cache"))
        browser = os.path.join(self.root, "browser.sh")
        with open(browser, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{self.opened_file}"\n')
        os.chmod(browser, 0o755)
        with open(os.path.join(apps, "tavelo-test-browser.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Test Browser\n"
                    f"Exec={browser} %u\nNoDisplay=true\n"
                    "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n")
        with open(os.path.join(self.root, "config", "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n")
            for scheme in ("http", "https", "mailto"):
                f.write(f"x-scheme-handler/{scheme}=tavelo-test-browser.desktop\n")
        self.socket = os.path.join(self.root, "instance.sock")

    def env(self, **extra):
        env = dict(os.environ)
        env.update({
            "XDG_DATA_HOME": os.path.join(self.root, "data"),
            "XDG_CONFIG_HOME": os.path.join(self.root, "config"),
            "XDG_CACHE_HOME": os.path.join(self.root, "cache"),
            "TAVELO_INSTANCE_SOCKET": self.socket,
            "GDK_BACKEND": "x11",
        })
        env.update(extra)
        return env

    def opened(self):
        try:
            with open(self.opened_file) as f:
                return [line.rstrip("\n") for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


def program_pids(sandbox):
    """The running program processes of this sandbox (found by their private socket path)."""
    pids = []
    real = os.path.realpath(BINARY)
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.path.realpath(f"/proc/{entry}/exe") != real:
                continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                if f"TAVELO_INSTANCE_SOCKET={sandbox.socket}".encode() in f.read().split(b"\0"):
                    pids.append(int(entry))
        except OSError:
            continue
    return pids


def stop_programs(sandbox):
    for pid in program_pids(sandbox):
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    try:
        wait_until(lambda: not program_pids(sandbox), timeout=10, what="the program to end")
    except AssertionError:
        for pid in program_pids(sandbox):
            os.kill(pid, signal.SIGKILL)


# ------------------------------------------------------------------------------------------
# X11


def x11(*args):
    # Under Xwayland the X server answers only as fast as the Wayland compositor lets it: on a
    # loaded two-core machine a query has waited more than 10 s.
    return subprocess.run(args, capture_output=True, text=True, timeout=30).stdout


def windows_of(pid):
    """Top-level windows whose _NET_WM_PID is the process and whose title is "Tavelo"."""
    out = x11("xdotool", "search", "--all", "--pid", str(pid), "--name", "^Tavelo$")
    return [int(w) for w in out.split()]


def main_window(pid, timeout=30):
    def find():
        for w in windows_of(pid):
            if window_info(w).get("map_state") == "IsViewable":
                return w
        return None
    return wait_until(find, timeout=timeout, what="the window main to be shown")


def window_info(window):
    out = x11("xwininfo", "-id", str(window))
    info = {}
    for key, pattern in (("x", r"Absolute upper-left X:\s+(-?\d+)"), ("y", r"Absolute upper-left Y:\s+(-?\d+)"),
                         ("width", r"Width:\s+(\d+)"), ("height", r"Height:\s+(\d+)"),
                         ("depth", r"Depth:\s+(\d+)")):
        m = re.search(pattern, out)
        if m:
            info[key] = int(m.group(1))
    m = re.search(r"Map State:\s+(\w+)", out)
    if m:
        info["map_state"] = m.group(1)
    return info


def window_property(window, name):
    out = x11("xprop", "-id", str(window), name)
    if "not found" in out or "=" not in out:
        return None
    return out.split("=", 1)[1].strip()


# ------------------------------------------------------------------------------------------
# WebDriver


class DriverError(AssertionError):
    pass


class Session:
    """One WebKitWebDriver session on the program's page."""

    def __init__(self, sandbox, args=("--automation",), env_extra=None, binary=None, capabilities=None):
        """`binary` stands in for the program (a wrapper of it); `capabilities` go beside the
        browser's options."""
        self.sandbox = sandbox
        self.port = free_port()
        self.log_path = os.path.join(sandbox.root, f"driver-{self.port}.log")
        self.log = open(self.log_path, "w")
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}", "--host=127.0.0.1"],
                                       env=sandbox.env(**(env_extra or {})), stdout=self.log,
                                       stderr=subprocess.STDOUT)
        self.id = None
        try:
            wait_until(self._ready, timeout=20, what="WebKitWebDriver to listen")
            caps = {"capabilities": {"alwaysMatch": {
                **(capabilities or {}),
                "webkitgtk:browserOptions": {"binary": binary or BINARY, "args": list(args)}}}}
            reply = self._request("POST", "/session", caps, timeout=90)
            if "sessionId" not in reply.get("value", {}):
                raise DriverError(f"no session: {reply}")
            self.id = reply["value"]["sessionId"]
            self._started()
        except BaseException:
            self.close()
            raise

    def _started(self):
        """What a kind of session does once it has its id (nothing here)."""

    def _ready(self):
        try:
            self._request("GET", "/status", timeout=2)
            return True
        except OSError:
            return False

    def _request(self, method, path, body=None, timeout=60):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                return json.loads(resp.read())
        except urllib.error.HTTPError as e:
            return json.loads(e.read())

    def execute(self, script, *args):
        reply = self._request("POST", f"/session/{self.id}/execute/sync", {"script": script, "args": list(args)})
        value = reply.get("value")
        if isinstance(value, dict) and "error" in value:
            raise DriverError(f"script failed: {value}")
        return value

    def execute_async(self, script, *args):
        reply = self._request("POST", f"/session/{self.id}/execute/async", {"script": script, "args": list(args)})
        value = reply.get("value")
        if isinstance(value, dict) and "error" in value and "message" in value:
            raise DriverError(f"script failed: {value}")
        return value

    def invoke(self, name, args=None):
        """Calls a command through the page's interface: ("ok", result) or ("error", text)."""
        return tuple(self.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__TAVELO__.invoke(arguments[0], arguments[1]).then("
            "  v => done(['ok', v === undefined ? null : v]), e => done(['error', e]));",
            name, args if args is not None else {}))

    def program_output(self):
        self.log.flush()
        with open(self.log_path) as f:
            return f.read()

    def pid(self):
        pids = program_pids(self.sandbox)
        if len(pids) != 1:
            raise AssertionError(f"expected one program process, found {pids}")
        return pids[0]

    def close(self):
        if self.id is not None:
            try:
                self._request("DELETE", f"/session/{self.id}", timeout=10)
            except OSError:
                pass
            self.id = None
        if self.driver.poll() is None:
            self.driver.terminate()
            try:
                self.driver.wait(10)
            except subprocess.TimeoutExpired:
                self.driver.kill()
                self.driver.wait()
        stop_programs(self.sandbox)
        self.log.close()


def main():
    require_session()
    unittest.main(verbosity=2)


def require_tools(*tools):
    """Fails the test when one of the programs it runs is not installed."""
    for tool in tools:
        if shutil.which(tool) is None:
            raise AssertionError(f"{tool} is not installed (scripts/install-deps installs it)")


def null_sinks():
    """The sound server's two null sinks of the test session: the microphone's and the system
    audio's (what is played into them is what the program hears)."""
    mic, system = os.environ.get("TAVELO_TEST_MIC_SINK"), os.environ.get("TAVELO_TEST_SYSTEM_SINK")
    if not mic or not system:
        raise AssertionError("the null sinks of scripts/with-test-session are not set up")
    return mic, system


def leave(session, sign_out=True):
    """Ends a test's session: stops the speech streams and signs out (the keyring outlives the
    program) while the program still answers, then closes it."""
    if sign_out:
        try:
            session.invoke("stop_deepgram_streaming")
            session.invoke("sign_out")
        except (OSError, AssertionError):
            pass
    session.close()


def on_desktop(cls, desktop, start, unset=()):
    """A test class's start on a desktop of its own: the desktop's environment in os.environ (less
    the names in `unset`) until close_desktop, then `start()`; a start that fails ends it all
    again through the class's tearDownClass."""
    cls.saved = dict(os.environ)
    cls.desktop = desktop
    try:
        os.environ.update(desktop.env)
        for name in unset:
            os.environ.pop(name, None)
        start()
    except BaseException:
        cls.tearDownClass()
        raise


def start_program(cls, sandbox):
    """The program in `sandbox` through WebKitWebDriver, and its main window, on the class."""
    cls.sandbox = sandbox
    cls.session = Session(sandbox)
    cls.window = main_window(cls.session.pid())


def close_desktop(cls):
    """Undoes on_desktop and start_program, whatever part of them was done."""
    if getattr(cls, "session", None) is not None:
        cls.session.close()
    if getattr(cls, "sandbox", None) is not None:
        cls.sandbox.remove()
    os.environ.clear()
    os.environ.update(cls.saved)
    cls.desktop.close()


def services_env(backend, speech):
    """The program's environment naming the fake backend and the speech stand-in."""
    return {"TAVELO_BACKEND_URL": backend.url, "TAVELO_SPEECH_URL": speech.url}


class Running:
    """The program started directly, with its standard output and error read as they come."""

    def __init__(self, sandbox, args=(), env_extra=None):
        self.process = subprocess.Popen([BINARY, *args], env=sandbox.env(**(env_extra or {})),
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.out, self.err = [], []
        self.readers = [threading.Thread(target=self._read, args=(self.process.stdout, self.out), daemon=True),
                        threading.Thread(target=self._read, args=(self.process.stderr, self.err), daemon=True)]
        for r in self.readers:
            r.start()

    @staticmethod
    def _read(stream, lines):
        for line in stream:
            lines.append(line.rstrip("\n"))

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(10)
        for r in self.readers:
            r.join(5)
        self.process.stdout.close()
        self.process.stderr.close()
