"""The portal's stand-in on the current session bus for the program's shortcut tests, with or
without its GlobalShortcuts interface, playing the desktop's key presses.

    with ShortcutsPortal(global_shortcuts=True) as portal:
        portal.press("KeyR"); portal.release("KeyR")   # Activated and Deactivated
        portal.forge_press("KeyR")                      # the same from another program
        portal.calls("BindShortcuts")                   # the portal's calls, as JSON records

kde=True plays KDE Plasma 5.27's backend: only what came in CreateSession is bound.
"""

import os
import shutil
import subprocess
import tempfile

from portal_stack import Closing, logged_calls, portal_argv, wait_or_kill


class ShortcutsPortal(Closing):
    def __init__(self, global_shortcuts=True, answer="grant", taken=(), kde=False):
        self.root = tempfile.mkdtemp(prefix="tavelo-shortcuts-portal-")
        self.log = os.path.join(self.root, "portal.log")
        argv = portal_argv("--node", "0", "--state", os.path.join(self.root, "state.json"),
                           "--log", self.log, "--shortcuts-answer", answer)
        if global_shortcuts:
            argv.append("--global-shortcuts")
        if kde:
            argv.append("--kde")
        for sid in taken:
            argv += ["--taken", sid]
        self.errors = open(os.path.join(self.root, "portal.err"), "w")
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=self.errors, text=True)
        if self.process.stdout.readline().strip() != "ready":
            self.close()
            raise RuntimeError("shortcuts portal: the stand-in did not take the portal's name")

    def _say(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        # Answered once the signal is on the bus.
        if self.process.stdout.readline().strip() != "done":
            raise RuntimeError(f"shortcuts portal: {line!r} was not carried out")

    def press(self, sid):
        self._say(f"press {sid}")

    def release(self, sid):
        self._say(f"release {sid}")

    def forge_press(self, sid):
        self._say(f"forge press {sid}")

    def forge_release(self, sid):
        self._say(f"forge release {sid}")

    def calls(self, name):
        return logged_calls(self.log, name)

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
        wait_or_kill(self.process)
        for stream in (self.process.stdin, self.process.stdout):
            stream.close()
        self.errors.close()
        shutil.rmtree(self.root, ignore_errors=True)
