"""Start-up of the real program under the test session's X server: its console lines in order,
the window "main" as an overlay, the page mounted, a second launch, and the exit status when the
application cannot be built."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest
from urllib.parse import urlparse


from tavelo_session import (BINARY, Running, Sandbox, Session, main, main_window, program_pids, stop_programs,  # noqa: E402
                            wait_until, window_info, window_property)

EXPECTED_LINES = [
    # The captures: the microphone is ALSA's default input (the session's PulseAudio behind it).
    "[tavelo] Attempting to create mic capture...",
    "[mic_capture] Initializing audio capture...",
    "[mic_capture] Got default host: ALSA",
    "[mic_capture] Selected input device: default",
    "[tavelo] Mic capture created successfully: default",
    "[tavelo] Attempting to create system audio capture...",
    "[tavelo] SCK system audio capture created successfully: ScreenCaptureKit System Audio",
    "[tavelo] Invisible overlay configured for macOS (hidden from Dock, screen capture, Mission Control)",
    "[tavelo] Registered: Ctrl/Cmd+Enter (Screen Assist)",
    "[tavelo] Registered: Ctrl/Cmd+B (Toggle Visibility)",
    "[tavelo] Registered: Ctrl/Cmd+R (Clear Session)",
    "[tavelo] Registered: Ctrl/Cmd+Left (Move Left)",
    "[tavelo] Registered: Ctrl/Cmd+Right (Move Right)",
    "[tavelo] Registered: Ctrl/Cmd+Up (Move Up)",
    "[tavelo] Registered: Ctrl/Cmd+Down (Move Down)",
    "[tavelo] Registered: Ctrl/Cmd+S (Suggest Response)",
    "[tavelo] Registered: Ctrl/Cmd+T (Toggle Transcript)",
]


AUTOMATION_LINE = ("[tavelo] WARNING: --automation is on: any user of this computer can drive the web view "
                   "through WebDriver for as long as the program runs")


class StartupTest(unittest.TestCase):
    def setUp(self):
        self.sandbox = Sandbox()

    def tearDown(self):
        stop_programs(self.sandbox)
        self.sandbox.remove()

    def test_lines_in_order_and_the_overlay_window(self):
        run = Running(self.sandbox)
        try:
            window = main_window(run.process.pid)
            wait_until(lambda: len(run.out) >= len(EXPECTED_LINES), what="the start-up lines")
            time.sleep(0.3)
            # The program's own lines come first, in order; the page's commands print theirs
            # after them, as soon as it has mounted.
            self.assertEqual(run.out[:len(EXPECTED_LINES)], EXPECTED_LINES)
            self.assertEqual(run.err, [])

            info = window_info(window)
            self.assertEqual((info["width"], info["height"]), (900, 520))
            self.assertEqual(info["depth"], 32)  # an RGBA visual: transparent where the page draws nothing
            state = window_property(window, "_NET_WM_STATE")
            for atom in ("_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY", "_NET_WM_STATE_SKIP_TASKBAR",
                         "_NET_WM_STATE_SKIP_PAGER"):
                self.assertIn(atom, state or "")
            self.assertEqual(window_property(window, "_NET_WM_DESKTOP"), "4294967295")  # every workspace
            # Motif hints: the decorations field is in use (flag 2) and asks for none.
            flags, _functions, decorations = [int(x, 16) for x in window_property(window, "_MOTIF_WM_HINTS").split(",")[:3]]
            self.assertTrue(flags & 2)
            self.assertEqual(decorations, 0)
            self.assertEqual(window_property(window, "WM_NAME"), '"Tavelo"')
            self.assertIsNone(run.process.poll())
        finally:
            run.stop()

    def test_without_a_sound_server_the_microphone_slot_stays_empty_and_the_window_shows(self):
        # No server behind ALSA's pulse plugin: there is no default input; the system-audio
        # capture asks the server nothing until it starts, so it is still created.
        missing = os.path.join(self.sandbox.root, "no-pulse.sock")
        run = Running(self.sandbox, env_extra={"PULSE_SERVER": f"unix:{missing}"})
        try:
            main_window(run.process.pid)
            wait_until(lambda: EXPECTED_LINES[-1] in run.out, what="the setup step's lines")
            self.assertEqual(run.err, ["[tavelo] ERROR: Failed to create mic capture: "
                                       "Capture error: No input device available"])
            self.assertEqual(run.out[:5], [
                "[tavelo] Attempting to create mic capture...",
                "[mic_capture] Initializing audio capture...",
                "[mic_capture] Got default host: ALSA",
                "[tavelo] Attempting to create system audio capture...",
                "[tavelo] SCK system audio capture created successfully: ScreenCaptureKit System Audio",
            ])
            self.assertIsNone(run.process.poll())
        finally:
            run.stop()

    def test_second_launch_hands_over_its_arguments_and_exits_zero(self):
        first = Running(self.sandbox)
        try:
            main_window(first.process.pid)
            wait_until(lambda: len(first.out) >= len(EXPECTED_LINES), what="the first instance's setup")
            second = subprocess.run([BINARY, "--from-test"], env=self.sandbox.env(), capture_output=True,
                                    text=True, timeout=30)
            self.assertEqual(second.returncode, 0, second.stderr)
            self.assertNotIn("Registered", second.stdout)
            wait_until(lambda: any(line.startswith("[tavelo] Single instance callback, argv: ")
                                   and "--from-test" in line for line in first.out),
                       what="the running instance to hear of the second launch")
            # The running instance keeps its one window.
            self.assertIsNone(first.process.poll())
            self.assertEqual(window_info(main_window(first.process.pid))["map_state"], "IsViewable")
        finally:
            first.stop()

    def test_deep_link_among_the_start_arguments_reaches_the_listener(self):
        link = "tavelo://auth/callback?code=one-time-code&state=xyz"
        run = Running(self.sandbox, args=[link, "TAVELO://other/path#frag", "--not-a-link"])
        try:
            main_window(run.process.pid)
            received = wait_until(lambda: [l for l in run.out if l.startswith("[tavelo] Deep link received: ")],
                                  what="the deep-link line")
            # Only the links of the program's scheme (in any case), printed without query or fragment.
            self.assertEqual(received, ['[tavelo] Deep link received: ["tavelo://auth/callback", "tavelo://other/path"]'])
            wait_until(lambda: "[tavelo] Emitted deep link auth event: tavelo://auth/callback" in run.out,
                       what="the sign-in link to be sent to the page")
            # The listener is in place only after the setup step registered the shortcuts.
            self.assertLess(run.out.index(EXPECTED_LINES[-1]), run.out.index(received[0]))
            self.assertNotIn("one-time-code", "\n".join(run.out + run.err))
        finally:
            run.stop()

    def test_automation_says_what_it_opens_while_it_is_on(self):
        run = Running(self.sandbox, args=["--automation"])
        try:
            main_window(run.process.pid)
            wait_until(lambda: AUTOMATION_LINE in run.err, what="the automation line")
            time.sleep(0.3)
            self.assertEqual(run.err.count(AUTOMATION_LINE), 1)
            # A second launch hands over and opens nothing: it does not say so.
            second = subprocess.run([BINARY, "--automation"], env=self.sandbox.env(), capture_output=True,
                                    text=True, timeout=30)
            self.assertEqual(second.returncode, 0, second.stderr)
            self.assertNotIn(AUTOMATION_LINE, second.stderr)
        finally:
            run.stop()

    def test_a_plain_text_address_for_another_host_stops_the_start(self):
        for variable, value, sentence in [
            ("TAVELO_BACKEND_URL", "http://0.0.0.0:1",
             "TAVELO_BACKEND_URL is refused: a plain-text http:// address is accepted only on this computer "
             "(127.0.0.0/8, localhost or [::1]); use https:// for any other host."),
            ("TAVELO_SPEECH_URL", "ws://10.0.0.1:9001",
             "TAVELO_SPEECH_URL is refused: a plain-text ws:// address is accepted only on this computer "
             "(127.0.0.0/8, localhost or [::1]); use wss:// for any other host."),
            ("TAVELO_LLM_URL", "llm.example.invalid",
             "TAVELO_LLM_URL is refused: it must be a https:// address (http:// only on this computer: "
             "127.0.0.0/8, localhost or [::1])."),
        ]:
            with self.subTest(variable=variable):
                done = subprocess.run([BINARY], env=self.sandbox.env(**{variable: value}), capture_output=True,
                                      text=True, timeout=30)
                self.assertEqual(done.returncode, 101)
                self.assertEqual(done.stderr.splitlines(), [sentence])
                self.assertEqual(done.stdout, "")  # nothing was started
        self.assertEqual(program_pids(self.sandbox), [])

    def test_without_a_display_the_program_exits_with_101(self):
        env = self.sandbox.env()
        env.pop("DISPLAY", None)
        done = subprocess.run([BINARY], env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 101)
        self.assertEqual(done.stderr.strip().splitlines()[-1],
                         "error while running tavelo application: cannot open the display (DISPLAY is not set)")


def web_process_of(pid):
    """The pid of the program's web process, if it runs."""
    pending = [pid]
    while pending:
        p = pending.pop()
        try:
            with open(f"/proc/{p}/comm") as f:
                if f.read().startswith("WebKitWebProces"):
                    return p
            with open(f"/proc/{p}/task/{p}/children") as f:
                pending.extend(int(c) for c in f.read().split())
        except OSError:
            continue
    return None


