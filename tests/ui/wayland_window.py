#!/usr/bin/python3
"""The window native on Wayland: under a headless sway of its own, with QT_QPA_PLATFORM=wayland.

Starts sway (headless backend, pixman renderer, no input devices, no Xwayland) in a private
XDG_RUNTIME_DIR, starts the window program given as the argument (AccessibleWindow.cpp) as a Wayland
client, and checks in sway's tree that it is an xdg_shell toplevel (not Xwayland) with app_id tilemint and
the window's fixed client size, and that a screenshot of the output (grim) reads back (zbarimg) as the
sample. Needs sway, grim and zbar-tools (scripts/install-deps test). Exits 77 (skipped) only when sway
itself cannot start here, saying why.
"""

import contextlib
import json
import os
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
from window_harness import WITHIN_S, end, fail, read_line_within, require, run, wait_for, window  # noqa: E402

CLIENT_SIZE = (655, 337)
SAMPLE = "Sample Data"


@contextlib.contextmanager
def sway(runtime, env):
    """A headless sway in the folder runtime for the block: gives (WAYLAND_DISPLAY, SWAYSOCK). Exits 77,
    showing sway's log, when it does not start within WITHIN_S."""
    fifo = os.path.join(runtime, "ready")
    os.mkfifo(fifo)
    config = os.path.join(runtime, "config")
    with open(config, "w") as out:
        out.write("xwayland disable\noutput HEADLESS-1 resolution 1024x768 scale 1\n"
                  "exec sh -c 'echo $WAYLAND_DISPLAY $SWAYSOCK > %s'\n" % fifo)
    # sway refuses to run as root; in a user namespace of its own root is unmapped and cannot come back.
    command = (["unshare", "--user"] if os.geteuid() == 0 else []) + ["sway", "-c", config]
    with open(os.path.join(runtime, "sway.log"), "w+") as log:
        compositor = subprocess.Popen(command, env=env, stdout=log, stderr=subprocess.STDOUT)
        try:
            with os.fdopen(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)) as started:
                line = ""
                deadline = time.monotonic() + WITHIN_S
                while not line and compositor.poll() is None and time.monotonic() < deadline:
                    line = read_line_within(started, deadline - time.monotonic())
            if not line:
                log.seek(0)
                print("SKIP: sway did not start here:\n" + log.read()[-2000:])
                sys.exit(77)
            wayland_display, swaysock = line.split()
            yield wayland_display, swaysock
        finally:
            end(compositor)


def main():
    require("sway", "swaymsg", "grim", "zbarimg")
    with contextlib.ExitStack() as stack:
        runtime = stack.enter_context(tempfile.TemporaryDirectory(prefix="tilemint-wayland-"))
        os.chmod(runtime, 0o700)
        env = {key: value for key, value in os.environ.items()
               if key not in ("DISPLAY", "WAYLAND_DISPLAY", "SWAYSOCK")}
        env.update(XDG_RUNTIME_DIR=runtime, WLR_BACKENDS="headless", WLR_RENDERER="pixman",
                   WLR_LIBINPUT_NO_DEVICES="1")
        wayland_display, swaysock = stack.enter_context(sway(runtime, env))
        env.update(WAYLAND_DISPLAY=wayland_display, SWAYSOCK=swaysock, QT_QPA_PLATFORM="wayland")
        process, _ = stack.enter_context(window(sys.argv[1], env, " on Wayland"))

        tree = json.loads(subprocess.run(["swaymsg", "-s", swaysock, "-t", "get_tree"], env=env, check=True,
                                         capture_output=True, text=True).stdout)
        views = []
        stack_of_nodes = [tree]
        while stack_of_nodes:
            node = stack_of_nodes.pop()
            stack_of_nodes += node.get("nodes", []) + node.get("floating_nodes", [])
            if node.get("pid") == process.pid:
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
        read = [""]

        def reads_as_sample():
            subprocess.run(["grim", shot], env=env, check=True)
            read[0] = subprocess.run(["zbarimg", "--quiet", "--raw", shot], capture_output=True, text=True).stdout
            return SAMPLE in read[0]
        wait_for(lambda: "the screenshot does not read back as the sample: %r" % read[0], reads_as_sample)
        print("PASS: a native Wayland window (xdg_shell, app_id tilemint) of %dx%d showing the sample" % size)


if __name__ == "__main__":
    run(main)
