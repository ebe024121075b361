#!/usr/bin/env python3
"""Figures of the real program beside its floor, under the test session's X server.

The floor (bench/shell/floor_window.cpp) is a bare GTK 3 + WebKitGTK window that shows the same
built page and nothing else. Both are started the same way, by WebKitWebDriver, alternately, and
measured the same way:
  - start to page mounted: from the process's start (its start time in /proc) to the end of the
    page's load event with the element "root" filled (read from the page's own clock), median of
    several starts; beside it, the processor time the process tree used until then (less moved
    by other work on the machine than the wall-clock figure);
  - idle memory: proportional set size (Pss of /proc/PID/smaps_rollup) summed over the process
    and all its descendants (WebKit's web and network processes), read after the same idle time
    following the mount, median over the same starts; beside it, the private part (Uss), and the
    tree's memory with each physical page counted once (from /proc/PID/pagemap, as root), which
    does not move with what other programs on the machine map.
Each figure is printed for both, with the ratio program / floor. The program's backend address
is a closed port on 127.0.0.1: nothing leaves the machine, and the page ends on the same screen
(the connection screen) as the floor's page, which has no native side to call.

Then, for the program alone:
  - the round trip of one command invoked from the page: `get_settings`, 1000 calls one after the
    other, mean, and median and 99th percentile per call (timed in groups of ten calls, since the
    page's clock has a resolution of one millisecond);
  - no stall after start: from the mount on, 3000 `get_settings` calls spread over the first
    minute (one every 20 ms, each awaited and timed alone), and the longest of them;
  - idle processor time of the native process (signed out, no meeting, periodic screen capture
    running as the page starts it), from 5 s after the mount over a minute, with its context
    switches a second and the threads that used the most.
Every figure is also printed as one `figure:` line beside its goal and the machine's load.

Run under scripts/with-test-session with TAVELO_BINARY pointing at build/tavelo and
TAVELO_FLOOR_BINARY at build/bench/shell/shell_floor."""

import argparse
import contextlib
import os
import statistics
import sys
import time


import tavelo_session  # noqa: E402
from tavelo_session import Sandbox, Session, free_port, require_session, wait_until  # noqa: E402

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
PROGRAM = os.environ.get("TAVELO_BINARY", "")
FLOOR = os.environ.get("TAVELO_FLOOR_BINARY", "")
GOAL = 1.05  # program / floor, for start to page mounted and for idle Pss
STALL_GOAL_MS = 20.0
IDLE_CPU_GOAL_PERCENT = 0.5


def figure(what, value, unit, goal, relation="<="):
    """One figure line beside its goal and the machine's load (the line `make bench` collects)."""
    met = value <= goal if relation == "<=" else value < goal
    print(f"figure: {what} = {value:.3f} {unit} (goal {relation} {goal:g} {unit}, ratio {value / goal:.3f}, "
          f"{'met' if met else 'MISSED'}; load {os.getloadavg()[0]:.2f})", flush=True)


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


def cpu_ms(pid):
    """User and system time the process has used so far (all its threads), in milliseconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000.0 / CLOCK_TICKS  # utime, stime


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


def process_tree(pid):
    tree, pending = [], [pid]
    while pending:
        p = pending.pop()
        tree.append(p)
        pending.extend(children(p))
    return tree


def rollup_kib(pid):
    """Pss and the private part (Uss) of the process's memory, in KiB."""
    values = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("Pss", "Private_Clean", "Private_Dirty"):
                values[key] = int(rest.split()[0])
    if "Pss" not in values:
        raise RuntimeError(f"no Pss in /proc/{pid}/smaps_rollup")
    return values["Pss"], values.get("Private_Clean", 0) + values.get("Private_Dirty", 0)


PAGE = os.sysconf("SC_PAGE_SIZE")
PRESENT = 1 << 63
PFN_MASK = (1 << 55) - 1