class WebSandboxTest(unittest.TestCase):
    """The web process's sandbox binds what the environment names; a path there that the user
    cannot reach once ended every web process at birth and the program with it (status 133)."""

    NOBODY = 65534

    def test_a_sound_server_socket_the_user_cannot_reach_starts_the_program_without_the_sandbox(self):
        if os.geteuid() != 0:
            self.skipTest("running the program as another user needs root")
        if not shutil.which("bwrap"):
            self.skipTest("bubblewrap is not installed")
        sandbox = Sandbox()
        home = tempfile.mkdtemp(prefix="tavelo-nobody-")
        closed = tempfile.mkdtemp(prefix="tavelo-closed-")  # root's, mode 0700
        try:
            for sub in ("data", "config", "cache", "run"):
                os.makedirs(os.path.join(home, sub))
            for folder, _dirs, files in os.walk(home):
                for name in [folder] + [os.path.join(folder, f) for f in files]:
                    os.chown(name, self.NOBODY, self.NOBODY)
            os.chmod(os.path.join(home, "run"), 0o700)
            env = sandbox.env(
                HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_CACHE_HOME=os.path.join(home, "cache"),
                XDG_RUNTIME_DIR=os.path.join(home, "run"),
                TAVELO_INSTANCE_SOCKET=os.path.join(home, "run", "instance.sock"),
                PULSE_SERVER=f"unix:{closed}/native")
            env.pop("XAUTHORITY", None)
            process = subprocess.Popen(
                ["setpriv", f"--reuid={self.NOBODY}", f"--regid={self.NOBODY}", "--clear-groups", BINARY],
                env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=home)
            try:
                running = wait_until(lambda: process.poll() is not None or web_process_of(process.pid),
                                     timeout=60, what="the web process or the program's end")
                self.assertIsNone(process.poll(), "the program ended")
                self.assertTrue(running)
                main_window(process.pid)
            finally:
                if process.poll() is None:
                    process.terminate()
                out, err = process.communicate(timeout=30)
            self.assertNotIn("bwrap:", err)
            lines = [line for line in err.splitlines() if "sandbox" in line]
            self.assertEqual(len(lines), 1, err)
            self.assertTrue(lines[0].startswith("[tavelo] The page runs without WebKit's sandbox"), lines[0])
            self.assertIn(f"{closed}/native", lines[0])
            self.assertIn("Permission denied", lines[0])
        finally:
            shutil.rmtree(home, ignore_errors=True)
            shutil.rmtree(closed, ignore_errors=True)
            sandbox.remove()


