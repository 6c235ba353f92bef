#!/usr/bin/python3
"""The window native on Wayland: under a headless sway of its own, with QT_QPA_PLATFORM=wayland.

Starts sway (headless backend, pixman renderer, no input devices, no Xwayland) in a private
XDG_RUNTIME_DIR, starts the window program given as the argument (AccessibleWindow.cpp) as a Wayland
client, and checks in sway's tree that it is an xdg_shell toplevel (not Xwayland) with app_id tilemint and
the window's fixed client size, and that a screenshot of the output (grim) reads back (zbarimg) as the
sample. Needs sway, grim and zbar-tools (scripts/install-deps test). Exits 77 (skipped) only when sway
itself cannot start here, saying why.
"""

import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

START_WITHIN_S = 20
CLIENT_SIZE = (655, 337)
SAMPLE = "Sample Data"


def fail(text):
    print("FAIL: " + text)
    sys.exit(1)


def read_line_within(stream, seconds):
    ready, _, _ = select.select([stream], [], [], seconds)
    return stream.readline().strip() if ready else ""


def main():
    for tool in ("sway", "swaymsg", "grim", "zbarimg"):
        if shutil.which(tool) is None:
            fail(tool + " is missing (scripts/install-deps test)")
    runtime = tempfile.mkdtemp(prefix="tilemint-wayland-")
    os.chmod(runtime, 0o700)
    fifo = os.path.join(runtime, "ready")
    os.mkfifo(fifo)
    config = os.path.join(runtime, "config")
    with open(config, "w") as out:
        out.write("xwayland disable\noutput HEADLESS-1 resolution 1024x768 scale 1\n"
                  "exec sh -c 'echo $WAYLAND_DISPLAY $SWAYSOCK > %s'\n" % fifo)
    env = {key: value for key, value in os.environ.items() if key not in ("DISPLAY", "WAYLAND_DISPLAY", "SWAYSOCK")}
    env.update(XDG_RUNTIME_DIR=runtime, WLR_BACKENDS="headless", WLR_RENDERER="pixman", WLR_LIBINPUT_NO_DEVICES="1")
    # sway refuses to run as root; in a user namespace of its own root is unmapped and cannot come back.
    command = (["unshare", "--user"] if os.geteuid() == 0 else []) + ["sway", "-c", config]
    log = open(os.path.join(runtime, "sway.log"), "w+")
    sway = subprocess.Popen(command, env=env, stdout=log, stderr=subprocess.STDOUT)
    window = None
    try:
        ready = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        with os.fdopen(ready) as started:
            line = ""
            deadline = time.monotonic() + START_WITHIN_S
            while not line and sway.poll() is None and time.monotonic() < deadline:
                line = read_line_within(started, deadline - time.monotonic())
        if not line:
            log.seek(0)
            print("SKIP: sway did not start here:\n" + log.read()[-2000:])
            sys.exit(77)
        wayland_display, swaysock = line.split()
        env.update(WAYLAND_DISPLAY=wayland_display, SWAYSOCK=swaysock, QT_QPA_PLATFORM="wayland",
                   TILEMINT_NO_AUTOSTART="1")
        window = subprocess.Popen([sys.argv[1]], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True)
        if not read_line_within(window.stdout, START_WITHIN_S).startswith("ready"):
            window.kill()
            fail("the window did not come up on Wayland:\n" + window.stderr.read()[-2000:])

        tree = json.loads(subprocess.run(["swaymsg", "-s", swaysock, "-t", "get_tree"], env=env, check=True,
                                         capture_output=True, text=True).stdout)
        views = []
        stack = [tree]
        while stack:
            node = stack.pop()
            stack += node.get("nodes", []) + node.get("floating_nodes", [])
            if node.get("pid") == window.pid:
                views.append(node)
        if len(views) != 1:
            fail("sway shows %d windows of the program" % len(views))
        view = views[0]
        if view.get("shell") != "xdg_shell" or view.get("app_id") != "tilemint":
            fail("the window is shell %r app_id %r, not a native xdg_shell tilemint" % (view.get("shell"),
                                                                                       view.get("app_id")))
        # sway floats a toplevel whose minimum and maximum sizes are equal, and tiles any other.
        size = (view["window_rect"]["width"], view["window_rect"]["height"])
        if view.get("type") != "floating_con" or size != CLIENT_SIZE:
            fail("the window is a %s of %dx%d, not floating at the fixed %dx%d" % ((view.get("type"),) + size +
                                                                                    CLIENT_SIZE))

        # The first frame may reach the output after "ready": capture until it reads or time is up.
        shot = os.path.join(runtime, "shot.png")
        deadline = time.monotonic() + START_WITHIN_S
        read = ""
        while SAMPLE not in read:
            if time.monotonic() > deadline:
                fail("the screenshot does not read back as the sample: %r" % read)
            subprocess.run(["grim", shot], env=env, check=True)
            read = subprocess.run(["zbarimg", "--quiet", "--raw", shot], capture_output=True, text=True).stdout
        print("PASS: a native Wayland window (xdg_shell, app_id tilemint) of %dx%d showing the sample" % size)
    finally:
        if window is not None:
            window.terminate()
            window.wait()
        sway.terminate()
        sway.wait()
        log.close()
        shutil.rmtree(runtime, ignore_errors=True)


if __name__ == "__main__":
    main()
