"""No desktop portal, portal backend or desktop shortcut daemon installed on this machine (GNOME's,
GTK's, KDE's, whichever are there) starts on demand on a test session's bus: neither on the bus of
scripts/with-test-session nor on the bus of a desktop that desktops.py starts. Each name that a
system service folder offers is asked for on the bus; the bus runs the masking service in its
place, which ends at once with its own status (97) and takes no name."""

import glob
import os
import unittest

from gi.repository import Gio, GLib

from desktops import Desktop

MASKED_PREFIXES = ("org.freedesktop.portal.", "org.freedesktop.impl.portal.")
MASKED_NAMES = ("org.kde.kglobalaccel", "org.freedesktop.portal.Desktop")
# StartServiceByName's answer for a name that has an owner already (1 is a service it started).
ALREADY_RUNNING = 2


def installed_names():
    """The masked kinds of names that the system's service folders offer, found here on their
    own, plus the portal's own name, which is masked also where no package offers it."""
    dirs = os.environ.get("XDG_DATA_DIRS", "/usr/local/share:/usr/share").split(":")
    names = set(MASKED_NAMES[1:])
    for folder in {*dirs, "/usr/local/share", "/usr/share"}:
        for path in glob.glob(os.path.join(folder, "dbus-1", "services", "*.service")):
            with open(path, errors="replace") as f:
                for line in f:
                    if line.startswith("Name="):
                        name = line[5:].strip()
                        if name.startswith(MASKED_PREFIXES) or name in MASKED_NAMES:
                            names.add(name)
                        break
    return sorted(names)


class PortalMasksTest(unittest.TestCase):
    def assert_none_starts(self, address, kept=()):
        bus = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
            Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        try:
            for name in installed_names():
                if name in kept:
                    continue
                with self.subTest(name=name):
                    try:
                        (reply,) = bus.call_sync(
                            "org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus", "StartServiceByName",
                            GLib.Variant("(su)", (name, 0)), None, Gio.DBusCallFlags.NONE,
                            20000, None).unpack()
                    except GLib.Error as e:
                        # The masking service ran, not the desktop's, and took no name.
                        self.assertIn("exited with status 97", e.message)
                        continue
                    # Only a name that a test's own stand-in holds already (another test on the
                    # same bus) may answer: the bus started nothing for it.
                    self.assertEqual(reply, ALREADY_RUNNING, f"the bus started {name}")
        finally:
            bus.close_sync(None)

    def test_the_test_sessions_bus_starts_none(self):
        address = os.environ.get("DBUS_SESSION_BUS_ADDRESS")
        if not os.environ.get("TAVELO_TEST_SESSION") or not address:
            self.skipTest("runs inside scripts/with-test-session")
        self.assert_none_starts(address)

    def test_a_desktops_bus_starts_none_but_what_it_keeps(self):
        desktop = Desktop("tavelo-masks-")
        try:
            kept = ("org.freedesktop.impl.portal.PermissionStore",)
            desktop.start_bus_and_pipewire(desktop.base_env(), startable=kept)
            self.assert_none_starts(desktop.bus, kept)
            masks = os.path.join(desktop.root, "bus-data", "dbus-1", "services")
            self.assertFalse(os.path.exists(os.path.join(masks, kept[0] + ".service")))
        finally:
            desktop.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
