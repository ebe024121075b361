#!/usr/bin/env python3
"""What a long meeting costs the page of the real program, by transcript length.

The program runs under the test session's X server, started by WebKitWebDriver, signed in against
the journey stand-in backend (tests/fakes/journey) by a second launch with the callback link, and
in a session started from the header, so that it streams both audio sources to a scripted speech
service on 127.0.0.1 (scripted_speech.py). That service sends the transcript results: they come
back through the program's own speech client, transcript forwarder and event path to the page,
as real ones do. The final lines alternate between the two streams (so each one starts a new line
of the drawer, "You" and "Them" in turn), each line about 60 characters.

For each transcript length N (100 and 2400 lines by default), once the drawer shows N lines:
  - the web process's memory (WebKitWebProcess under the program), after the page has been idle
    for a few seconds: its own memory (Pss of its anonymous and shared pages), and Pss and Rss;
  - the round trip of a page command (`get_settings`, one call after another, each timed) while
    interim results stream on both streams: its largest value (p100) and its median;
  - the time for a new final line to show: from the moment the result is sent on the stream to
    the animation frame in which the drawer holds it (the page's clock, which is the same wall
    clock as this script's), while interims stream; the largest of several lines;
  - the web process's processor time per interim result (about 200 of them) and the pixels the
    window paints for each (x_damage, the X server's DAMAGE reports), and the shares of a core
    that the web process and the program use while the meeting screen is still.
The memory figures are printed as the growth from the first length to each later one.

Run under scripts/with-test-session with TAVELO_BINARY pointing at build/tavelo."""

import argparse
import os
import random
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from journey_backend import JourneyBackend  # noqa: E402
from scripted_speech import ScriptedSpeech  # noqa: E402
import tavelo_session  # noqa: E402
from tavelo_session import DriverError, Sandbox, Session, require_session, wait_until  # noqa: E402
from page import Page  # noqa: E402

WORDS = ("price list product version month ship second review contract budget team quarter "
         "plan numbers customer support launch demo schedule meeting follow agenda update "
         "design feedback release timeline figure share details offer week call notes").split()

GOAL_GROWTH_MIB = 30.0
GOAL_NEW_LINE_MS = 50.0
GOAL_COMMAND_MS = 20.0


def sentence(rng, length=60):
    words = []
    while len(" ".join(words)) < length - 6:
        words.append(rng.choice(WORDS))
    return " ".join(words).capitalize() + "."


def web_process(pid):
    for p in tavelo_session_tree(pid):
        try:
            with open(f"/proc/{p}/comm") as f:
                if f.read().strip().startswith("WebKitWebProces"):
                    return p
        except OSError:
            continue
    raise AssertionError("no web process under the program")


def tavelo_session_tree(pid):
    tree, pending = [], [pid]
    while pending:
        p = pending.pop()
        tree.append(p)
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == p:
                        pending.append(int(entry))
            except OSError:
                continue
    return tree


def memory_mib(pid):
    """Pss, Rss, and the process's own memory (the proportional share of its anonymous and shared
    memory pages: heaps, the document, drawing buffers; not the pages of its libraries, which the
    kernel may drop and read again at any time) in MiB."""
    values = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("Pss", "Rss", "Pss_Anon", "Pss_Shmem"):
                values[key] = int(rest.split()[0]) / 1024
    return values["Pss"], values["Rss"], values["Pss_Anon"] + values.get("Pss_Shmem", 0.0)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def painted(seconds):
    """Starts counting the pixels the X server is asked to draw of the windows for `seconds`;
    the function returned waits for the count (None without TAVELO_X_DAMAGE)."""
    helper = os.environ.get("TAVELO_X_DAMAGE")
    if not helper:
        return lambda: None
    run = subprocess.Popen([helper, str(seconds)], stdout=subprocess.PIPE, text=True)

    def result():
        out, _ = run.communicate(timeout=seconds + 30)
        if run.returncode != 0:
            raise AssertionError(f"{helper} failed with status {run.returncode}")
        return float(out.split()[1])
    return result


