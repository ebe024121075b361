"""What the end-to-end tests read from and do on the page of the real program, through
WebKitWebDriver: texts, screens, clicks and screenshots, and the steps every meeting begins with
(signing in, starting a session)."""

import base64
import os
import subprocess

from tavelo_session import BINARY, DriverError, wait_until


class Page:
    """What the test reads from and does on the page, by its visible texts and labels."""

    def __init__(self, session):
        self.session = session

    def caption(self):
        return self.session.execute(
            "const c = document.querySelector('[data-testid=status-caption]'); return c ? c.textContent : null;")

    def screen(self):
        return self.session.execute(
            "return Array.from(document.querySelectorAll('[data-screen]')).map(e => e.dataset.screen);")

    def alert(self):
        return self.session.execute("const a = document.querySelector('[role=alert]'); return a ? a.textContent : null;")

    def has_text(self, text):
        return self.session.execute("return document.body.innerText.includes(arguments[0]);", text)

    def click(self, xpath):
        """A real WebDriver click (pointer events at the element's centre) on the first match."""
        element = self.element(xpath)
        reply = self.session._request("POST", f"/session/{self.session.id}/element/{element}/click", {})
        if isinstance(reply.get("value"), dict) and "error" in reply["value"]:
            raise DriverError(f"click on {xpath} failed: {reply}")

    def element(self, xpath, timeout=10.0):
        """The first match, once the page shows one (a screen that has just been chosen may still
        be rendering)."""
        def find():
            reply = self.session._request("POST", f"/session/{self.session.id}/element",
                                          {"using": "xpath", "value": xpath})
            value = reply.get("value", {})
            return next((v for k, v in value.items() if k.startswith("element-")), None) \
                if isinstance(value, dict) else None

        return wait_until(find, timeout=timeout, what=f"the element {xpath}")

    def texts(self, selector):
        return self.session.execute(
            "return Array.from(document.querySelectorAll(arguments[0])).map(e => e.textContent);", selector)

    def button_disabled(self, text):
        return self.session.execute(
            "const b = Array.from(document.querySelectorAll('button')).find(b => b.textContent.includes(arguments[0]));"
            "return b ? b.disabled : null;", text)

    def click_button(self, label):
        self.click(f"//button[@aria-label='{label}' or normalize-space(.)='{label}']")

    def screenshot(self, name):
        # What the page shows once it has drawn its latest state: images loaded, two frames on.
        self.session.execute_async(
            "const done = arguments[arguments.length - 1];"
            "Promise.all(Array.from(document.images).map(i => i.decode().catch(() => null)))"
            "  .then(() => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 300))));")
        # WebKit takes the picture after the page's next drawing; a page drawn without compositing
        # draws only when something changes, so a dot that no one can see changes each frame
        # until the picture is taken.
        self.session.execute(
            "const dot = document.createElement('div'); dot.id = '__tavelo_shot_tick';"
            "dot.style.cssText = 'position:fixed;right:0;bottom:0;width:1px;height:1px;"
            "pointer-events:none;opacity:0';"
            "document.body.appendChild(dot);"
            "const tick = () => { if (!dot.isConnected) return;"
            "  dot.style.opacity = dot.style.opacity === '0' ? '0.001' : '0'; requestAnimationFrame(tick); };"
            "requestAnimationFrame(tick);")
        try:
            reply = self.session._request("GET", f"/session/{self.session.id}/screenshot")
        finally:
            self.session.execute("document.getElementById('__tavelo_shot_tick')?.remove();")
        artifacts = os.environ.get("TAVELO_ARTIFACTS", os.path.join(os.getcwd(), "artifacts"))
        os.makedirs(artifacts, exist_ok=True)
        path = os.path.join(artifacts, f"{name}.png")
        with open(path, "wb") as f:
            f.write(base64.b64decode(reply["value"]))
        return path

    def wait_for(self, caption=None, screen=None, what=None, timeout=45):
        def holds():
            return ((caption is None or self.caption() == caption) and
                    (screen is None or self.screen() == [screen]))
        wait_until(holds, timeout=timeout, interval=0.2,
                   what=what or f"caption {caption!r} over the screen {screen!r} (now {self.caption()!r}, {self.screen()!r})")

    def sign_in(self, backend):
        """Signs in from the login screen as a user does: the sign-in button, then the backend's
        callback link handed to the running program by a second launch; ends on the meeting
        screen. Returns the link."""
        self.wait_for(caption="Ready", screen="login")
        self.click_button("Sign in with Google")
        wait_until(lambda: backend.states, what="the sign-in address")
        link = backend.sign_in_link()
        done = subprocess.run([BINARY, link], env=self.session.sandbox.env(), capture_output=True,
                              text=True, timeout=30)
        if done.returncode != 0:
            raise AssertionError(f"the second launch with the callback link ended with status "
                                 f"{done.returncode}: {done.stderr}")
        self.wait_for(caption="Ready", screen="meeting")
        return link

    def start_session(self, speech, streams=2):
        """Starts a session from the header and waits for it to listen: the Pause button, and at
        least `streams` open streams at the speech stand-in. Returns the stand-in's streams."""
        self.click_button("Start Session")
        wait_until(lambda: self.has_text("Pause"), timeout=45, what="listening to start")
        return speech.wait_for(lambda found: len([s for s in found if s["open"]]) >= streams, timeout=45)