def physical_pages(pid, pages):
    """Adds the physical page frames that the process has in memory to the set `pages` (needs the
    right to read frame numbers from /proc/PID/pagemap, which root has)."""
    block = 8192  # entries read at once
    zeros = bytes(block * 8)
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/pagemap", "rb", buffering=0) as pagemap:
        for line in maps:
            start, end = (int(x, 16) for x in line.split()[0].split("-"))
            first, last = start // PAGE, end // PAGE
            for at in range(first, last, block):
                count = min(block, last - at)
                pagemap.seek(at * 8)
                data = pagemap.read(count * 8)
                if data == zeros[:len(data)]:
                    continue  # nothing of this stretch is in memory
                for entry in memoryview(data).cast("Q"):
                    if entry & PRESENT:
                        pages.add(entry & PFN_MASK)


def tree_own_mib(pids):
    """The memory of the processes counted once per physical page, whoever else maps it: what the
    tree holds, without the share that Pss gives to other programs on the machine."""
    pages = set()
    for p in pids:
        try:
            physical_pages(p, pages)
        except OSError:
            continue
    if pages == {0} or not pages:
        return None  # frame numbers are hidden without the right to read them
    return len(pages) * PAGE / (1024 * 1024)


def name_of(pid):
    with open(f"/proc/{pid}/comm") as f:
        return f.read().strip()


def tree_memory(pid):
    """(name, pid, Pss in KiB, Uss in KiB) of the process and each of its descendants."""
    out = []
    for p in process_tree(pid):
        try:
            out.append((name_of(p), p, *rollup_kib(p)))
        except (OSError, RuntimeError):
            continue  # ended meanwhile
    return out


def total_pss_mib(run):
    return sum(m[2] for m in run["memory"]) / 1024


def total_uss_mib(run):
    return sum(m[3] for m in run["memory"]) / 1024


def mounted(session):
    return session.execute(
        "const r = document.getElementById('root'); const n = performance.getEntriesByType('navigation')[0];"
        "return r && r.childElementCount > 0 && n && n.loadEventEnd > 0"
        "  ? [performance.timeOrigin + n.loadEventEnd, performance.timeOrigin + n.domContentLoadedEventEnd] : null;")


def screen_text(session):
    return session.execute("return document.body.innerText.trim().replace(/\\s+/g, ' ').slice(0, 200);")


@contextlib.contextmanager
def started(binary, env_extra=None):
    """One start of `binary` through WebKitWebDriver, in a fresh sandbox."""
    tavelo_session.BINARY = binary  # the session module finds the process by its executable
    sandbox = Sandbox()
    session = None
    try:
        session = Session(sandbox, env_extra=env_extra)
        yield session
    finally:
        if session is not None:
            session.close()
        sandbox.remove()


def program_env():
    # A closed port: the health check fails at once, without leaving the machine.
    return {"TAVELO_BACKEND_URL": f"http://127.0.0.1:{free_port()}"}


def one_start(binary, env_extra, idle_seconds):
    with started(binary, env_extra) as session:
        pid = session.pid()
        start = process_start_epoch_ms(pid)
        load_end, dcl_end = wait_until(lambda: mounted(session), what="the page to mount")
        cpu = 0.0
        for p in process_tree(pid):
            try:
                cpu += cpu_ms(p)
            except OSError:
                continue
        time.sleep(idle_seconds)
        memory = tree_memory(pid)
        own = tree_own_mib(process_tree(pid))
        screen = screen_text(session)
    return {"load": load_end - start, "dcl": dcl_end - start, "cpu": cpu, "memory": memory,
            "own": own, "screen": screen}


