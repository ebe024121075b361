"""The page in the real program for a keyboard and a screen reader, driven through
WebKitWebDriver against the journey stand-ins on 127.0.0.1: axe-core, injected into the real web
view, on every screen (no serious or critical finding but those of the rules the page's own looks
bring, listed with their reasons in the page's tests), and a journey by the keyboard alone, after
each step of which the focus is on a control of the new screen, with its ring showing, never on
the body. A screenshot of each screen with a control focused from the keyboard is kept under the
build folder, and axe-core's findings per screen beside them."""

import json
import os
import subprocess
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
WEB = os.path.join(HERE, "..", "..", "..", "apps", "desktop", "web")
AXE_SOURCE = os.path.join(WEB, "node_modules", "axe-core", "axe.min.js")
ALLOWED_RULES = os.path.join(WEB, "src", "test", "axe-allowed.json")

from journey_backend import JourneyBackend  # noqa: E402
from page import Page  # noqa: E402
from speech_stand_in import SpeechStandIn  # noqa: E402
from tavelo_session import (BINARY, DriverError, Sandbox, Session, services_env, leave, main, main_window, null_sinks,  # noqa: E402
                            require_tools, wait_until, window_info)

ARTIFACTS = os.environ.get("TAVELO_ARTIFACTS", os.path.join(HERE, "artifacts"))
TAB, ENTER, ESCAPE, SHIFT, CONTROL = "\ue004", "\ue007", "\ue00c", "\ue008", "\ue009"
NOTES = "# Pricing call\n\nWe agreed on **the price**.\n\n- ten seats\n- a year\n\n" + \
    "\n".join(f"Point {i}: the customer asked about the plan again." for i in range(40))

# The element that has the focus, and whether its ring shows: the element or the field around it
# (a bare field draws the ring on its frame) has a solid outline of at least two pixels.
FOCUS = """
const a = document.activeElement;
if (!a || a === document.body || a === document.documentElement) return null;
let ring = null;
for (let e = a, i = 0; e && i < 2; e = e.parentElement, i++) {
  const s = getComputedStyle(e);
  if (s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) >= 2) { ring = s.outlineStyle + ' ' + s.outlineColor; break; }
}
const screen = a.closest('[data-screen]');
return {name: (a.getAttribute('aria-label') || a.textContent || a.getAttribute('placeholder') || a.tagName).trim().slice(0, 60),
        ring, screen: screen ? screen.dataset.screen : null, inHeader: a.closest('header') !== null,
        tag: a.tagName};
"""


def past_session(backend, session_id, title, summary, minutes_ago):
    started = time.time() - minutes_ago * 60
    stamp = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(started))
    with backend.lock:
        backend.sessions[session_id] = {
            "id": session_id, "startedAt": stamp, "endedAt": stamp, "deviceInfo": "Tavelo Desktop",
            "messageCount": 2, "title": title, "summary": summary, "keyPoints": [],
            "summarizedAt": stamp, "durationSecs": 125, "_started": started}


class AccessPage(Page):
    def press(self, *keys):
        """The keys pressed together and let go in turn, as a keyboard does."""
        actions = [{"type": "keyDown", "value": k} for k in keys] + \
                  [{"type": "keyUp", "value": k} for k in reversed(keys)]
        reply = self.session._request("POST", f"/session/{self.session.id}/actions",
                                      {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})
        if isinstance(reply.get("value"), dict) and "error" in reply["value"]:
            raise DriverError(f"pressing {keys!r} failed: {reply}")

    def accept_alert(self):
        """Accepts an open alert; whether there was one."""
        reply = self.session._request("POST", f"/session/{self.session.id}/alert/accept", {})
        return not (isinstance(reply.get("value"), dict) and "error" in reply["value"])

    def has_text(self, text):
        try:
            return super().has_text(text)
        except DriverError:  # an alert is open
            return False

    def focus(self):
        try:
            return self.session.execute(FOCUS)
        except DriverError as e:
            if "unexpected alert open" not in str(e):
                raise
            self.accept_alert()
            return self.session.execute(FOCUS)

    def tab_to(self, name, limit=20):
        """Tab until the control named `name` has the focus (it may have it already)."""
        for _ in range(limit):
            found = self.focus()
            if found is not None and found["name"] == name:
                return found
            self.press(TAB)
        raise AssertionError(f"Tab never reached {name!r} (last {self.focus()!r})")

    def axe(self, source):
        if not self.session.execute("return typeof window.axe === 'object';"):
            self.session.execute(source + "\nreturn true;")
        return self.session.execute_async(
            "const done = arguments[arguments.length - 1];"
            "axe.run(document, {resultTypes: ['violations']}).then("
            "  r => done(r.violations.map(v => ({id: v.id, impact: v.impact, nodes: v.nodes.map(n => n.target.join(' '))}))),"
            "  e => done([{id: 'axe-failed', impact: 'critical', nodes: [String(e)]}]));")


