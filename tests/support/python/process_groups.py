"""Helper processes of a test, each started in a process group of its own with its output in a log
file of its own, and stopped with whatever they started."""

import os
import signal
import subprocess


def stop_groups(processes):
    """Ends the processes, the newest first: each alone first, so that it can stop what it started
    itself (a compositor its Xwayland, removing the display's lock file and socket), then whatever it
    left behind in its group."""
    for process in reversed(processes):
        process.terminate()
        try:
            process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        if process.stdout is not None:
            process.stdout.close()


def read_log(root, name):
    """The text of `name`.log in `root`, or "" where there is none yet."""
    try:
        with open(os.path.join(root, f"{name}.log"), errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""
