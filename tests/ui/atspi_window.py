#!/usr/bin/python3
"""The window as a screen reader reads it over a real AT-SPI bus.

Run inside a D-Bus session of its own (dbus-run-session), which starts the accessibility bus
(at-spi-bus-launcher) on demand: starts a private Xvfb, asks the bus for the desktop as a screen reader
would, starts the window program given as the argument (AccessibleWindow.cpp) with Qt's accessibility on
(QT_LINUX_ACCESSIBILITY_ALWAYS_ON), waits for it on the bus and checks the window and its controls.
Needs python3-pyatspi and xvfb (scripts/install-deps test).
"""

import contextlib
import os
import sys

sys.dont_write_bytecode = True
from window_harness import application_on_bus, fail, import_pyatspi, run, window, xvfb  # noqa: E402


def main():
    pyatspi = import_pyatspi()
    with contextlib.ExitStack() as stack:
        display = stack.enter_context(xvfb())
        desktop = pyatspi.Registry.getDesktop(0)  # a screen reader is running before the window opens
        env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
        process, _ = stack.enter_context(window(sys.argv[1], env))
        app = application_on_bus(pyatspi, desktop, process.pid)

        tops = [app.getChildAtIndex(i) for i in range(app.childCount)]
        if len(tops) != 1:
            fail("expected one top-level, got %d" % len(tops))
        top = tops[0]
        if top.getRole() != pyatspi.ROLE_FRAME or top.name != "Tilemint":
            fail("the top level is %s %r, not frame 'Tilemint'" % (top.getRoleName(), top.name))

        # Roles by their constants: their names change between releases ("push button" became "button").
        children = [top.getChildAtIndex(i) for i in range(top.childCount)]
        controls = {(child.getRole(), child.name) for child in children}
        for role, name in [(pyatspi.ROLE_PUSH_BUTTON, "Generate"), (pyatspi.ROLE_IMAGE, "QR code: Sample Data"),
                           (pyatspi.ROLE_TEXT, "Data"), (pyatspi.ROLE_TEXT, "Width"), (pyatspi.ROLE_TEXT, "Height"),
                           (pyatspi.ROLE_COMBO_BOX, "Error correction level")]:
            if (role, name) not in controls:
                fail("no %s %r in the window; it holds %s" % (
                    role, name, sorted((child.getRoleName(), child.name) for child in children)))
        print("PASS: the window is a frame named 'Tilemint', with its controls")


if __name__ == "__main__":
    run(main)
