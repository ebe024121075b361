"""The real program's nine global shortcuts where the session's portal binds them itself (its
GlobalShortcuts interface, here the portal's stand-in on the test session's bus): bound once with
their descriptions, and each press the desktop reports reaches the page as the same event, with the
same console line, as an X grab's press would. Where the portal lacks the interface, or its
binding fails, the X grabs carry the shortcuts, pressed with xdotool; where it binds only some
(KDE Plasma 5.27's backend binds only what came in CreateSession), the X grabs carry the rest."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.environ["TAVELO_PORTAL_DIR"])

from shortcuts_portal import ShortcutsPortal  # noqa: E402
from tavelo_session import Sandbox, Session, main, wait_until  # noqa: E402

GRAB_KEY = os.environ["TAVELO_GRAB_KEY"]

# (id at the portal, description, its preferred trigger, the xdotool keys, press line, event,
# payload as the page gets it)
NINE = [
    ("Enter", "Screen Assist", "CTRL+Return", "ctrl+Return",
     "[tavelo] Screen assist hotkey triggered", "screen-assist-triggered", None),
    ("KeyB", "Toggle Visibility", "CTRL+b", "ctrl+b",
     "[tavelo] Toggle visibility (B) hotkey triggered", "toggle-visibility", None),
    ("KeyR", "Clear Session", "CTRL+r", "ctrl+r",
     "[tavelo] Clear session hotkey triggered", "clear-session", None),
    ("ArrowLeft", "Move Left", "CTRL+Left", "ctrl+Left",
     "[tavelo] Move window left hotkey triggered", "move-window", "left"),
    ("ArrowRight", "Move Right", "CTRL+Right", "ctrl+Right",
     "[tavelo] Move window right hotkey triggered", "move-window", "right"),
    ("ArrowUp", "Move Up", "CTRL+Up", "ctrl+Up",
     "[tavelo] Move window up hotkey triggered", "move-window", "up"),
    ("ArrowDown", "Move Down", "CTRL+Down", "ctrl+Down",
     "[tavelo] Move window down hotkey triggered", "move-window", "down"),
    ("KeyS", "Suggest Response", "CTRL+s", "ctrl+s",
     "[tavelo] Suggest response hotkey triggered", "suggest-response-triggered", None),
    ("KeyT", "Toggle Transcript", "CTRL+t", "ctrl+t",
     "[tavelo] Toggle transcript sidebar hotkey triggered", "toggle-transcript", None),
]
EVENTS = sorted({row[5] for row in NINE})
LAST_REGISTRATION = "[tavelo] Registered: Ctrl/Cmd+T (Toggle Transcript)"
BOUND = "[tavelo] Global shortcuts bound through the desktop portal"
BOUND_NONE = "[tavelo] The desktop portal bound none of the global shortcuts; using X key grabs instead"


def x_grab_free(key):
    """Whether another X client can grab Control+key on the root window, that is whether the
    program holds no X grab of it."""
    holder = subprocess.Popen([GRAB_KEY, key], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)
    try:
        return holder.stdout.readline().strip() == "grabbed"
    finally:
        holder.stdin.close()
        holder.wait(10)
        holder.stdout.close()


class ShortcutProgram(unittest.TestCase):
    portal_options = {}

    def setUp(self):
        self.sandbox = Sandbox()
        self.portal = ShortcutsPortal(**self.portal_options)
        self.session = None
        try:
            self.session = Session(self.sandbox)
            wait_until(lambda: LAST_REGISTRATION in self.session.program_output(),
                       what="the last shortcut's registration")
            self.session.execute_async(
                "const done = arguments[arguments.length - 1]; window.__got = [];"
                "Promise.all(arguments[0].map(e => window.__TAVELO__.listen(e,"
                "  m => window.__got.push([m.event, m.payload])))).then(() => done(true));", EVENTS)
        except BaseException:
            self.tearDown()
            raise

    def tearDown(self):
        if self.session is not None:
            self.session.close()
        self.portal.close()
        self.sandbox.remove()

    def got(self):
        return [tuple(e) for e in self.session.execute("return window.__got;")]

    def wait_for_events(self, n, what):
        return wait_until(lambda: (lambda g: len(g) >= n and g)(self.got()), what=what)

    def assert_registered_all(self):
        output = self.session.program_output()
        for _, description, _, _, _, _, _ in NINE:
            self.assertEqual(output.count(f"({description})"), 1, output)
        self.assertNotIn("Failed to register", output)

    def press_each_with_xdotool(self):
        for n, row in enumerate(NINE, start=1):
            subprocess.run(["xdotool", "key", row[3]], check=True, timeout=10)
            self.wait_for_events(n, f"the event of {row[3]}")
        self.assertEqual(self.got(), [(row[5], row[6]) for row in NINE])

    def press_each_through_the_portal(self):
        for n, row in enumerate(NINE, start=1):
            self.portal.press(row[0])
            self.portal.release(row[0])
            self.wait_for_events(n, f"the event of {row[0]}")
        self.assertEqual(self.got(), [(row[5], row[6]) for row in NINE])


class PortalWithShortcutsTest(ShortcutProgram):
    portal_options = {"global_shortcuts": True}

    def test_the_nine_are_bound_once_with_their_descriptions(self):
        self.assertEqual(len(self.portal.calls("GlobalShortcuts.CreateSession")), 1)
        binds = self.portal.calls("BindShortcuts")
        self.assertEqual(len(binds), 1, binds)
        self.assertEqual(binds[0]["shortcuts"],
                         [{"id": row[0], "description": row[1], "preferred_trigger": row[2]}
                          for row in NINE])
        self.assert_registered_all()
        self.assertIn(BOUND, self.session.program_output())
        # Nothing of them is grabbed on the X server besides: another program may take one there.
        self.assertTrue(x_grab_free("s"))

    def test_each_activation_is_the_x_grabs_event_and_line_and_a_held_one_counts_once(self):
        self.press_each_through_the_portal()
        output = self.session.program_output()
        for row in NINE:
            self.assertEqual(output.count(row[4]), 1, row[4])

        # Held: the desktop reports it again while it is down. A later press shows that whatever
        # the held one sent has arrived.
        for _ in range(3):
            self.portal.press("KeyR")
        self.portal.release("KeyR")
        self.portal.release("KeyR")
        self.portal.press("KeyS")
        self.portal.release("KeyS")
        self.wait_for_events(len(NINE) + 2, "the events after the held press")
        self.assertEqual(self.got()[len(NINE):],
                         [("clear-session", None), ("suggest-response-triggered", None)])
        output = self.session.program_output()
        self.assertEqual(output.count("[tavelo] Clear session hotkey triggered"), 2)


    def test_presses_forged_by_another_program_on_the_bus_do_nothing(self):
        self.portal.forge_press("Enter")
        self.portal.forge_release("Enter")
        self.portal.forge_press("KeyR")
        # The portal's own press comes after them: once its event is there, theirs would be too.
        self.portal.press("KeyT")
        self.wait_for_events(1, "the event of the portal's press")
        self.assertEqual(self.got(), [("toggle-transcript", None)])
        output = self.session.program_output()
        self.assertNotIn("[tavelo] Screen assist hotkey triggered", output)
        self.assertNotIn("[tavelo] Clear session hotkey triggered", output)


class KdePortalTest(ShortcutProgram):
    # As KDE Plasma 5.27's backend: it registers what comes in CreateSession's options and binds
    # nothing else.
    portal_options = {"global_shortcuts": True, "kde": True}

    def test_the_nine_go_in_create_session_and_are_bound_through_the_portal(self):
        creates = self.portal.calls("GlobalShortcuts.CreateSession")
        self.assertEqual(len(creates), 1, creates)
        self.assertEqual(creates[0]["shortcuts_type"], "a(sa{sv})")
        self.assertEqual(creates[0]["shortcuts"],
                         [{"id": row[0], "description": row[1], "preferred_trigger": row[2]}
                          for row in NINE])
        self.assert_registered_all()
        self.assertIn(BOUND, self.session.program_output())
        self.assertTrue(x_grab_free("s"))
        self.press_each_through_the_portal()


class PortalBindingNoneTest(ShortcutProgram):
    # A portal that answers the binding without any of them (GNOME's session beside KDE's
    # backend, which then answers GlobalShortcuts and binds nothing).
    portal_options = {"global_shortcuts": True, "taken": [row[0] for row in NINE]}

    def test_the_x_grabs_stand_in_for_every_one(self):
        self.assertEqual(len(self.portal.calls("BindShortcuts")), 1)
        self.assert_registered_all()
        self.press_each_with_xdotool()
        self.assertFalse(x_grab_free("s"))
        output = self.session.program_output()
        self.assertNotIn(BOUND, output)
        self.assertIn(BOUND_NONE, output)


class PortalBindingSomeTest(ShortcutProgram):
    portal_options = {"global_shortcuts": True, "taken": ["KeyB", "KeyS"]}

    def test_the_x_grabs_stand_in_for_the_rest_alone(self):
        self.assert_registered_all()
        self.assertFalse(x_grab_free("b"))
        self.assertFalse(x_grab_free("s"))
        self.assertTrue(x_grab_free("r"))  # the portal's: no grab of it besides
        self.portal.press("KeyR")
        self.portal.release("KeyR")
        self.wait_for_events(1, "the portal's press of KeyR")
        for n, keys in enumerate(("ctrl+b", "ctrl+s"), start=2):
            subprocess.run(["xdotool", "key", keys], check=True, timeout=10)
            self.wait_for_events(n, f"the event of {keys}")
        self.assertEqual(self.got(), [("clear-session", None), ("toggle-visibility", None),
                                      ("suggest-response-triggered", None)])


class NeitherPortalNorGrabTest(ShortcutProgram):
    # The portal leaves Ctrl+S out and another X client holds its grab: only that one fails.
    portal_options = {"global_shortcuts": True, "taken": ["KeyS"]}

    def setUp(self):
        self.holder = subprocess.Popen([GRAB_KEY, "s"], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        if self.holder.stdout.readline().strip() != "grabbed":
            self.release_holder()
            raise AssertionError("the other client could not grab Control+s")
        try:
            super().setUp()
        except BaseException:
            self.release_holder()
            raise

    def release_holder(self):
        self.holder.stdin.close()
        self.holder.wait(10)
        self.holder.stdout.close()

    def tearDown(self):
        super().tearDown()
        self.release_holder()

    def test_the_failure_line_names_both_reasons_and_the_others_work(self):
        output = self.session.program_output()
        failures = [line for line in output.splitlines() if "Failed to register" in line]
        self.assertEqual(failures, [
            "Failed to register Ctrl+S: the desktop did not bind the combination, nor could it "
            "be grabbed: BadAccess (attempt to access private resource denied): the combination "
            "is grabbed by another client"])
        self.assertIn(LAST_REGISTRATION, output)
        self.portal.press("KeyT")
        self.wait_for_events(1, "the portal's press of KeyT")
        self.assertEqual(self.got(), [("toggle-transcript", None)])


class PortalWithoutShortcutsTest(ShortcutProgram):
    # A portal of ScreenCast alone, as Debian 12's xdg-desktop-portal 1.16 has no GlobalShortcuts.
    portal_options = {"global_shortcuts": False}

    def test_the_x_grabs_carry_the_shortcuts(self):
        self.assertEqual(self.portal.calls("GlobalShortcuts.CreateSession"), [])
        self.assertNotIn(BOUND, self.session.program_output())
        self.assert_registered_all()
        self.press_each_with_xdotool()
        self.assertFalse(x_grab_free("s"))


class PortalRefusingTheBindingTest(ShortcutProgram):
    portal_options = {"global_shortcuts": True, "answer": "refuse"}
    reason = "BindShortcuts failed"

    def test_the_x_grabs_take_over_with_a_line_saying_so(self):
        self.assertEqual(len(self.portal.calls("BindShortcuts")), 1)
        output = self.session.program_output()
        self.assertIn(f"[tavelo] Global shortcuts through the desktop portal failed: {self.reason}; "
                      "using X key grabs instead", output)
        self.assertNotIn(BOUND, output)
        self.assert_registered_all()
        self.press_each_with_xdotool()


class PortalDialogClosedTest(PortalRefusingTheBindingTest):
    # The user closed the desktop's dialog about the combinations.
    portal_options = {"global_shortcuts": True, "answer": "cancel"}
    reason = "BindShortcuts was cancelled"


if __name__ == "__main__":
    main()