def figure(what, value, unit, goal, load=None):
    ratio = value / goal
    load = os.getloadavg()[0] if load is None else load
    print(f"figure: {what} = {value:.1f} {unit} (goal <= {goal:g} {unit}, ratio {ratio:.2f}, "
          f"{'met' if ratio <= 1 else 'MISSED'}; load {load:.2f})", flush=True)


class Meeting:
    def __init__(self, session, speech, rng):
        self.session = session
        self.speech = speech
        self.rng = rng
        self.interims = None
        self.interim_count = 0

    def final_count(self):
        # Blocks of lines far out of the drawer's view hold no rows, only their count.
        return self.session.execute(
            "return Array.from(document.querySelectorAll('[data-transcript-block]'))"
            "  .reduce((sum, block) => sum + Number(block.dataset.lines), 0);")

    def rows_drawn(self):
        """The final lines that have rows in the document: those of the blocks near the drawer's
        view. All of them would mean the far blocks were not parked, and the engine holds every
        line's layout."""
        return self.session.execute("return document.querySelectorAll('[data-transcript-line=final]').length;")

    def last_label(self):
        return self.session.execute(
            "const all = document.querySelectorAll('[data-transcript-line=final]');"
            "return all.length ? all[all.length - 1].firstElementChild.textContent : null;")

    def finals_seen(self):
        return self.session.execute("return window.__finals;")

    def learn_speakers(self):
        """Which stream is which speaker: a first line on stream 0. A page-side count of the final
        results delivered tells when the page has taken all that were sent."""
        self.session.execute_async(
            "const done = arguments[arguments.length - 1]; window.__finals = 0;"
            "window.__TAVELO__.listen('deepgram-transcript', m => { if (m.payload.is_final) window.__finals += 1; })"
            "  .then(u => { window.__stopCounting = u; done(null); }, e => done(String(e)));")
        self.speech.send(0, sentence(self.rng), final=True)
        self.sent = 1
        wait_until(lambda: self.final_count() == 1, what="the first line")
        self.speaker_of = {0: self.last_label()}
        self.stream_of = {self.speaker_of[0]: 0, ("Them" if self.speaker_of[0] == "You" else "You"): 1}

    def say(self, text):
        """A final line from whoever did not say the last one."""
        last = self.last_label()
        stream = 1 if last is None else 1 - self.stream_of[last]
        at = time.time() * 1000
        self.speech.send(stream, text, final=True)
        self.sent += 1
        return at

    def fill_to(self, lines):
        """Final lines, alternating, until the drawer shows `lines` of them. The two streams are
        forwarded apart, so a burst may reach the page out of order (two lines of one speaker
        then make one line): they are sent a few milliseconds apart, and the count made up."""
        while True:
            have = self.final_count()
            if have >= lines:
                return
            last = self.last_label()
            stream = 1 - self.stream_of[last]
            # In steps, so that the page never has a long queue of results to work through.
            for _ in range(min(25, lines - have)):
                self.speech.send(stream, sentence(self.rng), final=True)
                self.sent += 1
                stream = 1 - stream
                time.sleep(0.004)
            wait_until(lambda: self.finals_seen() >= self.sent, timeout=900, interval=0.2,
                       what=f"the page to take {self.sent} final results (now {self.finals_seen()})")

    def start_interims(self, every):
        """Interim results on both streams, each growing like an utterance being heard, each
        stream every `every` seconds, the two half a period apart."""
        stop = threading.Event()

        def run():
            words = [[], []]
            k = 0
            while not stop.wait(every / 2):
                stream = k % 2
                k += 1
                words[stream].append(self.rng.choice(WORDS))
                if len(words[stream]) > 10:
                    words[stream] = words[stream][-1:]
                try:
                    self.speech.send(stream, " ".join(words[stream]), final=False)
                    self.interim_count += 1
                except (OSError, IndexError):
                    return
        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        self.interims = (stop, thread)

    def stop_interims(self):
        stop, thread = self.interims
        stop.set()
        thread.join()
        self.interims = None

    def interim_cost_ms(self, web, program, every, seconds):
        """The web process's processor time per interim result: with interims streaming, less the
        same time with none. Less moved by the machine's load than the waits above. Beside it,
        the shares of a core that the web process and the program use while the meeting screen
        is still (listening, nothing said), and the pixels the window paints per interim result,
        the same way (None without TAVELO_X_DAMAGE)."""
        painting = painted(seconds)
        quiet, native = cpu_seconds(web), cpu_seconds(program)
        time.sleep(seconds)
        quiet, native = cpu_seconds(web) - quiet, cpu_seconds(program) - native
        quiet_pixels = painting()
        self.interim_count = 0
        painting = painted(seconds)
        busy = cpu_seconds(web)
        self.start_interims(every)
        time.sleep(seconds)
        self.stop_interims()
        busy = cpu_seconds(web) - busy
        busy_pixels = painting()
        results = max(1, self.interim_count)
        per_result_pixels = (None if quiet_pixels is None or busy_pixels is None
                             else (busy_pixels - quiet_pixels) / results)
        return ((busy - quiet) * 1000 / results, self.interim_count,
                quiet * 100 / seconds, native * 100 / seconds, per_result_pixels)

    def command_round_trips(self, seconds):
        return self.session.execute_async(
            "const [seconds] = arguments; const done = arguments[arguments.length - 1];"
            "(async () => { const t = window.__TAVELO__; const out = [];"
            "  const end = performance.now() + seconds * 1000;"
            "  while (performance.now() < end) { const a = performance.now();"
            "    await t.invoke('get_settings', {}); out.push(performance.now() - a); }"
            "  done(out); })().catch(e => done(String(e)));", seconds)

    def new_line_times(self, count):
        """Milliseconds from sending each of `count` final lines to the frame that shows it."""
        self.session.execute(
            "window.__shown = {};"
            "const body = document.querySelector('[data-testid=transcript-body]');"
            "window.__watch = new MutationObserver(() => {"
            "  const all = body.querySelectorAll('[data-transcript-line=final]');"
            "  const last = all[all.length - 1]; if (!last) return;"
            "  const m = /probe(\\d+)/.exec(last.textContent); if (!m || m[1] in window.__shown) return;"
            "  window.__shown[m[1]] = 0;"
            "  requestAnimationFrame(() => { window.__shown[m[1]] = performance.timeOrigin + performance.now(); });"
            "});"
            "window.__watch.observe(body, {childList: true, subtree: true, characterData: true});")
        sent = {}
        for i in range(count):
            time.sleep(0.25 + self.rng.random() * 0.1)
            text = f"{sentence(self.rng, 50)} probe{i}"
            sent[str(i)] = self.say(text)
            wait_until(lambda: self.session.execute("return window.__shown[arguments[0]] || 0;", str(i)),
                       timeout=60, interval=0.02, what=f"the new line probe{i}")
        shown = self.session.execute("window.__watch.disconnect(); return window.__shown;")
        return [shown[k] - sent[k] for k in sent]