class PageTest(unittest.TestCase):
    def test_page_mounts_into_root(self):
        sandbox = Sandbox()
        session = Session(sandbox)
        try:
            wait_until(lambda: session.execute("return document.readyState;") == "complete", what="the page")
            mounted = wait_until(lambda: session.execute(
                "const root = document.getElementById('root');"
                "return root && root.childElementCount > 0 ? root.childElementCount : 0;"), what="the page's root")
            self.assertGreater(mounted, 0)
            self.assertEqual(session.execute("return document.title;"), "Tavelo")
            self.assertEqual(session.execute("return location.href;"), "tavelo-app://localhost/index.html")
            # The page's stylesheet and script came from the embedded table.
            self.assertEqual(session.execute(
                "return Array.from(document.querySelectorAll('script[src],link[rel=stylesheet]'))"
                ".every(e => (e.src || e.href).startsWith('tavelo-app://localhost/assets/'));"), True)
            self.assertEqual(session.execute("return getComputedStyle(document.body).backgroundColor;"),
                             "rgba(0, 0, 0, 0)")
        finally:
            session.close()
            sandbox.remove()

    def test_a_program_started_without_endpoints_of_its_own_stays_on_this_machine(self):
        # Tests that need no service start the program without addresses; the session gives it a
        # closed port on the loopback, so nothing looks up or reaches the real services.
        sandbox = Sandbox()
        session = Session(sandbox)
        try:
            wait_until(lambda: session.execute("return document.readyState;") == "complete", what="the page")
            status, settings = session.invoke("get_settings")
            self.assertEqual(status, "ok", settings)
            self.assertEqual(urlparse(settings["backend_url"]).hostname, "127.0.0.1")
            for variable in ("TAVELO_BACKEND_URL", "TAVELO_LLM_URL", "TAVELO_SPEECH_URL"):
                self.assertEqual(urlparse(os.environ.get(variable, "")).hostname, "127.0.0.1", variable)
        finally:
            session.close()
            sandbox.remove()


