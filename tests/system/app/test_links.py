"""The real program's global shortcuts pressed on the X server, and its second launch: press lines
and events, a combination held by another program, and links handed over by a later launch."""

import os
import subprocess
import sys
import time
import unittest


from tavelo_session import (BINARY, Sandbox, Session, main, main_window, stop_programs, wait_until,  # noqa: E402
                            window_info)
from tavelo_session import Running  # noqa: E402

GRAB_KEY = os.environ.get("TAVELO_GRAB_KEY", "")
CALLBACK = "tavelo://auth/callback"


def num_lock_on():
    out = subprocess.run(["xset", "q"], capture_output=True, text=True, check=True).stdout
    return "Num Lock:    on" in out


def set_num_lock(on):
    if num_lock_on() != on:
        subprocess.run(["xdotool", "key", "Num_Lock"], check=True)
    wait_until(lambda: num_lock_on() == on, what=f"Num Lock {'on' if on else 'off'}")


class ShortcutTest(unittest.TestCase):
    def setUp(self):
        self.sandbox = Sandbox()
        self.session = Session(self.sandbox)

    def tearDown(self):
        set_num_lock(False)
        self.session.close()
        self.sandbox.remove()

    def listen(self, *events):
        self.session.execute_async(
            "const done = arguments[arguments.length - 1]; window.__got = [];"
            "Promise.all(arguments[0].map(e => window.__TAVELO__.listen(e, m => window.__got.push(m))))"
            "  .then(() => done(true));", list(events))

    def test_each_press_prints_one_line_and_sends_one_event_with_and_without_num_lock(self):
        self.listen("clear-session", "move-window")
        set_num_lock(False)
        subprocess.run(["xdotool", "key", "ctrl+r"], check=True)
        set_num_lock(True)
        subprocess.run(["xdotool", "key", "ctrl+r"], check=True)
        subprocess.run(["xdotool", "key", "ctrl+Right"], check=True)
        got = wait_until(lambda: (lambda g: len(g) >= 3 and g)(self.session.execute("return window.__got;")),
                         what="three shortcut events")
        time.sleep(0.5)  # releases must add nothing
        self.assertEqual(self.session.execute("return window.__got;"),
                         [{"event": "clear-session", "payload": None},
                          {"event": "clear-session", "payload": None},
                          {"event": "move-window", "payload": "right"}])
        output = self.session.program_output()
        self.assertEqual(output.count("[tavelo] Clear session hotkey triggered"), 2)
        self.assertEqual(output.count("[tavelo] Move window right hotkey triggered"), 1)


class HeldCombinationTest(unittest.TestCase):
    def test_a_combination_held_by_another_program_fails_and_the_later_ones_register(self):
        sandbox = Sandbox()
        holder = subprocess.Popen([GRAB_KEY, "s"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(holder.stdout.readline().strip(), "grabbed")
            run = Running(sandbox)
            try:
                main_window(run.process.pid)
                wait_until(lambda: any("Ctrl/Cmd+T" in line for line in run.out), what="the last registration")
                time.sleep(0.3)
                failures = [line for line in run.err if line.startswith("Failed to register")]
                self.assertEqual(len(failures), 1, run.err)
                self.assertTrue(failures[0].startswith("Failed to register Ctrl+S: BadAccess"), failures[0])
                self.assertNotIn("[tavelo] Registered: Ctrl/Cmd+S (Suggest Response)", run.out)
                self.assertIn("[tavelo] Registered: Ctrl/Cmd+T (Toggle Transcript)", run.out)
                # The held combination reaches the other program, not us; the next one is ours.
                subprocess.run(["xdotool", "key", "ctrl+s", "ctrl+t"], check=True)
                wait_until(lambda: "[tavelo] Toggle transcript sidebar hotkey triggered" in run.out,
                           what="the press line of Ctrl+T")
                self.assertNotIn("[tavelo] Suggest response hotkey triggered", run.out)
            finally:
                run.stop()
        finally:
            holder.stdin.close()
            holder.wait(10)
            holder.stdout.close()
            stop_programs(sandbox)
            sandbox.remove()


class SecondLaunchTest(unittest.TestCase):
    def setUp(self):
        self.sandbox = Sandbox()
        self.session = Session(self.sandbox)

    def tearDown(self):
        self.session.close()
        self.sandbox.remove()

    def test_the_running_instance_comes_forward_and_gets_only_callback_links(self):
        window = main_window(self.session.pid())
        self.session.execute_async(
            "const done = arguments[arguments.length - 1]; window.__links = [];"
            "window.__TAVELO__.listen('deep-link-auth', m => window.__links.push(m.payload)).then(() => done(true));")
        self.assertEqual(self.session.invoke("toggle_window_visibility"), ("ok", None))
        wait_until(lambda: window_info(window)["map_state"] != "IsViewable", what="the window to hide")

        link = CALLBACK + "?code=one-time-code&state=s3cr3t#frag"
        short = CALLBACK[:-1] + "?code=other-code"
        second = subprocess.run([BINARY, short, link, "--flag"], env=self.sandbox.env(), capture_output=True,
                                text=True, timeout=30)
        self.assertEqual(second.returncode, 0, second.stderr)
        links = wait_until(lambda: self.session.execute("return window.__links;"), what="the callback link")
        time.sleep(0.3)
        self.assertEqual(self.session.execute("return window.__links;"), [link])
        self.assertEqual(links, [link])
        wait_until(lambda: window_info(window)["map_state"] == "IsViewable", what="the window to come back")
        self.assertTrue(self.session.invoke("plugin:window|is_focused")[1])

        output = self.session.program_output()
        argv_lines = [l for l in output.splitlines() if l.startswith("[tavelo] Single instance callback, argv: ")]
        self.assertEqual(len(argv_lines), 1)
        self.assertIn("tavelo://auth/callbac", argv_lines[0])
        self.assertIn("[tavelo] Forwarding deep link from second instance: tavelo://auth/callback", output)
        for secret in ("one-time-code", "s3cr3t", "other-code", "frag"):
            self.assertNotIn(secret, output + second.stdout + second.stderr)

    def test_a_launch_without_arguments_brings_the_window_forward_and_sends_nothing(self):
        window = main_window(self.session.pid())
        self.session.execute_async(
            "const done = arguments[arguments.length - 1]; window.__links = [];"
            "window.__TAVELO__.listen('deep-link-auth', m => window.__links.push(m)).then(() => done(true));")
        self.assertEqual(self.session.invoke("toggle_window_visibility"), ("ok", None))
        wait_until(lambda: window_info(window)["map_state"] != "IsViewable", what="the window to hide")
        second = subprocess.run([BINARY], env=self.sandbox.env(), capture_output=True, text=True, timeout=30)
        self.assertEqual(second.returncode, 0, second.stderr)
        wait_until(lambda: window_info(window)["map_state"] == "IsViewable", what="the window to come back")
        time.sleep(0.3)
        self.assertEqual(self.session.execute("return window.__links;"), [])


if __name__ == "__main__":
    if not GRAB_KEY or not os.access(GRAB_KEY, os.X_OK):
        print(f"the grab helper is not built: TAVELO_GRAB_KEY={GRAB_KEY!r}")
        sys.exit(1)
    main()