def median_run(runs):
    """The run whose summed Pss is the median one (its processes are the ones printed)."""
    ordered = sorted(runs, key=total_pss_mib)
    return ordered[len(ordered) // 2]


def report(label, runs):
    load = [r["load"] for r in runs]
    dcl = [r["dcl"] for r in runs]
    cpu = [r["cpu"] for r in runs]
    pss = [total_pss_mib(r) for r in runs]
    uss = [total_uss_mib(r) for r in runs]
    own = [r["own"] for r in runs if r["own"] is not None]
    print(f"{label}: start to page mounted (load event end), {len(runs)} starts: median {statistics.median(load):.0f} ms "
          f"(min {min(load):.0f}, max {max(load):.0f}); to DOMContentLoaded: median {statistics.median(dcl):.0f} ms; "
          f"processor time of the process tree until then: median {statistics.median(cpu):.0f} ms")
    print(f"{label}: idle Pss of the process tree: median {statistics.median(pss):.1f} MiB "
          f"(min {min(pss):.1f}, max {max(pss):.1f}); its private part (Uss): median {statistics.median(uss):.1f} MiB")
    if own:
        print(f"{label}: idle memory of the process tree with each physical page counted once: median "
              f"{statistics.median(own):.1f} MiB (min {min(own):.1f}, max {max(own):.1f})")
    for name, pid, pss_kib, uss_kib in median_run(runs)["memory"]:
        print(f"{label}:   {name} (pid {pid}) Pss {pss_kib / 1024:.1f} MiB, Uss {uss_kib / 1024:.1f} MiB")
    return (statistics.median(load), statistics.median(pss), statistics.median(uss), statistics.median(cpu),
            statistics.median(own) if own else None)


def round_trips(calls):
    with started(PROGRAM, program_env()) as session:
        wait_until(lambda: mounted(session), what="the page to mount")
        # The page's clock ticks in whole milliseconds, so calls are timed in groups of ten
        # (one after the other, each awaited) and each group gives the time of one call.
        return session.execute_async(
            "const [n, group] = arguments; const done = arguments[arguments.length - 1];"
            "(async () => { const t = window.__TAVELO__; const out = [];"
            "  await t.invoke('get_settings', {});"  # warm
            "  const start = performance.now();"
            "  for (let i = 0; i < n / group; ++i) { const a = performance.now();"
            "    for (let j = 0; j < group; ++j) await t.invoke('get_settings', {});"
            "    out.push((performance.now() - a) / group); }"
            "  done([performance.now() - start, out]); })();", calls, 10)


def stall_calls(calls, spacing_ms):
    """From the mount on: `calls` calls of get_settings, one every `spacing_ms`, each timed alone.
    Returns (seconds from the mount to the first call, the times in ms, the seconds it took)."""
    with started(PROGRAM, program_env()) as session:
        load_end, _ = wait_until(lambda: mounted(session), interval=0.01, what="the page to mount")
        # Started in the page and left running there; the driver only reads the results.
        session.execute(
            "const [n, spacing] = arguments; window.__stall = { times: [], begun: performance.timeOrigin +"
            " performance.now(), done: false };"
            "(async () => { const t = window.__TAVELO__; const s = window.__stall;"
            "  let next = performance.now();"
            "  for (let i = 0; i < n; ++i) {"
            "    const wait = next - performance.now(); if (wait > 0) await new Promise(r => setTimeout(r, wait));"
            "    const a = performance.now(); await t.invoke('get_settings', {}); const b = performance.now();"
            "    s.times.push(b - a); next = Math.max(next + spacing, b); }"
            "  s.ended = performance.timeOrigin + performance.now(); s.done = true; })();", calls, spacing_ms)
        result = wait_until(
            lambda: session.execute("const s = window.__stall; return s.done ? [s.begun, s.ended, s.times] : null;"),
            timeout=calls * spacing_ms / 1000.0 * 3 + 60, interval=1.0, what="the calls to end")
        begun, ended, times = result
    return (begun - load_end) / 1000.0, times, (ended - begun) / 1000.0


def thread_times(pid):
    """{tid: (name, processor ms, context switches)} of the process's threads."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            switches = 0
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches += int(line.split()[1])
        except OSError:
            continue
        out[int(tid)] = (name, (int(fields[11]) + int(fields[12])) * 1000.0 / CLOCK_TICKS, switches)
    return out


def idle_cpu(binary, env_extra, settle_seconds, seconds):
    """The main process's processor share (% of one core) and context switches a second while
    idle, with its threads by name, from `settle_seconds` after the mount over `seconds`."""
    with started(binary, env_extra) as session:
        wait_until(lambda: mounted(session), what="the page to mount")
        pid = session.pid()
        time.sleep(settle_seconds)
        before, t0 = thread_times(pid), time.monotonic()
        cpu0 = cpu_ms(pid)
        uss0 = rollup_kib(pid)[1]
        time.sleep(seconds)
        after, t1 = thread_times(pid), time.monotonic()
        cpu1 = cpu_ms(pid)
        uss1 = rollup_kib(pid)[1]
    elapsed = t1 - t0
    by_name = {}
    for tid, (name, ms, switches) in after.items():
        _, ms0, switches0 = before.get(tid, (name, 0.0, 0))
        count, total_ms, total_switches = by_name.get(name, (0, 0.0, 0.0))
        by_name[name] = (count + 1, total_ms + ms - ms0, total_switches + (switches - switches0) / elapsed)
    threads = sorted(((ms, per_second, name, count) for name, (count, ms, per_second) in by_name.items()),
                     reverse=True)
    total_switches = sum(t[1] for t in threads)
    return (cpu1 - cpu0) / (elapsed * 10.0), total_switches, threads, len(after), (uss0 / 1024, uss1 / 1024)


def percentile(values, p):
    ordered = sorted(values)
    k = max(0, min(len(ordered) - 1, int(round(p / 100.0 * len(ordered) + 0.5)) - 1))
    return ordered[k]


def verdict(ratio):
    return "within the goal" if ratio <= GOAL else f"misses the goal of {GOAL}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--calls", type=int, default=1000)
    parser.add_argument("--idle", type=float, default=5.0)
    parser.add_argument("--no-round-trip", action="store_true")
    parser.add_argument("--stall-calls", type=int, default=3000)
    parser.add_argument("--idle-cpu-seconds", type=float, default=60.0)
    parser.add_argument("--only", choices=("startup", "round-trip", "stall", "idle-cpu"), action="append",
                        help="run only these parts (may be given more than once)")
    args = parser.parse_args()
    require_session()
    if not FLOOR or not os.access(FLOOR, os.X_OK):
        print(f"the floor is not built: TAVELO_FLOOR_BINARY={FLOOR!r}")
        sys.exit(1)

    parts = set(args.only or ("startup", "round-trip", "stall", "idle-cpu"))
    if args.no_round_trip:
        parts.discard("round-trip")
    if "startup" in parts:
        startup_figures(args)
    if "round-trip" in parts:
        round_trip_ms, times = round_trips(args.calls)
        print(f"program: get_settings round trip from the page, {args.calls} calls in groups of 10: "
              f"mean {round_trip_ms / args.calls:.3f} ms; per group of ten: median {statistics.median(times):.3f} ms, "
              f"p99 {percentile(times, 99):.3f} ms, max {max(times):.3f} ms per call")
    if "stall" in parts:
        delay, times, took = stall_calls(args.stall_calls, 20.0)
        slowest = sorted(range(len(times)), key=lambda i: times[i], reverse=True)[:5]
        print(f"program: {len(times)} get_settings calls from {delay * 1000:.0f} ms after the mount, one every 20 ms "
              f"over {took:.1f} s: median {statistics.median(times):.1f} ms, p99 {percentile(times, 99):.1f} ms, "
              f"max {max(times):.1f} ms; the slowest: "
              + ", ".join(f"call {i} ({i * 0.02:.2f} s in) {times[i]:.1f} ms" for i in slowest))
        figure("longest page command round trip in the first minute after start (3000 calls)", max(times), "ms",
               STALL_GOAL_MS)
    if "idle-cpu" in parts:
        shares = {}
        for label, binary, env in (("program", PROGRAM, program_env()), ("floor", FLOOR, None)):
            share, switches, threads, count, uss = idle_cpu(binary, env, 5.0, args.idle_cpu_seconds)
            shares[label] = (share, switches, threads)
            print(f"{label}: idle main process over {args.idle_cpu_seconds:.0f} s from 5 s after the mount: "
                  f"{share:.3f} % of one core, {switches:.1f} context switches a second, {count} threads; "
                  f"its private memory (Uss) {uss[0]:.1f} MiB at the start, {uss[1]:.1f} MiB at the end"
                  + (" (with a periodic screenshot every 15 s meanwhile)" if label == "program" else "")
                  + "; by name:")
            for ms, per_second, name, n in threads[:10]:
                print(f"{label}:   {name} ({n} thread{'s' if n > 1 else ''}) {ms:.0f} ms, "
                      f"{per_second:.1f} switches/s")
        share, switches, threads = shares["program"]
        # The periodic screenshot runs on the blocking pool (and its strips on the encoder's own
        # threads): its share is told apart so that the rest can be read beside the floor.
        capture_ms = sum(ms for ms, _, name, _ in threads if name == "tavelo-blocking")
        capture_share = capture_ms / (args.idle_cpu_seconds * 10.0)
        print(f"program: of it the blocking pool (the periodic screenshot): {capture_share:.3f} % of one core; "
              f"the rest {share - capture_share:.3f} % beside the floor's {shares['floor'][0]:.3f} %")
        figure("idle processor share of the native process (signed out, periodic capture on)", share,
               "% of one core", IDLE_CPU_GOAL_PERCENT, "<")
        print(f"program: beside it, idle context switches of the native process: {switches:.1f} a second "
              f"(the floor's: {shares['floor'][1]:.1f})")


def startup_figures(args):
    print(f"machine load before the starts: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f} "
          f"on {os.cpu_count()} processors")
    program_runs, floor_runs = [], []
    for i in range(args.runs):
        # Alternated, and each one first every other time, so that a change of the machine's load
        # falls on both alike.
        order = [("program", program_runs), ("floor", floor_runs)]
        if i % 2:
            order.reverse()
        for which, runs in order:
            if which == "program":
                runs.append(one_start(PROGRAM, program_env(), args.idle))
            else:
                runs.append(one_start(FLOOR, None, args.idle))

    print(f"idle time before the memory is read: {args.idle:.0f} s after the mount")
    start_program, pss_program, uss_program, cpu_program, own_program = report("program", program_runs)
    start_floor, pss_floor, uss_floor, cpu_floor, own_floor = report("floor", floor_runs)
    for label, runs in (("program", program_runs), ("floor", floor_runs)):
        screens = sorted({r["screen"] for r in runs})
        print(f"{label}: page at idle shows: {' | '.join(screens)!r}")
    start_ratio = start_program / start_floor
    pss_ratio = pss_program / pss_floor
    # The two starts of one round ran within seconds of each other, under the same load: the
    # spread of their ratios shows how far the machine moved the figures.
    pairs = list(zip(program_runs, floor_runs))
    start_pairs = sorted(p["load"] / f["load"] for p, f in pairs)
    pss_pairs = sorted(total_pss_mib(p) / total_pss_mib(f) for p, f in pairs)
    print(f"ratio program / floor within each round: start to page mounted median {statistics.median(start_pairs):.2f} "
          f"(min {start_pairs[0]:.2f}, max {start_pairs[-1]:.2f}), idle Pss median {statistics.median(pss_pairs):.2f} "
          f"(min {pss_pairs[0]:.2f}, max {pss_pairs[-1]:.2f})")
    # Pss shares each page among all processes that map it, other programs on the machine too, so
    # it moves with them (and so does Uss, for library pages nobody else happens to map); the tree's
    # memory with each physical page counted once does not, and is printed beside them.
    print(f"ratio program / floor: start to page mounted {start_ratio:.3f} ({verdict(start_ratio)}), "
          f"idle Pss {pss_ratio:.3f} ({verdict(pss_ratio)}); beside them: processor time to page mounted "
          f"{cpu_program / cpu_floor:.2f}, idle Uss {uss_program / uss_floor:.2f}"
          + (f", idle memory with each page counted once {own_program / own_floor:.2f}" if own_program and own_floor else ""))

    print(f"machine load after the starts: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}")
    figure(f"start to page mounted, program / floor (median of {len(pairs)} rounds' ratios)",
           statistics.median(start_pairs), "x", GOAL)
    figure(f"idle Pss of the process tree, program / floor (median of {len(pairs)} rounds' ratios)",
           statistics.median(pss_pairs), "x", GOAL)
    main_pairs = sorted(p["memory"][0][2] / f["memory"][0][2] for p, f in pairs if p["memory"] and f["memory"])
    if main_pairs:
        print(f"ratio program / floor of the main process's idle Pss within each round: median "
              f"{statistics.median(main_pairs):.2f} (min {main_pairs[0]:.2f}, max {main_pairs[-1]:.2f})")


if __name__ == "__main__":
    main()
