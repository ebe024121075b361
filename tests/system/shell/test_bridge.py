"""The page and the native side through the real program: commands, the grant, events, the
URL opener's link interception and the window commands, driven through WebKitWebDriver."""

import http.server
import json
import os
import shutil
import struct
import subprocess
import threading
import time
import unittest

from tavelo_session import (Sandbox, Session, main, main_window, wait_until, window_info, windows_of)

# What the policy on the embedded page allows, as the page is built.
ASSET_POLICY = ("default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
                "img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'; object-src 'none'; "
                "frame-src 'none'; child-src 'none'; worker-src 'self'; frame-ancestors 'none'; "
                "base-uri 'self'; form-action 'none'")


class OutsideSite:
    """A web site on 127.0.0.1 that records every request; its page would define a marker."""

    def __init__(self):
        self.requests = []
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                site.requests.append(self.path)
                body = b"<html><body><script>window.__OUTSIDE__ = 1;</script>outside</body></html>"
                if self.path.endswith(".js"):
                    body = b"window.__OUTSIDE__ = 1;"
                self.send_response(200)
                self.send_header("Content-Type", "text/javascript" if self.path.endswith(".js") else "text/html")
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class BridgeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sandbox = Sandbox()
        cls.session = Session(cls.sandbox)
        cls.window = main_window(cls.session.pid())

    @classmethod
    def tearDownClass(cls):
        cls.session.close()
        cls.sandbox.remove()

    def test_system_command_answers(self):
        status, settings = self.session.invoke("get_settings")
        self.assertEqual(status, "ok", settings)
        self.assertEqual(set(settings), {"mic_enabled", "system_audio_enabled", "mic_gain",
                                         "system_audio_gain", "backend_url", "dev_direct_openai"})
        self.assertIs(settings["mic_enabled"], True)

    def test_calls_in_a_row_and_at_once_each_get_their_own_answer(self):
        answers = self.session.execute_async(
            "const done = arguments[arguments.length - 1]; const t = window.__TAVELO__;"
            "(async () => { const out = [];"
            "  for (let i = 0; i < 200; ++i) out.push((await t.invoke('get_settings', {})).mic_enabled);"
            "  const names = ['plugin:app|name', 'no_such_command', 'plugin:app|version', 'plugin:window|hide'];"
            "  const all = await Promise.all(Array.from({length: 40}, (_, i) =>"
            "    t.invoke(names[i % 4], {}).then(v => ['ok', v], e => ['error', e])));"
            "  done([out.every(v => v === true) && out.length, all]); })();")
        self.assertEqual(answers[0], 200)
        expected = [["ok", "Tavelo"], ["error", "Command no_such_command not found"], ["ok", "1.0.2"],
                    ["error", "Command plugin:window|hide not allowed by ACL"]]
        self.assertEqual(answers[1], [expected[i % 4] for i in range(40)])

    def test_unknown_commands_are_not_found(self):
        for name in ("no_such_command", "Get_settings", "get_settings "):
            with self.subTest(name=name):
                self.assertEqual(self.session.invoke(name), ("error", f"Command {name} not found"))

    def test_facility_command_outside_the_grant_is_refused_and_changes_nothing(self):
        for name in ("plugin:window|hide", "plugin:window|set_always_on_top", "plugin:opener|open_path"):
            with self.subTest(name=name):
                self.assertEqual(self.session.invoke(name, {"value": False}),
                                 ("error", f"Command {name} not allowed by ACL"))
        time.sleep(0.3)
        self.assertEqual(window_info(self.window)["map_state"], "IsViewable")
        self.assertEqual(self.session.invoke("plugin:window|is_visible"), ("ok", True))
        self.assertEqual(self.session.invoke("plugin:window|is_always_on_top"), ("ok", True))

    def test_messages_without_the_shell_key_are_refused(self):
        # What a frame of another origin could post: the handler is there, the shell's key is not.
        for key in (None, "0" * 32):
            with self.subTest(key=key):
                message = {"cmd": "plugin:window|set_size", "args": json.dumps({"width": 300, "height": 200})}
                if key is not None:
                    message["key"] = key
                reply = self.session.execute_async(
                    "const done = arguments[arguments.length - 1];"
                    "Promise.resolve(window.webkit.messageHandlers.tavelo.postMessage(arguments[0]))"
                    "  .then(r => done(r), e => done('rejected: ' + e));", json.dumps(message))
                self.assertEqual(json.loads(reply),
                                 {"ok": False, "error": "the call did not come from the page's own interface"})
        time.sleep(0.3)
        self.assertEqual((window_info(self.window)["width"], window_info(self.window)["height"]), (900, 520))
        self.assertEqual(self.session.invoke("get_settings")[0], "ok")

    def test_granted_facility_command_sets_the_size(self):
        try:
            self.assertEqual(self.session.invoke("plugin:window|set_size", {"width": 640, "height": 360}),
                             ("ok", None))
            wait_until(lambda: (window_info(self.window)["width"], window_info(self.window)["height"]) == (640, 360),
                       what="the window to take 640 by 360")
            self.assertEqual(self.session.invoke("plugin:window|outer_size"), ("ok", {"width": 640, "height": 360}))
            status, text = self.session.invoke("plugin:window|set_size", {"width": "wide", "height": 360})
            self.assertEqual(status, "error")
            self.assertIn("invalid args `width`", text)
        finally:
            self.session.invoke("plugin:window|set_size", {"width": 900, "height": 520})
            wait_until(lambda: window_info(self.window)["width"] == 900, what="the size to be restored")

    def shape(self):
        out = subprocess.run([os.environ["TAVELO_X_SHAPE"], str(self.window)], capture_output=True,
                             text=True, check=True, timeout=10).stdout
        return [tuple(map(int, line.split())) for line in out.splitlines()]

    @staticmethod
    def covers(rects, x, y):
        return any(rx <= x < rx + w and ry <= y < ry + h for rx, ry, w, h in rects)

    def assert_rounded(self, width, height):
        rects = self.shape()
        for x, y in ((0, 0), (width - 1, 0), (0, height - 1), (width - 1, height - 1), (2, 2)):
            self.assertFalse(self.covers(rects, x, y), f"corner pixel {x},{y} of {width}x{height} is shown")
        for x, y in ((width // 2, 0), (0, height // 2), (width - 1, height // 2), (width // 2, height - 1),
                     (3, 3), (width // 2, height // 2)):
            self.assertTrue(self.covers(rects, x, y), f"pixel {x},{y} of {width}x{height} is cut")

    def test_the_corners_are_rounded_and_follow_the_size(self):
        info = window_info(self.window)
        self.assert_rounded(info["width"], info["height"])
        try:
            self.assertEqual(self.session.invoke("plugin:window|set_size", {"width": 440, "height": 44}), ("ok", None))
            wait_until(lambda: not self.covers(self.shape(), 439, 43), what="the shape to follow the new size")
            self.assert_rounded(440, 44)
        finally:
            self.session.invoke("plugin:window|set_size", {"width": 900, "height": 520})
            wait_until(lambda: self.covers(self.shape(), 800, 500), what="the shape to follow the size again")
        self.assert_rounded(900, 520)

    def test_the_first_click_on_an_inactive_window_only_activates_it(self):
        self.session.execute("window.__presses = 0;"
                             "document.addEventListener('mousedown', () => window.__presses++, true);")
        subprocess.run(["xdotool", "mousemove", "--window", str(self.window), "450", "300"], check=True, timeout=10)
        # Another client's window takes the focus, as another application in front would.
        other = subprocess.Popen([os.environ["TAVELO_X_FOCUS"]], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 text=True)
        try:
            self.assertEqual(other.stdout.readline(), "focused\n")
            wait_until(lambda: self.session.invoke("plugin:window|is_focused") == ("ok", False),
                       what="the window to lose the focus")
            subprocess.run(["xdotool", "click", "1"], check=True, timeout=10)
            wait_until(lambda: self.session.invoke("plugin:window|is_focused") == ("ok", True),
                       what="the first click to activate the window")
            time.sleep(0.3)
            self.assertEqual(self.session.execute("return window.__presses;"), 0)
            # Now active, the next click is the page's.
            subprocess.run(["xdotool", "click", "1"], check=True, timeout=10)
            wait_until(lambda: self.session.execute("return window.__presses;") == 1, what="the second click")
        finally:
            other.stdin.close()
            other.wait(timeout=10)

    def test_native_event_reaches_a_listener_until_it_stops(self):
        # A global shortcut press is an event of the native side: Control+T sends "toggle-transcript".
        self.session.execute_async(
            "const done = arguments[arguments.length - 1]; window.__got = [];"
            "window.__TAVELO__.listen('toggle-transcript', m => window.__got.push(m))"
            "  .then(stop => { window.__stop = stop; done(true); });")
        subprocess.run(["xdotool", "key", "ctrl+t"], check=True)
        got = wait_until(lambda: self.session.execute("return window.__got;"), what="the event")
        self.assertEqual(got, [{"event": "toggle-transcript", "payload": None}])
        self.session.execute("window.__stop(); window.__stop();")  # stopping twice is harmless
        time.sleep(0.3)
        subprocess.run(["xdotool", "key", "ctrl+t"], check=True)
        time.sleep(1.0)
        self.assertEqual(self.session.execute("return window.__got.length;"), 1)
        self.assertIn("[tavelo] Toggle transcript sidebar hotkey triggered", self.session.program_output())

    def test_event_sent_by_the_page_reaches_every_listener(self):
        got = self.session.execute_async(
            "const done = arguments[arguments.length - 1]; const t = window.__TAVELO__; const seen = [];"
            "Promise.all([t.listen('page-note', m => seen.push(['a', m])), t.listen('page-note', m => seen.push(['b', m]))])"
            "  .then(() => t.invoke('plugin:event|emit', {event: 'page-note', payload: {n: 1}}))"
            "  .then(() => setTimeout(() => done(seen), 300));")
        self.assertEqual(sorted(got, key=lambda x: x[0]),
                         [["a", {"event": "page-note", "payload": {"n": 1}}],
                          ["b", {"event": "page-note", "payload": {"n": 1}}]])
        status, text = self.session.invoke("plugin:event|listen", {"event": "bad name!", "handler": 1})
        self.assertEqual(status, "error")
        self.assertIn("invalid event name", text)

    def click(self, href, target, inner=True, prevent_on_link=False):
        return self.session.execute_async(
            "const [href, target, inner, prevent] = arguments; const done = arguments[arguments.length - 1];"
            "const a = document.createElement('a'); a.href = href; if (target) a.target = target;"
            "if (prevent) a.addEventListener('click', e => e.preventDefault());"
            "const b = document.createElement('b'); b.textContent = 'link'; a.append(b); document.body.append(a);"
            "const before = location.href; (inner ? b : a).click();"
            "setTimeout(() => { a.remove(); done([before, location.href]); }, 500);",
            href, target, inner, prevent_on_link)

    def test_web_links_with_a_new_window_target_go_to_the_opener(self):
        before, after = self.click("http://127.0.0.1:9/answer?q=1", "_blank", inner=True)
        self.assertEqual(before, after)
        wait_until(lambda: "http://127.0.0.1:9/answer?q=1" in self.sandbox.opened(), what="the browser to be asked")
        self.click("mailto:someone@example.invalid", "_blank", inner=False)
        wait_until(lambda: "mailto:someone@example.invalid" in self.sandbox.opened(), what="the mail program")

    def test_other_links_are_left_to_the_web_view(self):
        opened = len(self.sandbox.opened())
        # Prevented by the page itself, so the web view does not navigate away either.
        self.click("http://127.0.0.1:9/same-window", "", prevent_on_link=True)
        self.click("tavelo-app://localhost/#frag", "_blank", prevent_on_link=True)
        time.sleep(1.0)
        self.assertEqual(len(self.sandbox.opened()), opened)

    def test_opener_refuses_what_is_not_a_web_or_mail_address(self):
        for url in ("file:///etc/passwd", "tavelo://auth/callback", "javascript:alert(1)"):
            with self.subTest(url=url):
                status, text = self.session.invoke("plugin:opener|open_url", {"url": url})
                self.assertEqual(status, "error")
        self.assertEqual(self.session.invoke("plugin:opener|open_url", {"url": "https://127.0.0.1:9/x", "with": "xterm"})[0],
                         "error")

    def assert_still_the_page(self, before):
        self.assertEqual(self.session.execute("return location.href;"), before)
        self.assertEqual(self.session.execute("return typeof window.__OUTSIDE__;"), "undefined")
        self.assertEqual(self.session.invoke("plugin:app|name"), ("ok", "Tavelo"))

    def test_navigation_away_from_the_page_goes_to_the_browser_instead(self):
        site = OutsideSite()
        try:
            before = self.session.execute("return location.href;")
            for n, how in enumerate(("location.href = arguments[0];", "location.replace(arguments[0]);",
                                     "const a = document.createElement('a'); a.href = arguments[0];"
                                     "document.body.append(a); a.click(); a.remove();")):
                with self.subTest(how=how):
                    url = f"{site.url}/away-{n}"
                    self.session.execute(how, url)
                    wait_until(lambda: url in self.sandbox.opened(), what="the browser to be asked")
                    time.sleep(0.5)
                    self.assert_still_the_page(before)
            self.session.execute("location.href = 'tavelo-app://elsewhere/index.html';")
            time.sleep(0.5)
            self.assert_still_the_page(before)
            self.assertEqual(site.requests, [])
        finally:
            site.stop()

    def test_window_open_opens_nothing(self):
        site = OutsideSite()
        try:
            pid = self.session.pid()
            shown = lambda: sorted(w for w in windows_of(pid) if window_info(w).get("map_state") == "IsViewable")  # noqa: E731
            before = shown()
            got = self.session.execute_async(
                "const done = arguments[arguments.length - 1];"
                "const w = window.open(arguments[0], '_blank'); done(w === null);", f"{site.url}/popup")
            self.assertTrue(got)
            time.sleep(1.0)
            self.assertEqual(shown(), before)
            self.assertEqual(site.requests, [])
            self.assertEqual(self.session.invoke("plugin:window|list_windows"), ("ok", ["main"]))
        finally:
            site.stop()

    def test_a_link_dropped_on_the_window_goes_to_the_browser(self):
        if shutil.which("xdotool") is None:
            self.fail("xdotool is not installed")
        site = OutsideSite()
        url = f"{site.url}/dropped"
        source = subprocess.Popen([os.environ["TAVELO_X_DRAG_LINK"], url], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(source.stdout.readline(), "ready\n")
            before = self.session.execute("return location.href;")
            info = window_info(self.window)
            # Pressed on the link's window, moved in steps (a drag starts after a few pixels),
            # released over the page.
            subprocess.run(["xdotool", "mousemove", "60", "40", "mousedown", "1"], check=True, timeout=10)
            for step in range(1, 21):
                x = 60 + (info["x"] + 300 - 60) * step // 20
                y = 40 + (info["y"] + 300 - 40) * step // 20
                subprocess.run(["xdotool", "mousemove", str(x), str(y)], check=True, timeout=10)
                time.sleep(0.03)
            time.sleep(0.3)
            subprocess.run(["xdotool", "mouseup", "1"], check=True, timeout=10)
            self.assertEqual(source.stdout.readline(), "dropped\n")
            wait_until(lambda: url in self.sandbox.opened(), what="the browser to get the dropped link")
            time.sleep(0.5)
            self.assert_still_the_page(before)
            self.assertEqual(site.requests, [])
        finally:
            source.stdin.close()
            source.wait(timeout=10)
            site.stop()

    def test_every_asset_carries_the_page_policy_and_the_policy_holds(self):
        for path in ("/index.html", "/logo.png", "/no/such/page"):
            with self.subTest(path=path):
                policy = self.session.execute_async(
                    "const done = arguments[arguments.length - 1];"
                    "fetch(arguments[0]).then(r => done(r.headers.get('content-security-policy')),"
                    "  e => done(String(e)));", path)
                self.assertEqual(policy, ASSET_POLICY)
        site = OutsideSite()
        try:
            outcome = self.session.execute_async(
                "const [base] = arguments; const done = arguments[arguments.length - 1]; const out = {};"
                "const s = document.createElement('script'); s.src = base + '/remote.js';"
                "s.onload = () => { out.script = 'loaded'; }; s.onerror = () => { out.script = 'refused'; };"
                "document.head.append(s);"
                "const f = document.createElement('iframe'); f.src = 'tavelo-app://localhost/index.html';"
                "document.body.append(f);"
                "fetch(base + '/data').then(() => { out.fetch = 'answered'; }, () => { out.fetch = 'refused'; });"
                "setTimeout(() => { out.frame = f.contentDocument && f.contentDocument.getElementById('root') ? 'shown' : 'empty';"
                "  f.remove(); s.remove(); out.outside = typeof window.__OUTSIDE__; done(out); }, 1500);", site.url)
            self.assertEqual(outcome, {"script": "refused", "fetch": "refused", "frame": "empty",
                                       "outside": "undefined"})
            self.assertEqual(site.requests, [])
        finally:
            site.stop()

    def test_the_web_process_runs_in_its_sandbox_where_bubblewrap_works(self):
        probe = subprocess.run(["bwrap", "--ro-bind", "/", "/", "--dev", "/dev", "--unshare-all", "true"],
                               capture_output=True) if shutil.which("bwrap") else None
        if probe is None or probe.returncode != 0:
            self.skipTest("bubblewrap cannot make a sandbox on this machine")
        program = self.session.pid()

        def descendants(pid):
            out = []
            for entry in os.listdir("/proc"):
                if not entry.isdigit():
                    continue
                try:
                    with open(f"/proc/{entry}/stat") as f:
                        ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                except (OSError, ValueError, IndexError):
                    continue
                if ppid == pid:
                    out.append(int(entry))
                    out.extend(descendants(int(entry)))
            return out

        def name(pid):
            try:
                with open(f"/proc/{pid}/comm") as f:
                    return f.read().strip()
            except OSError:
                return ""
        web = [p for p in descendants(program) if name(p).startswith("WebKitWebProces")]
        self.assertTrue(web, "no web process under the program")
        own = os.readlink(f"/proc/{program}/ns/mnt")
        for pid in web:
            self.assertNotEqual(os.readlink(f"/proc/{pid}/ns/mnt"), own, "the web process shares the program's mounts")

    def test_page_never_navigates_to_local_files(self):
        before = self.session.execute("return location.href;")
        self.session.execute("location.href = 'file:///etc/hostname';")
        time.sleep(1.0)
        self.assertEqual(self.session.execute("return location.href;"), before)
        self.assertEqual(self.session.invoke("plugin:app|name"), ("ok", "Tavelo"))

    def fetch(self, path):
        return self.session.execute_async(
            "const done = arguments[arguments.length - 1];"
            "fetch(arguments[0]).then(async r => done([r.status, r.headers.get('content-type'),"
            "  Array.from(new Uint8Array(await r.arrayBuffer()))]), e => done(['failed', String(e)]));",
            path)

    def test_assets_are_served_from_the_embedded_table(self):
        status, ctype, entry = self.fetch("/index.html")
        self.assertEqual((status, ctype), (200, "text/html"))
        html = bytes(entry).decode()
        self.assertIn('<div id="root"></div>', html)
        for path in ("/", "/no/such/page", "/assets/missing.js"):
            with self.subTest(path=path):
                self.assertEqual(self.fetch(path), [200, "text/html", entry])
        import re
        script = re.search(r'src="(/assets/[^"]+\.js)"', html).group(1)
        style = re.search(r'href="(/assets/[^"]+\.css)"', html).group(1)
        self.assertEqual(self.fetch(script)[:2], [200, "text/javascript"])
        self.assertEqual(self.fetch(style)[:2], [200, "text/css"])

        status, ctype, logo = self.fetch("/logo.png")
        self.assertEqual((status, ctype), (200, "image/png"))
        logo = bytes(logo)
        self.assertEqual(logo[:8], b"\x89PNG\r\n\x1a\n")
        width, height, depth, colour = struct.unpack(">IIBB", logo[16:26])
        self.assertEqual((width, height, depth, colour), (550, 550, 8, 6))  # 8-bit RGBA

    def test_toggle_window_visibility_hides_and_shows_the_real_window(self):
        self.assertEqual(self.session.invoke("toggle_window_visibility"), ("ok", None))
        wait_until(lambda: window_info(self.window)["map_state"] == "IsUnMapped", what="the window to be hidden")
        self.assertEqual(self.session.invoke("toggle_window_visibility"), ("ok", None))
        wait_until(lambda: window_info(self.window)["map_state"] == "IsViewable", what="the window to be shown")
        output = self.session.program_output()
        self.assertLess(output.index("[tavelo] Window hidden"), output.index("[tavelo] Window shown"))

    def test_move_window_position_moves_the_real_window(self):
        start = window_info(self.window)
        self.assertEqual(self.session.invoke("plugin:window|set_position", {"x": 50, "y": 300}), ("ok", None))
        wait_until(lambda: (window_info(self.window)["x"], window_info(self.window)["y"]) == (50, 300),
                   what="the window at (50, 300)")
        # 50 from the left edge: one step left ends at the 20-pixel margin.
        self.assertEqual(self.session.invoke("move_window_position", {"position": "left"}), ("ok", None))
        wait_until(lambda: window_info(self.window)["x"] == 20, what="x = 20")
        # Two quick moves each read the position anew.
        self.assertEqual(self.session.invoke("move_window_position", {"position": "down"}), ("ok", None))
        self.assertEqual(self.session.invoke("move_window_position", {"position": "down"}), ("ok", None))
        # 1080 - 520 - 20 = 540 is the lowest top edge; 300 + 200 = 500 is above it.
        wait_until(lambda: window_info(self.window)["y"] == 500, what="y = 500")
        self.assertEqual(self.session.invoke("move_window_position", {"position": "down"}), ("ok", None))
        wait_until(lambda: window_info(self.window)["y"] == 540, what="y = 540 (the bottom margin)")
        self.assertEqual(self.session.invoke("move_window_position", {"position": "Left"}),
                         ("error", "Unknown position: Left"))
        time.sleep(0.3)
        self.assertEqual((window_info(self.window)["x"], window_info(self.window)["y"]), (20, 540))
        self.assertEqual(self.session.invoke("plugin:window|outer_position"), ("ok", {"x": 20, "y": 540}))
        self.session.invoke("plugin:window|set_position", {"x": start["x"], "y": start["y"]})


    def test_facility_queries_answer_for_this_desktop(self):
        ok = lambda v: ("ok", v)  # noqa: E731
        cases = [
            ("plugin:app|identifier", {}, ok("com.tavelo.app")),
            ("plugin:app|bundle_type", {}, ok(None)),
            ("plugin:window|list_windows", {}, ok(["main"])),
            ("plugin:window|title", {}, ok("Tavelo")),
            ("plugin:window|is_decorated", {}, ok(False)),
            ("plugin:window|is_resizable", {}, ok(True)),
            ("plugin:window|scale_factor", {}, ok(1)),
            ("plugin:window|monitor_from_point", {"x": 5000, "y": 5000}, ok(None)),
            ("plugin:webview|list_webviews", {}, ok([{"label": "main", "windowLabel": "main"}])),
            ("plugin:deep-link|get_current", {}, ok(None)),
            ("plugin:path|join", {"paths": ["/a", "b", "../c"]}, ok("/a/c")),
            ("plugin:path|basename", {"path": "/x/notes.txt", "ext": ".txt"}, ok("notes")),
            ("plugin:path|resolve_directory", {"directory": "appData"},
             ok(self.sandbox.root + "/data/com.tavelo.app")),
        ]
        for name, args, expected in cases:
            with self.subTest(name=name):
                self.assertEqual(self.session.invoke(name, args), expected)
        status, monitors = self.session.invoke("plugin:window|available_monitors")
        self.assertEqual(status, "ok")
        self.assertEqual([(m["position"], m["size"]) for m in monitors],
                         [({"x": 0, "y": 0}, {"width": 1920, "height": 1080})])
        self.assertEqual(self.session.invoke("plugin:window|primary_monitor")[1]["size"], {"width": 1920, "height": 1080})

    def test_facilities_without_meaning_here_say_so(self):
        for name, args in (("plugin:tray|new", {}), ("plugin:webview|toggle_inspector", {}),
                           ("plugin:app|register_listener", {"event": "back-button", "handler": 1}),
                           ("plugin:menu|set_as_app_menu", {"rid": 1}),
                           ("plugin:path|resolve_directory", {"directory": "resource"})):
            with self.subTest(name=name):
                status, text = self.session.invoke(name, args)
                self.assertEqual(status, "error")
                self.assertTrue(len(text) > 20, text)

    def test_images_and_resources(self):
        status, rid = self.session.invoke("plugin:image|new", {"rgba": [1, 2, 3, 4, 5, 6, 7, 8], "width": 2, "height": 1})
        self.assertEqual(status, "ok")
        self.assertEqual(self.session.invoke("plugin:image|size", {"rid": rid}), ("ok", {"width": 2, "height": 1}))
        self.assertEqual(self.session.invoke("plugin:image|rgba", {"rid": rid}), ("ok", [1, 2, 3, 4, 5, 6, 7, 8]))
        self.assertEqual(self.session.invoke("plugin:image|new", {"rgba": [1, 2, 3], "width": 2, "height": 1})[0], "error")
        self.assertEqual(self.session.invoke("plugin:resources|close", {"rid": rid}), ("ok", None))
        self.assertEqual(self.session.invoke("plugin:image|size", {"rid": rid}), ("error", f"there is no image {rid}"))
        self.assertEqual(self.session.invoke("plugin:resources|close", {"rid": rid}), ("error", f"there is no resource {rid}"))
        logo = self.session.execute_async(
            "const done = arguments[arguments.length - 1];"
            "fetch('/logo.png').then(r => r.arrayBuffer()).then(b => window.__TAVELO__.invoke('plugin:image|from_bytes',"
            "  {bytes: Array.from(new Uint8Array(b))})).then(rid => window.__TAVELO__.invoke('plugin:image|size', {rid}))"
            "  .then(done, e => done(String(e)));")
        self.assertEqual(logo, {"width": 550, "height": 550})
        self.assertEqual(self.session.invoke("plugin:image|from_bytes", {"bytes": [1, 2, 3]})[0], "error")

    def test_menus_are_built_read_and_popped_up(self):
        status, (item, item_id) = self.session.invoke("plugin:menu|new", {"kind": "MenuItem", "options": {"id": "copy-it", "text": "Copy it"}})
        self.assertEqual(status, "ok")
        self.assertEqual(item_id, "copy-it")
        status, (check, _) = self.session.invoke("plugin:menu|new", {"kind": "Check", "options": {"text": "Pin", "checked": True}})
        status, (menu, _) = self.session.invoke("plugin:menu|new", {"kind": "Menu", "options": {"items": [item]}})
        self.assertEqual(status, "ok")
        self.assertEqual(self.session.invoke("plugin:menu|append", {"rid": menu, "items": [check]}), ("ok", None))
        status, items = self.session.invoke("plugin:menu|items", {"rid": menu})
        self.assertEqual([i["rid"] for i in items], [item, check])
        self.assertEqual(self.session.invoke("plugin:menu|get", {"rid": menu, "id": "copy-it"})[1]["rid"], item)
        self.assertEqual(self.session.invoke("plugin:menu|set_text", {"rid": item, "text": "Copy"}), ("ok", None))
        self.assertEqual(self.session.invoke("plugin:menu|text", {"rid": item}), ("ok", "Copy"))
        self.assertEqual(self.session.invoke("plugin:menu|is_checked", {"rid": check}), ("ok", True))
        self.assertEqual(self.session.invoke("plugin:menu|is_checked", {"rid": item})[0], "error")
        self.assertEqual(self.session.invoke("plugin:menu|append", {"rid": item, "items": [check]})[0], "error")
        self.assertEqual(self.session.invoke("plugin:menu|popup", {"rid": menu, "at": {"x": 10, "y": 10}}), ("ok", None))
        subprocess.run(["xdotool", "key", "Escape"], check=True)
        status, removed = self.session.invoke("plugin:menu|remove_at", {"rid": menu, "position": 0})
        self.assertEqual(removed["rid"], item)
        self.assertEqual(self.session.invoke("plugin:menu|remove_at", {"rid": menu, "position": 5}), ("ok", None))

    def test_submenus_cannot_hold_each_other(self):
        status, (a, _) = self.session.invoke("plugin:menu|new", {"kind": "Submenu", "options": {"text": "A"}})
        self.assertEqual(status, "ok")
        status, (b, _) = self.session.invoke("plugin:menu|new", {"kind": "Submenu", "options": {"text": "B"}})
        self.assertEqual(status, "ok")
        self.assertEqual(self.session.invoke("plugin:menu|append", {"rid": a, "items": [b]}), ("ok", None))
        # B inside A: A inside B, directly or through another level, would never end.
        self.assertEqual(self.session.invoke("plugin:menu|append", {"rid": b, "items": [a]}),
                         ("error", "a submenu cannot hold itself"))
        status, (c, _) = self.session.invoke("plugin:menu|new", {"kind": "Submenu", "options": {"text": "C"}})
        self.assertEqual(self.session.invoke("plugin:menu|append", {"rid": b, "items": [c]}), ("ok", None))
        self.assertEqual(self.session.invoke("plugin:menu|append", {"rid": c, "items": [a]}),
                         ("error", "a submenu cannot hold itself"))
        self.assertEqual(self.session.invoke("plugin:menu|get", {"rid": a, "id": "nothing"})[0], "ok")

    def test_page_registered_global_shortcut(self):
        registered = self.session.execute_async(
            "const done = arguments[arguments.length - 1]; window.__keys = [];"
            "window.__TAVELO__.globalShortcut.register('Control+K', e => window.__keys.push(e))"
            "  .then(() => done('ok'), e => done(String(e)));")
        self.assertEqual(registered, "ok")
        self.assertEqual(self.session.invoke("plugin:global-shortcut|is_registered", {"shortcut": "Control+K"}), ("ok", True))
        subprocess.run(["xdotool", "key", "ctrl+k"], check=True)
        keys = wait_until(lambda: len(self.session.execute("return window.__keys;")) >= 2 and
                          self.session.execute("return window.__keys;"), what="the shortcut's press and release")
        self.assertEqual(keys, [{"shortcut": "Control+K", "state": "Pressed"}, {"shortcut": "Control+K", "state": "Released"}])
        self.assertEqual(self.session.invoke("plugin:global-shortcut|unregister", {"shortcuts": ["Control+K"]}), ("ok", None))
        self.assertEqual(self.session.invoke("plugin:global-shortcut|is_registered", {"shortcut": "Control+K"}), ("ok", False))
        subprocess.run(["xdotool", "key", "ctrl+k"], check=True)
        time.sleep(0.5)
        self.assertEqual(len(self.session.execute("return window.__keys;")), 2)
        for shortcut in ("Control+B", "Alt+K", "K"):  # the program's own, another modifier, none
            with self.subTest(shortcut=shortcut):
                status, _ = self.session.invoke("plugin:global-shortcut|register", {"shortcuts": [shortcut], "handler": 1})
                self.assertEqual(status, "error")


class StorageTest(unittest.TestCase):
    def test_local_storage_survives_a_restart(self):
        sandbox = Sandbox()
        try:
            first = Session(sandbox)
            try:
                first.execute("localStorage.setItem('tavelo_expanded_width', '640');")
            finally:
                first.close()
            second = Session(sandbox)
            try:
                self.assertEqual(second.execute("return localStorage.getItem('tavelo_expanded_width');"), "640")
            finally:
                second.close()
        finally:
            sandbox.remove()


if __name__ == "__main__":
    main()
