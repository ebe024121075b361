"""The real program's memory under a flood of local peers on its single-instance socket, beside its
idle figure: 900 peers of the same user each announce a hand-over and send all of it but its last
byte (1 MiB each, then one at the hand-over bound, 64 KiB), and hold their connections open; then
a real second launch hands over. Run under scripts/with-test-session with TAVELO_BINARY set
(`cmake --build build --target bench_shell_peer_flood`).

Prints the native process's resident memory idle and its peak under each flood, the peak over idle
as a `figure:` line beside its goal, and how long the second launch took to hand over after the
flood (a detail: the machine's load moves it)."""

import errno
import os
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "support", "python"))

from tavelo_session import BINARY, Running, Sandbox, require_session, wait_until  # noqa: E402

PEERS = 900
GOAL_MIB = 8.0  # peak over idle: eight peers at 64 KiB at most, and what the flood's turnover costs


def figure(what, value, unit, goal, relation="<="):
    met = value <= goal if relation == "<=" else value < goal
    print(f"figure: {what} = {value:.3f} {unit} (goal {relation} {goal:g} {unit}, ratio {value / goal:.3f}, "
          f"{'met' if met else 'MISSED'}; load {os.getloadavg()[0]:.2f})", flush=True)


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {key} for {pid}")


def reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")  # resets the peak resident set size to the current one


def flood(path, announced, sent):
    """Connects up to PEERS peers, each sending the length `announced` and `sent` bytes of body;
    returns the sockets (held open) once the program reads nothing more from them."""
    peers = []
    pending = {}
    head = struct.pack(">I", announced) + b"x" * sent
    for _ in range(PEERS):
        s = None
        for _attempt in range(200):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.setblocking(False)
            try:
                s.connect(path)
                break
            except BlockingIOError:
                s.close()
                s = None
                time.sleep(0.001)
        if s is None:
            break
        peers.append(s)
        pending[s] = head
        pump(pending)
    deadline = time.monotonic() + 60
    while pump(pending) and time.monotonic() < deadline:
        time.sleep(0.002)
    return peers


def pump(pending):
    more = False
    for s, rest in list(pending.items()):
        while rest:
            try:
                n = s.send(rest)
            except BlockingIOError:
                more = True
                break
            except OSError as e:  # the program dropped this peer
                if e.errno not in (errno.EPIPE, errno.ECONNRESET):
                    raise
                rest = b""
                break
            rest = rest[n:]
        if rest:
            pending[s] = rest
        else:
            pending.pop(s)
    return more


def main():
    require_session()
    sandbox = Sandbox()
    run = Running(sandbox, env_extra={"TAVELO_BACKEND_URL": "http://127.0.0.1:9"})
    try:
        wait_until(lambda: any("Registered: Ctrl/Cmd+T" in line for line in run.out), timeout=60,
                   what="the program's setup")
        pid = run.process.pid
        time.sleep(5)  # the page settles
        idle = status_kib(pid, "VmRSS")
        print(f"idle resident memory of the native process: {idle / 1024:.1f} MiB", flush=True)
        worst = 0.0
        for announced in (1 << 20, 64 << 10):
            reset_peak(pid)
            started = time.monotonic()
            peers = flood(sandbox.socket, announced, announced - 1)
            took = time.monotonic() - started
            peak = status_kib(pid, "VmHWM")
            launch_started = time.monotonic()
            second = subprocess.run([BINARY, "--after-the-flood"], env=sandbox.env(), capture_output=True,
                                    text=True, timeout=60)
            handed = time.monotonic() - launch_started
            for s in peers:
                s.close()
            grew = (peak - idle) / 1024
            worst = max(worst, grew)
            print(f"{len(peers)} peers announcing {announced // 1024} KiB each ({took:.1f} s): peak resident "
                  f"memory {peak / 1024:.1f} MiB, {grew:+.1f} MiB over idle; a second launch then handed over "
                  f"in {handed * 1000:.0f} ms (exit status {second.returncode})", flush=True)
            if second.returncode != 0:
                print(second.stderr, file=sys.stderr)
                return 1
        figure(f"native process's peak memory over its idle {idle / 1024:.0f} MiB under {PEERS} peers "
               "holding unfinished hand-overs", worst, "MiB", GOAL_MIB)
        return 0
    finally:
        run.stop()
        sandbox.remove()


if __name__ == "__main__":
    sys.exit(main())
