"""What the window tests on a real desktop share (atspi_window.py, deadkey_window.py, wayland_window.py):
failing with a reason, waiting for a condition within one time limit, a private Xvfb, the window program
(AccessibleWindow.cpp) started until it says "ready" and ended after the test, its application on the
AT-SPI bus, and a last check, in run(), that the test left none of the processes it started running.

Each start is a context manager that ends what it started when its block ends, also when the test fails.
"""

import contextlib
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# How long anything a test waits for may take: a display or compositor to start, the window to say "ready"
# or to show on the bus, a typed text or a first frame to arrive.
WITHIN_S = 20
# How often a condition is looked at again.
POLL_S = 0.05
# How much of the window's standard error a failed test shows.
SHOWN_ERROR_CHARS = 2000


def fail(text):
    print("FAIL: " + text)
    sys.exit(1)


def require(*tools):
    """Fails naming the first of the programs tools that is not on PATH."""
    for tool in tools:
        if shutil.which(tool) is None:
            fail(tool + " is missing (scripts/install-deps test)")


def import_pyatspi():
    try:
        import pyatspi
    except ImportError:
        fail("python3-pyatspi is missing (scripts/install-deps test)")
    return pyatspi


def wait_for(what, condition, within=WITHIN_S):
    """condition()'s first true value, looked at every POLL_S; fails after within seconds with what, a text or
    a function that gives it then."""
    deadline = time.monotonic() + within
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            fail(what() if callable(what) else what)
        time.sleep(POLL_S)


def read_line_within(stream, seconds):
    """The next line of stream without its end, or "" when none starts within seconds."""
    ready, _, _ = select.select([stream], [], [], max(seconds, 0))
    return stream.readline().strip() if ready else ""


def end(process):
    """Ends process with SIGTERM and waits for it: a program that ignores it shows as the test's timeout."""
    process.terminate()
    process.wait()


@contextlib.contextmanager
def xvfb():
    """A private Xvfb (1024x768, 24 bits, no TCP) for the block: gives its DISPLAY."""
    read_end, write_end = os.pipe()
    try:
        server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten",
                                   "tcp"], pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    except FileNotFoundError:
        fail("Xvfb is missing (scripts/install-deps test)")
    finally:
        os.close(write_end)
    try:
        with os.fdopen(read_end) as display:
            number = display.readline().strip()
        if not number:
            fail("Xvfb did not start")
        yield ":" + number
    finally:
        end(server)


@contextlib.contextmanager
def window(program, env, where=""):
    """The window program started with env and TILEMINT_NO_AUTOSTART (it asks a service in its own process and
    must never start the real one), once it has said "ready": gives the process and the words after "ready".
    Fails, saying "the window did not come up" and where, when it does not say so within WITHIN_S. Ended when
    the block ends; when the test failed, the end of its standard error is shown."""
    with tempfile.TemporaryFile("w+") as errors:
        process = subprocess.Popen([program], stdout=subprocess.PIPE, stderr=errors,
                                   env=dict(env, TILEMINT_NO_AUTOSTART="1"), text=True)
        passed = False
        try:
            ready = read_line_within(process.stdout, WITHIN_S).split()
            if not ready or ready[0] != "ready":
                fail("the window did not come up" + where)
            yield process, ready[1:]
            passed = True
        finally:
            end(process)
            errors.seek(0)
            shown = errors.read()[-SHOWN_ERROR_CHARS:]
            if not passed and shown:
                print("The window's standard error:\n" + shown)


def application_on_bus(pyatspi, desktop, pid):
    """The application of process pid on the AT-SPI bus, once it shows a window there; fails after WITHIN_S."""
    def shown():
        for app in desktop:
            if app is not None and app.get_process_id() == pid and app.childCount > 0:
                return app
        return None
    return wait_for("the window did not appear on the accessibility bus", shown)


def running_children():
    """(pid, name) of every process whose parent is this one and that has not exited."""
    me = str(os.getpid())
    children = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                line = stat.read()
        except OSError:
            continue
        name, fields = line[line.index("(") + 1:line.rindex(")")], line[line.rindex(")") + 2:].split()
        if fields[1] == me and fields[0] not in ("Z", "X"):
            children.append((int(entry), name))
    return children


def run(main):
    """Runs the test main(); then, whatever its outcome, fails when a process it started still runs (and kills
    it), since every start ends its process."""
    try:
        main()
    finally:
        left = running_children()
        for pid, _ in left:
            os.kill(pid, signal.SIGKILL)
        if left:
            fail("the test left %s running" % ", ".join("%s (%d)" % (name, pid) for pid, name in left))
