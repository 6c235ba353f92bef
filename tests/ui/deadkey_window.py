#!/usr/bin/python3
"""Dead keys and Compose in an 8-bit locale: the window under de_DE.ISO-8859-15 takes "Grüße" typed as
G r dead_diaeresis u Multi_key s s e.

Run inside a D-Bus session of its own (dbus-run-session), as atspi_window.py is. Makes de_DE.ISO-8859-15
and de_DE.UTF-8 with localedef in a private folder (LOCPATH; the locales package has the sources), starts
the window program given as the argument (AccessibleWindow.cpp) under a private Xvfb with LC_ALL set to
the 8-bit locale, checks that Qt got a UTF-8 character type and every other category the user's locale,
types the keys with xdotool (XTest) and reads the data box back over AT-SPI. Needs xdotool, locales,
python3-pyatspi and xvfb (scripts/install-deps test).
"""

import contextlib
import os
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
from window_harness import application_on_bus, fail, import_pyatspi, require, run, wait_for, window, xvfb  # noqa: E402

USER_LOCALE = "de_DE.ISO-8859-15"
KEYS = ["G", "r", "dead_diaeresis", "u", "Multi_key", "s", "s", "e"]
TYPED = "Gr\u00fc\u00dfe"


def make_locales(folder):
    for charmap, name in (("ISO-8859-15", USER_LOCALE), ("UTF-8", "de_DE.UTF-8")):
        # localedef exits 1 for warnings about the sources alone; the locale is made all the same.
        made = subprocess.run(["localedef", "-i", "de_DE", "-f", charmap, os.path.join(folder, name)],
                              capture_output=True, text=True)
        if made.returncode > 1 or not os.path.isdir(os.path.join(folder, name)):
            fail("localedef cannot make %s (the locales package has the sources): %s" % (name, made.stderr))


def main():
    pyatspi = import_pyatspi()
    require("xdotool")
    with contextlib.ExitStack() as stack:
        locales = stack.enter_context(tempfile.TemporaryDirectory(prefix="tilemint-locales-"))
        display = stack.enter_context(xvfb())
        make_locales(locales)
        desktop = pyatspi.Registry.getDesktop(0)
        env = {key: value for key, value in os.environ.items() if not key.startswith(("LC_", "LANG"))}
        env.update(DISPLAY=display, QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", LOCPATH=locales,
                   LC_ALL=USER_LOCALE)
        env.pop("QT_IM_MODULE", None)
        process, ready = stack.enter_context(window(sys.argv[1], env))
        # setlocale's name for all categories: one locale name when they agree, else NAME=locale;... pairs.
        names = ready[0] if ready else ""
        categories = (dict(item.split("=", 1) for item in names.split(";")) if "=" in names else
                      {"LC_CTYPE": names, "LC_TIME": names})
        if categories.pop("LC_CTYPE", "") != "de_DE.UTF-8":
            fail("Qt's character type is not de_DE.UTF-8: %s" % ready)
        others = set(categories.values())
        if others != {USER_LOCALE}:
            fail("the other categories are %s, not the user's %s" % (sorted(others), USER_LOCALE))

        top = application_on_bus(pyatspi, desktop, process.pid).getChildAtIndex(0)
        data = [top.getChildAtIndex(i) for i in range(top.childCount)
                if top.getChildAtIndex(i).getRole() == pyatspi.ROLE_TEXT and top.getChildAtIndex(i).name == "Data"]
        if len(data) != 1:
            fail("no data box in the window")
        text = data[0].queryText()
        window_id = subprocess.run(["xdotool", "search", "--sync", "--pid", str(process.pid), "--name", "^Tilemint$"],
                                   env=env, capture_output=True, text=True, check=True).stdout.split()[0]
        subprocess.run(["xdotool", "windowfocus", "--sync", window_id], env=env, check=True)
        if not data[0].queryComponent().grabFocus():
            fail("the data box does not take the focus")
        wait_for("the data box does not get the focus",
                 lambda: data[0].getState().contains(pyatspi.STATE_FOCUSED))
        subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+a"] + ["BackSpace"], env=env, check=True)
        subprocess.run(["xdotool", "key", "--delay", "50"] + KEYS, env=env, check=True)
        wait_for(lambda: "the data box holds %r, not %r" % (text.getText(0, -1), TYPED),
                 lambda: text.getText(0, -1) == TYPED)
        print("PASS: %s typed under %s gives %s" % (" ".join(KEYS), USER_LOCALE, TYPED))


if __name__ == "__main__":
    run(main)
