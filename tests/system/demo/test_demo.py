"""make demo's script in the test session: the program starts signed in against the stand-ins on
127.0.0.1 with the demo's own keyring, the session's keyring stays empty, and Ctrl+C (an interrupt
to the script's process group, as a terminal sends it) stops the program and both stand-ins and
removes the demo's folder, leaving the desktop's accessibility bus as it was."""

import os
import re
import signal
import socket
import subprocess
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))

from tavelo_session import BINARY, main, wait_until  # noqa: E402

SCRIPT = os.environ.get("TAVELO_DEMO_SCRIPT", os.path.join(HERE, "..", "..", "..", "scripts", "demo"))


def command_lines_with(text):
    """The command lines of the machine's processes that contain `text`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                line = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if text in line:
            found.append(line)
    return found


def keyring_token():
    found = subprocess.run(["secret-tool", "lookup", "service", "com.tavelo.desktop", "account", "auth-token"],
                           capture_output=True, text=True, timeout=30)
    return found.stdout


def a11y_bus_on_display():
    """The accessibility bus address that the X display publishes to every program."""
    return subprocess.run(["xprop", "-root", "AT_SPI_BUS"], capture_output=True, text=True, timeout=30).stdout


def listening(url):
    host, port = re.match(r"\w+://([\d.]+):(\d+)", url).groups()
    try:
        socket.create_connection((host, int(port)), timeout=2).close()
        return True
    except OSError:
        return False


def programs():
    real = os.path.realpath(BINARY)
    found = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.path.realpath(f"/proc/{entry}/exe") == real:
                found.append(int(entry))
        except OSError:
            pass
    return found


class DemoTest(unittest.TestCase):
    def setUp(self):
        self.output = open(os.path.join(os.environ.get("TMPDIR", "/tmp"), f"tavelo-demo-test-{os.getpid()}.log"), "w+")
        self.before = set(programs())
        # The session's own a11y bus, as a desktop has it, so that the demo has one to keep.
        subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                        "org.a11y.Bus.GetAddress"], capture_output=True, timeout=30, check=True)
        self.a11y_bus = a11y_bus_on_display()
        # A terminal's foreground job: the interrupt is not ignored, and the script leads its group.
        self.demo = subprocess.Popen([SCRIPT], stdout=self.output, stderr=subprocess.STDOUT, start_new_session=True,
                                     preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))

    def tearDown(self):
        if self.demo.poll() is None:
            os.killpg(self.demo.pid, signal.SIGTERM)
            self.demo.wait(30)
        self.output.close()
        os.unlink(self.output.name)

    def text(self):
        self.output.flush()
        with open(self.output.name) as f:
            return f.read()

    def test_starts_signed_in_and_ctrl_c_ends_everything(self):
        # Signed in from the start: the program's first history request succeeds with the token.
        wait_until(lambda: "[tavelo] Fetched 0 sessions" in self.text() or self.demo.poll() is not None,
                   timeout=120, interval=0.2, what="the program to load the history signed in")
        self.assertIsNone(self.demo.poll(), self.text())
        urls = re.search(r"backend stand-in at (\S+), speech stand-in at (\S+)", self.text())
        self.assertIsNotNone(urls, self.text())
        self.assertTrue(all(u.startswith("http://127.0.0.1:") or u.startswith("ws://127.0.0.1:") for u in urls.groups()))
        self.assertTrue(all(listening(u) for u in urls.groups()))
        self.assertEqual(keyring_token(), "", "the demo's token reached the session's own keyring")
        # Every user can read a command line: the speech key is on none.
        self.assertEqual(command_lines_with("demo-speech-"), [])
        started = set(programs()) - self.before
        self.assertEqual(len(started), 1, started)
        folder = re.search(r"/tmp/tavelo-demo\.\w+", self.text())

        os.killpg(self.demo.pid, signal.SIGINT)
        self.assertEqual(self.demo.wait(60), 130, self.text())
        self.assertIn("demo: ended", self.text())
        self.assertFalse(set(programs()) & started)
        self.assertFalse(any(listening(u) for u in urls.groups()))
        if folder:
            self.assertFalse(os.path.exists(folder.group(0)))
        self.assertEqual(keyring_token(), "")
        # Every other program of the desktop still finds the desktop's a11y bus.
        self.assertIn("unix:", self.a11y_bus)
        self.assertEqual(a11y_bus_on_display(), self.a11y_bus)


if __name__ == "__main__":
    main()