def sign_in_and_start(session, backend, sandbox):
    page = Page(session)
    page.wait_for(caption="Ready", screen="login")
    page.click_button("Sign in with Google")
    wait_until(lambda: backend.states, what="the sign-in address")
    done = subprocess.run([tavelo_session.BINARY, backend.sign_in_link()], env=sandbox.env(),
                          capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        raise AssertionError(f"the second launch failed: {done.stderr}")
    page.wait_for(caption="Ready", screen="meeting")
    page.click_button("Start Session")
    wait_until(lambda: page.has_text("Pause"), timeout=45, what="listening to start")
    return page


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lines", type=int, nargs="+", default=[100, 2400])
    parser.add_argument("--probes", type=int, default=20, help="new lines timed at each length")
    parser.add_argument("--seconds", type=float, default=8.0, help="of command round trips at each length")
    parser.add_argument("--idle", type=float, default=5.0, help="before the memory is read")
    parser.add_argument("--interim-every", type=float, default=0.5,
                        help="seconds between two interim results of one stream")
    parser.add_argument("--cost-every", type=float, default=0.1,
                        help="seconds between two interim results of one stream while their cost is measured")
    parser.add_argument("--screenshots", help="a folder for screenshots of the drawer and the bar")
    args = parser.parse_args()
    require_session()

    print(f"machine load before: {' '.join(f'{x:.2f}' for x in os.getloadavg())} on {os.cpu_count()} processors",
          flush=True)
    rng = random.Random(20)
    sandbox = Sandbox()
    backend = JourneyBackend(chunk_delay=0.05)
    backend.start()
    speech = ScriptedSpeech(backend.speech_key)
    session = None
    try:
        session = Session(sandbox, env_extra={"TAVELO_BACKEND_URL": backend.url, "TAVELO_SPEECH_URL": speech.url})
        page = sign_in_and_start(session, backend, sandbox)
        speech.wait_for_streams(2)
        web = web_process(session.pid())
        meeting = Meeting(session, speech, rng)
        meeting.learn_speakers()
        first = None
        for n in args.lines:
            started = time.monotonic()
            meeting.fill_to(n - args.probes)
            fill_s = time.monotonic() - started
            meeting.start_interims(args.interim_every)
            shown = meeting.new_line_times(args.probes)
            trips = meeting.command_round_trips(args.seconds)
            meeting.stop_interims()
            if isinstance(trips, str):
                raise AssertionError(f"the command loop failed: {trips}")
            time.sleep(args.idle)
            lines = meeting.final_count()
            rows = meeting.rows_drawn()
            pss, rss, own = memory_mib(web)
            per_interim, interims, web_still, program_still, pixels = meeting.interim_cost_ms(
                web, session.pid(), args.cost_every, 10.0)
            print(f"at {lines} lines (filled in {fill_s:.0f} s, {rows} of them drawn): web process Pss {pss:.1f} MiB, "
                  f"Rss {rss:.1f} MiB, own (anonymous and shared) {own:.1f} MiB; "
                  f"new line shown after median {statistics.median(shown):.1f} ms, max {max(shown):.1f} ms "
                  f"({len(shown)} lines); get_settings while interims stream: {len(trips)} calls, median "
                  f"{statistics.median(trips):.2f} ms, max {max(trips):.2f} ms; web process processor time per interim "
                  f"result {per_interim:.1f} ms ({interims} results)"
                  + ("" if pixels is None else f", the window paints {pixels:.0f} pixels per interim result")
                  + "; with the meeting screen still, the web process "
                  f"uses {web_still:.1f} % of a core and the program {program_still:.1f} %", flush=True)
            figure(f"page, time for a new line to show at {n} lines (p100 of {len(shown)})", max(shown), "ms",
                   GOAL_NEW_LINE_MS)
            figure(f"page, command round trip while interims stream at {n} lines (p100 of {len(trips)})",
                   max(trips), "ms", GOAL_COMMAND_MS)
            if first is None:
                first = (n, pss, rss, own)
            else:
                figure(f"page, web process own memory growth from {first[0]} to {n} lines", own - first[3], "MiB",
                       GOAL_GROWTH_MIB)
                # Beside it, as read from outside: these move with the library pages that the
                # kernel drops and reads back, whatever the page does.
                figure(f"page, web process Pss growth from {first[0]} to {n} lines", pss - first[1], "MiB",
                       GOAL_GROWTH_MIB)
                figure(f"page, web process Rss growth from {first[0]} to {n} lines", rss - first[2], "MiB",
                       GOAL_GROWTH_MIB)
            if args.screenshots:
                os.makedirs(args.screenshots, exist_ok=True)
                os.environ["TAVELO_ARTIFACTS"] = args.screenshots
                meeting.start_interims(args.interim_every)
                time.sleep(1)
                page.screenshot(f"meeting-{n}-lines")
                meeting.stop_interims()
        if args.screenshots:
            page.click_button("Collapse")
            time.sleep(1)
            page.screenshot("collapsed")
            page.click_button("Expand")
            time.sleep(1)
            page.screenshot("expanded")
        try:
            session.invoke("stop_deepgram_streaming")
            session.invoke("sign_out")  # the keyring outlives the program
        except (OSError, DriverError):
            pass
    finally:
        if session is not None:
            session.close()
        speech.stop()
        backend.stop()
        sandbox.remove()
    print(f"machine load after: {' '.join(f'{x:.2f}' for x in os.getloadavg())}", flush=True)


if __name__ == "__main__":
    main()
