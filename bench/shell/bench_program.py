#!/usr/bin/env python3
"""Figures of the real program under the test session's X server:
  - start to page mounted: from the process's start to the end of the page's load event (the
    script module has run and rendered into "root" by then), median of several starts;
  - resident memory at idle of the program and of its web processes;
  - round trip of one command invoked from the page: `get_settings`, 1000 calls one after the
    other, mean, and median and 99th percentile per call (timed in groups of ten calls, since the
    page's clock has a resolution of one millisecond).
Run under scripts/with-test-session with TAVELO_BINARY pointing at build/tavelo."""

import argparse
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "system", "shell"))

from tavelo_session import Sandbox, Session, require_session, wait_until  # noqa: E402

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def boot_time():
    with open("/proc/stat") as f:
        for line in f:
            if line.startswith("btime "):
                return int(line.split()[1])
    raise RuntimeError("no btime in /proc/stat")


def process_start_epoch_ms(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    start_ticks = int(fields[19])  # field 22 of stat, counted after the command name
    return (boot_time() + start_ticks / CLOCK_TICKS) * 1000.0


def children(pid):
    kids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            continue
        if ppid == pid:
            kids.append(int(entry))
    return kids


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def name_of(pid):
    with open(f"/proc/{pid}/comm") as f:
        return f.read().strip()


def mounted(session):
    return session.execute(
        "const r = document.getElementById('root'); const n = performance.getEntriesByType('navigation')[0];"
        "return r && r.childElementCount > 0 && n && n.loadEventEnd > 0"
        "  ? [performance.timeOrigin + n.loadEventEnd, performance.timeOrigin + n.domContentLoadedEventEnd] : null;")


def startup(runs):
    results = []
    for _ in range(runs):
        sandbox = Sandbox()
        session = Session(sandbox)
        try:
            pid = session.pid()
            started = process_start_epoch_ms(pid)
            load_end, dcl_end = wait_until(lambda: mounted(session), what="the page to mount")
            results.append((load_end - started, dcl_end - started))
        finally:
            session.close()
            sandbox.remove()
    return results


def idle_memory_and_round_trips(calls, idle_seconds):
    sandbox = Sandbox()
    session = Session(sandbox)
    try:
        pid = session.pid()
        wait_until(lambda: mounted(session), what="the page to mount")
        time.sleep(idle_seconds)
        memory = [("tavelo", pid, rss_kib(pid))]
        pending = children(pid)
        while pending:
            child = pending.pop()
            memory.append((name_of(child), child, rss_kib(child)))
            pending.extend(children(child))
        # The page's clock ticks in whole milliseconds, so calls are timed in groups of ten
        # (one after the other, each awaited) and each group gives the time of one call.
        total, groups = session.execute_async(
            "const [n, group] = arguments; const done = arguments[arguments.length - 1];"
            "(async () => { const t = window.__TAVELO__; const out = [];"
            "  await t.invoke('get_settings', {});"  # warm
            "  const start = performance.now();"
            "  for (let i = 0; i < n / group; ++i) { const a = performance.now();"
            "    for (let j = 0; j < group; ++j) await t.invoke('get_settings', {});"
            "    out.push((performance.now() - a) / group); }"
            "  done([performance.now() - start, out]); })();", calls, 10)
        return memory, (total, groups)
    finally:
        session.close()
        sandbox.remove()


def percentile(values, p):
    ordered = sorted(values)
    k = max(0, min(len(ordered) - 1, int(round(p / 100.0 * len(ordered) + 0.5)) - 1))
    return ordered[k]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--calls", type=int, default=1000)
    parser.add_argument("--idle", type=float, default=5.0)
    args = parser.parse_args()
    require_session()

    starts = startup(args.runs)
    load = [s[0] for s in starts]
    dcl = [s[1] for s in starts]
    print(f"start to page mounted (load event end), {args.runs} runs: median {statistics.median(load):.0f} ms "
          f"(min {min(load):.0f}, max {max(load):.0f}); to DOMContentLoaded: median {statistics.median(dcl):.0f} ms")

    memory, (round_trips_ms, times) = idle_memory_and_round_trips(args.calls, args.idle)
    total = 0
    for name, pid, kib in memory:
        total += kib
        print(f"resident memory at idle: {name} (pid {pid}) {kib / 1024:.1f} MiB")
    print(f"resident memory at idle: all processes {total / 1024:.1f} MiB")
    print(f"get_settings round trip from the page, {args.calls} calls in groups of 10: "
          f"mean {round_trips_ms / args.calls:.3f} ms; per group of ten: median {statistics.median(times):.3f} ms, "
          f"p99 {percentile(times, 99):.3f} ms, max {max(times):.3f} ms per call")


if __name__ == "__main__":
    main()
