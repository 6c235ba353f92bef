#!/usr/bin/python3
"""The window as a screen reader reads it over a real AT-SPI bus.

Run inside a D-Bus session of its own (dbus-run-session), which starts the accessibility bus
(at-spi-bus-launcher) on demand: starts a private Xvfb, asks the bus for the desktop as a screen reader
would, starts the window program given as the argument (AccessibleWindow.cpp) with Qt's accessibility on
(QT_LINUX_ACCESSIBILITY_ALWAYS_ON), waits for it on the bus and checks the window and its controls.
Needs python3-pyatspi and xvfb (scripts/install-deps test).
"""

import os
import subprocess
import sys
import time

# How long the window may take to appear on the bus.
APPEARS_WITHIN_S = 20


def fail(text):
    print("FAIL: " + text)
    sys.exit(1)


def start_xvfb():
    read_end, write_end = os.pipe()
    try:
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten",
                                 "tcp"], pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    except FileNotFoundError:
        fail("Xvfb is missing (scripts/install-deps test)")
    os.close(write_end)
    with os.fdopen(read_end) as display:
        number = display.readline().strip()
    if not number:
        fail("Xvfb did not start")
    return xvfb, ":" + number


def application_of(pyatspi, desktop, pid):
    for app in desktop:
        if app is not None and app.get_process_id() == pid:
            return app
    return None


def main():
    try:
        import pyatspi
    except ImportError:
        fail("python3-pyatspi is missing (scripts/install-deps test)")
    xvfb, display = start_xvfb()
    window = None
    try:
        desktop = pyatspi.Registry.getDesktop(0)  # a screen reader is running before the window opens
        env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                   TILEMINT_NO_AUTOSTART="1")
        window = subprocess.Popen([sys.argv[1]], stdout=subprocess.PIPE, env=env, text=True)
        if not window.stdout.readline().startswith("ready"):
            fail("the window did not come up")

        deadline = time.monotonic() + APPEARS_WITHIN_S
        app = None
        while app is None or app.childCount == 0:
            if time.monotonic() > deadline:
                fail("the window did not appear on the accessibility bus")
            time.sleep(0.05)
            app = application_of(pyatspi, desktop, window.pid)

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
    finally:
        if window is not None:
            window.terminate()
            window.wait()
        xvfb.terminate()
        xvfb.wait()


if __name__ == "__main__":
    main()