def web_process_environment(pid):
    """The environment of the program's web process, once it runs."""
    def find():
        pending = [pid]
        while pending:
            p = pending.pop()
            try:
                with open(f"/proc/{p}/comm") as f:
                    if f.read().startswith("WebKitWebProces"):
                        with open(f"/proc/{p}/environ", "rb") as e:
                            return dict(v.decode().split("=", 1) for v in e.read().split(b"\0") if b"=" in v)
                with open(f"/proc/{p}/task/{p}/children") as f:
                    pending.extend(int(c) for c in f.read().split())
            except OSError:
                continue
        return None
    return wait_until(find, timeout=30, what="the web process")


def gpu_render_node_present():
    return os.path.isdir("/dev/dri") and any(n.startswith("renderD") for n in os.listdir("/dev/dri"))


class PaintingTest(unittest.TestCase):
    """Without a GPU the page is painted on the processor and drawn without compositing: Mesa's
    software rasteriser, standing in for the GPU, compiles each shader the first time WebKit draws
    with it, and the page stopped for half a second now and then in its first minute; compositing
    through it kept its buffers and shader cache in the web process."""

    PAINTING = ("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "WEBKIT_DISABLE_COMPOSITING_MODE")

    def painting_of(self, env_extra):
        sandbox = Sandbox()
        running = Running(sandbox, env_extra=env_extra)
        try:
            pid = wait_until(lambda: program_pids(sandbox), what="the program")[0]
            environment = web_process_environment(pid)
            return tuple(environment.get(name) for name in self.PAINTING)
        finally:
            running.stop()
            sandbox.remove()

    def test_without_a_gpu_the_web_process_paints_on_the_processor_unless_the_user_said_otherwise(self):
        if gpu_render_node_present():
            self.skipTest("this machine has a GPU render node")
        cases = [
            ({}, ("1", "1")),
            ({"WEBKIT_SKIA_ENABLE_CPU_RENDERING": "0"}, ("0", "1")),
            ({"WEBKIT_DISABLE_COMPOSITING_MODE": "0"}, ("1", "0")),
        ]
        for env_extra, painting in cases:
            with self.subTest(env_extra=env_extra):
                self.assertEqual(self.painting_of(env_extra), painting)


def screen_pixels(x, y, width, height):
    """The screen's pixels in the rectangle as rows of (r, g, b), read by x_pixels."""
    tool = os.environ.get("TAVELO_X_PIXELS", "")
    if not tool or not os.access(tool, os.X_OK):
        raise unittest.SkipTest("x_pixels is not built (TAVELO_X_PIXELS)")
    data = subprocess.run([tool, str(x), str(y), str(width), str(height)], capture_output=True, check=True,
                          timeout=30).stdout
    header = f"P6\n{width} {height}\n255\n".encode()
    assert data.startswith(header), data[:32]
    body = data[len(header):]
    return [[tuple(body[(row * width + col) * 3:(row * width + col) * 3 + 3]) for col in range(width)]
            for row in range(height)]


# A box like the meeting screen's frame, which lets the desktop show through a little, alone in
# the window (the page itself hidden): rows of 20 pixels, every other one full of text.
SEE_THROUGH_ROWS = """
document.getElementById('root').style.display = 'none';
const box = document.createElement('div');
box.id = 'see-through';
box.style.cssText = 'position:fixed;left:20px;top:40px;width:320px;height:200px;overflow:hidden;' +
  'background:rgba(18,18,22,0.92);color:#fff;font:16px/20px monospace';
for (let i = 0; i < 30; i += 1) {
  const row = document.createElement('div');
  row.style.height = '20px';
  row.textContent = i % 2 === 0 ? 'MWMWMWMWMWMWMWMWMWMWMWMW' : '';
  box.append(row);
}
document.body.append(box);
const r = box.getBoundingClientRect();
return [r.left, r.top];
"""


class SeeThroughPaintingTest(unittest.TestCase):
    """What the window shows where the page lets the desktop through, after the page changed
    there: the page as it is now, nothing of what was there before."""

    def test_rows_scrolled_away_leave_no_trace_behind_a_see_through_box(self):
        sandbox = Sandbox()
        session = Session(sandbox)
        try:
            wait_until(lambda: session.execute("return document.getElementById('root').childElementCount;"),
                       what="the page's root")
            left, top = session.execute(SEE_THROUGH_ROWS)
            time.sleep(1.5)  # drawn on screen with its rows of text
            session.execute("document.getElementById('see-through').scrollTop = 20;")
            time.sleep(1.5)
            window = window_info(main_window(session.pid()))
            pixels = screen_pixels(window["x"] + int(left), window["y"] + int(top), 300, 200)
            # The rows that are empty now were full of text before the scroll.
            for band in range(0, 10, 2):
                rows = pixels[band * 20 + 2:band * 20 + 18]
                values = sorted(p for row in rows for p in row)
                background = values[len(values) // 2]
                worst = max(max(abs(a - b) for a, b in zip(p, background)) for row in rows for p in row)
                with self.subTest(band=band):
                    self.assertLessEqual(worst, 3, f"an empty row of the box differs from its background "
                                                   f"{background} by up to {worst} levels")
            # The rows of text are there: the picture was read from the window.
            text = pixels[20 + 2:20 + 18]
            self.assertGreater(max(max(p) for row in text for p in row), 150)
        finally:
            session.close()
            sandbox.remove()


if __name__ == "__main__":
    main()