class AccessTest(unittest.TestCase):
    report = {}

    def setUp(self):
        require_tools("pactl")
        if not os.path.exists(AXE_SOURCE):
            self.fail(f"axe-core is not installed at {AXE_SOURCE}: run npm ci in apps/desktop/web")
        with open(AXE_SOURCE) as f:
            self.axe_source = f.read()
        with open(ALLOWED_RULES) as f:
            self.allowed = json.load(f)
        null_sinks()
        self.sandbox = Sandbox()
        self.backend = JourneyBackend(summary_delay=12.0)
        self.backend.start()
        self.speech = SpeechStandIn(self.backend.speech_key, words=["price"])
        self.session = None

    def tearDown(self):
        os.makedirs(ARTIFACTS, exist_ok=True)
        if self.session is not None:
            with open(os.path.join(ARTIFACTS, "access-program.log"), "w") as f:
                f.write(self.session.program_output())
            leave(self.session)
        self.speech.stop()
        self.backend.stop()
        self.sandbox.remove()
        os.makedirs(ARTIFACTS, exist_ok=True)
        with open(os.path.join(ARTIFACTS, "axe-report.json"), "w") as f:
            json.dump(AccessTest.report, f, indent=2)

    def check_axe(self, page, screen):
        found = page.axe(self.axe_source)
        AccessTest.report[screen] = {v["id"]: {"impact": v["impact"], "count": len(v["nodes"])} for v in found}
        print(f"axe on {screen}: " + (", ".join(f"{v['id']} ({v['impact']}, {len(v['nodes'])})" for v in found) or "nothing"))
        serious = [v for v in found if v["impact"] in ("serious", "critical") and v["id"] not in self.allowed]
        self.assertEqual(serious, [], f"axe-core on {screen}")

    def check_focus(self, page, step, screen, name=None, ring=True, contains=None, tag=None):
        """After `step` the focus is on the screen `screen` (not the body), named `name` when
        given, with its ring showing unless `ring` is False."""
        def landed():
            found = page.focus()
            return found if found is not None and found["screen"] == screen and \
                (name is None or found["name"] == name) and \
                (contains is None or contains in found["name"]) and \
                (tag is None or found["tag"] == tag) else None
        try:
            found = wait_until(landed, timeout=15, what=f"the focus on {screen} after {step}")
        except AssertionError:
            raise AssertionError(f"after {step} the focus is on {page.focus()!r}, not on the screen {screen!r}"
                                 + (f" at {name!r}" if name else ""))
        if ring:
            self.assertIsNotNone(found["ring"], f"after {step} the focus on {found['name']!r} shows no ring")
        return found

    def test_every_screen_by_the_keyboard(self):
        past_session(self.backend, "sess-old", "Pricing call", NOTES, 90)
        past_session(self.backend, "sess-older", "Weekly sync", "## Notes\n\nNothing new.", 300)
        self.session = Session(self.sandbox, env_extra=services_env(self.backend, self.speech))
        page = AccessPage(self.session)
        window = main_window(self.session.pid())

        def answers():
            # The page may still be loading when the window shows: its scripts fail until then.
            try:
                return self.session.execute("return document.readyState;") == "complete"
            except DriverError:
                return False
        wait_until(answers, timeout=60, interval=0.5, what="the page to load")
        page.wait_for(caption="Ready", screen="login")
        self.check_axe(page, "sign-in")

        # Sign-in from the keyboard; the paste form takes the focus into its field, which draws no
        # ring of its own.
        page.tab_to("Sign in with Google")
        page.screenshot("access-01-sign-in")
        page.press(ENTER)
        self.check_focus(page, "starting the sign-in", "login", name="Paste authorization code", ring=False)
        self.check_axe(page, "sign-in, waiting for the browser")
        page.screenshot("access-02-sign-in-waiting")

        # The callback link completes it: the history's first row has the focus.
        done = subprocess.run([BINARY, self.backend.sign_in_link()], env=self.sandbox.env(),
                              capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        page.wait_for(caption="Ready", screen="meeting")
        wait_until(lambda: page.texts("[data-testid=row-title]") == ["Pricing call", "Weekly sync"],
                   timeout=30, what="the two past sessions")
        self.check_focus(page, "signing in", "meeting", contains="Pricing call")
        self.check_axe(page, "history")
        page.screenshot("access-03-history")

        # A session's detail, its notes scrolled from the keyboard, and Back.
        page.press(ENTER)
        self.check_focus(page, "opening a session's detail", "session-detail", name="Back")
        page.screenshot("access-04-detail")
        page.press(TAB)
        notes = self.check_focus(page, "Tab into the notes", "session-detail", name=None)
        self.assertEqual(self.session.execute("return document.activeElement.getAttribute('aria-label');"),
                         "Session notes", notes)
        page.press("\ue015")  # arrow down
        page.press("\ue015")
        wait_until(lambda: self.session.execute("return document.activeElement.scrollTop;") > 0,
                   what="the notes scrolling from the keyboard")
        self.check_axe(page, "session detail")
        page.screenshot("access-05-detail-notes")
        page.press(SHIFT, TAB)
        self.check_focus(page, "Shift+Tab", "session-detail", name="Back")
        page.press(ENTER)
        self.check_focus(page, "Back", "meeting", contains="Pricing call")

        # Deleting the first session: the dialog's Delete, then the row that is left.
        page.tab_to("Delete")
        page.screenshot("access-06-row-actions")
        page.press(ENTER)
        wait_until(lambda: page.has_text("Are you sure you want to delete"), what="the delete dialog")
        self.check_axe(page, "delete dialog")
        dialog_delete = page.tab_to("Delete")
        self.assertIsNotNone(dialog_delete["ring"])
        page.screenshot("access-07-delete-dialog")
        page.press(ENTER)
        wait_until(lambda: page.texts("[data-testid=row-title]") == ["Weekly sync"], what="the row removed")
        self.check_focus(page, "confirming a delete", "meeting", contains="Weekly sync")

        # The settings, by their key, each tab checked, and closed by Escape.
        page.press(CONTROL, SHIFT, "s")
        self.check_focus(page, "opening the settings", "settings", name="Close settings")
        page.screenshot("access-08-settings")
        for tab in ("General", "Audio", "Keybinds", "Account"):
            page.tab_to(tab)
            page.press(ENTER)
            self.check_axe(page, f"settings, {tab}")
        page.screenshot("access-09-settings-account")
        page.press(ESCAPE)
        self.check_focus(page, "closing the settings", "meeting", contains="Weekly sync")

        # A session, started from the header (a key press that starts the streams is not answered
        # to the driver until they run): the question field has the focus, its ring on its frame.
        page.click_button("Start Session")
        # Listening starts with the session; where the test session has no microphone its start
        # fails with the page's blocking alert, which is not what this test is about.
        try:
            wait_until(lambda: page.has_text("Pause") or page.accept_alert(), timeout=90,
                       what="listening to start, or its failure")
        except AssertionError:
            pass  # still starting: an alert that comes later is accepted where it shows
        self.check_focus(page, "starting a session", "meeting", name="Question")
        page.tab_to("Answers")
        self.check_axe(page, "meeting")
        page.screenshot("access-10-meeting")

        # Ending it: the overlay holds the focus and the header beneath it is out of reach.
        page.press(CONTROL, SHIFT, "e")
        wait_until(lambda: page.has_text("Saving session and generating notes..."), what="the saving overlay")
        self.check_focus(page, "ending the session", "meeting", name="Saving session and generating notes...")
        self.assertTrue(self.session.execute("return document.querySelector('header').closest('[inert]') !== null;"))
        for _ in range(3):
            page.press(TAB)
            where = page.focus()
            self.assertFalse(where is not None and where["inHeader"], f"Tab reached the header under the overlay: {where}")
        page.press(SHIFT, TAB)
        where = page.focus()
        self.assertFalse(where is not None and where["inHeader"], f"Shift+Tab reached the header: {where}")
        self.check_axe(page, "saving overlay")
        page.screenshot("access-11-saving")
        wait_until(lambda: not page.has_text("Saving session and generating notes..."), timeout=45,
                   what="the notes written")
        # The ended session is the history's first row now.
        self.check_focus(page, "the end of the session", "meeting", tag="BUTTON")
        page.screenshot("access-12-history-after-end")

        # Collapse and expand from the keyboard: no tooltip outlives the control's meaning.
        page.press(SHIFT, TAB)
        for _ in range(10):
            if page.focus() and page.focus()["name"] == "Collapse":
                break
            page.press(SHIFT, TAB)
        self.assertEqual(page.focus()["name"], "Collapse")
        page.press(ENTER)
        wait_until(lambda: (window_info(window)["width"], window_info(window)["height"]) == (440, 44),
                   what="the 440 by 44 bar")
        found = page.focus()
        self.assertEqual(found["name"], "Expand")
        self.assertIsNotNone(found["ring"])
        self.check_axe(page, "collapsed bar")
        page.screenshot("access-13-collapsed")
        page.press(ENTER)
        wait_until(lambda: (window_info(window)["width"], window_info(window)["height"]) == (900, 520),
                   what="the window back")
        wait_until(lambda: self.session.execute("return document.querySelectorAll('[role=tooltip]').length;") == 0,
                   what="no tooltip left over the button")

        # Signing out from the settings, opened by the header's gear: the sign-in button has the
        # focus.
        page.tab_to("Settings")
        page.press(ENTER)
        self.check_focus(page, "opening the settings", "settings", name="Close settings")
        page.tab_to("Sign out")
        page.press(ENTER)
        self.check_focus(page, "signing out", "login", name="Sign in with Google")
        page.screenshot("access-14-signed-out")


if __name__ == "__main__":
    main()
