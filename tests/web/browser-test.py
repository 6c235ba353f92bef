#!/usr/bin/python3
"""The example page (examples/web/index.html) in headless Chromium, served from one loopback origin
and using tilemint-chartd on another: the <img>, each fetch(), the SVG's title read from the page,
the canvas export and the form POST must succeed, and /metrics must stay unreadable; a POST that
Chromium preflights must get through after its OPTIONS.

Usage: tests/web/browser-test.py PATH/TO/tilemint-chartd     exits 77 (skipped) without chromium

Chromium is driven over --remote-debugging-pipe (the DevTools protocol, NUL-ended JSON on
descriptors 3 and 4), so nothing but Debian's python3 is needed. Every wait is bounded."""

import functools
import http.server
import json
import os
import pathlib
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import time

DEADLINE = 60  # seconds for the whole run
EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples" / "web"
TITLE = "QR code: Hello, web"
PREFLIGHTED_POST = """fetch(new URLSearchParams(location.search).get("service") + "/chart.png", {method: "POST",
    headers: {"Content-Type": "application/x-www-form-urlencoded; padding=" + "x".repeat(120)},
    body: "cht=qr&chs=99x99&chl=preflight"}).then((answer) => answer.status, (error) => String(error))"""


def fail(message):
    print(f"browser-test: FAIL: {message}", file=sys.stderr)
    sys.exit(1)


class Chartd:
    """tilemint-chartd on 127.0.0.1, a free port."""

    def __init__(self, program, log):
        self.process = subprocess.Popen([program, "--listen", "127.0.0.1:0", "--threads", "2", "--access-log", log],
                                        stdout=subprocess.PIPE, text=True)
        banner = self.process.stdout.readline()
        marker = "http://127.0.0.1:"
        if marker not in banner:
            fail(f"tilemint-chartd did not start: {banner!r}")
        self.base = banner[banner.index(marker):].split("/chart")[0]

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


class Page:
    """The examples folder served on 127.0.0.2, another origin than the service's."""

    def __init__(self):
        class Quiet(http.server.SimpleHTTPRequestHandler):
            def log_message(self, *args):
                pass

        handler = functools.partial(Quiet, directory=str(EXAMPLES))
        self.server = http.server.ThreadingHTTPServer(("127.0.0.2", 0), handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.base = f"http://127.0.0.2:{self.server.server_address[1]}"

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class Browser:
    """Headless Chromium with a new empty profile, spoken to over the DevTools pipe."""

    def __init__(self, chromium, profile):
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()
        args = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--no-proxy-server", f"--user-data-dir={profile}", "--remote-debugging-pipe"]
        if os.geteuid() == 0:
            args.append("--no-sandbox")  # Chromium refuses to run as root with its sandbox
        args.append("about:blank")

        def descriptors():
            os.dup2(to_browser_r, 3)
            os.dup2(from_browser_w, 4)

        self.process = subprocess.Popen(args, preexec_fn=descriptors, pass_fds=(3, 4),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.pending = b""
        self.next_id = 0
        self.events = []

    def send(self, method, params=None, session=None):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        return self.next_id

    def receive(self, deadline):
        while b"\0" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.from_browser], [], [], left)[0]:
                fail("Chromium did not answer in time")
            chunk = os.read(self.from_browser, 65536)
            if not chunk:
                fail(f"Chromium ended: {self.process.stderr.read().decode(errors='replace')[-2000:]}")
            self.pending += chunk
        message, self.pending = self.pending.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=None, deadline=None):
        wanted = self.send(method, params, session)
        while True:
            message = self.receive(deadline)
            if message.get("id") == wanted:
                if "error" in message:
                    fail(f"{method}: {message['error']}")
                return message["result"]
            if "method" in message:
                self.events.append(message)

    def wait_for_event(self, method, session, deadline):
        while True:
            for i, event in enumerate(self.events):
                if event["method"] == method and event.get("sessionId") == session:
                    return self.events.pop(i)
            self.events.append(self.receive(deadline))

    def stop(self):
        if self.process.poll() is None:
            try:
                self.send("Browser.close")
                self.process.wait(timeout=10)
            except (OSError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()
        os.close(self.to_browser)
        os.close(self.from_browser)


def evaluate(browser, session, expression, deadline):
    result = browser.call("Runtime.evaluate", {"expression": expression, "awaitPromise": True,
                                               "returnByValue": True}, session, deadline)
    if "exceptionDetails" in result:
        fail(f"{expression}: {result['exceptionDetails']}")
    return result["result"].get("value")


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    chromium = shutil.which("chromium")
    if not chromium:
        print("browser-test: chromium is missing (scripts/install-deps test); skipped")
        return 77
    deadline = time.monotonic() + DEADLINE
    profile = tempfile.mkdtemp(prefix="tilemint-chromium-")
    log = os.path.join(profile, "access.log")
    chartd = Chartd(sys.argv[1], log)
    page = Page()
    browser = None
    try:
        browser = Browser(chromium, profile)
        targets = browser.call("Target.getTargets", deadline=deadline)["targetInfos"]
        tab = next(t["targetId"] for t in targets if t["type"] == "page")
        session = browser.call("Target.attachToTarget", {"targetId": tab, "flatten": True},
                               deadline=deadline)["sessionId"]
        browser.call("Page.enable", session=session, deadline=deadline)
        url = f"{page.base}/index.html?service={chartd.base}"
        browser.call("Page.navigate", {"url": url}, session, deadline)
        browser.wait_for_event("Page.loadEventFired", session, deadline)
        outcomes = evaluate(browser, session, "window.examples", deadline)
        title = evaluate(browser, session, "document.querySelector('#svg svg title')?.textContent ?? null", deadline)
        role = evaluate(browser, session, "document.querySelector('#svg svg')?.getAttribute('role') ?? null", deadline)
        # A Content-Type over 128 bytes is not CORS-safelisted, so Chromium asks the preflight first.
        preflighted = evaluate(browser, session, PREFLIGHTED_POST, deadline)
    finally:
        if browser:
            browser.stop()
        page.stop()
        chartd.stop()
        with open(log, encoding="utf-8") as lines:
            preflights = [line for line in lines if " OPTIONS /chart.png 204 " in line]
        shutil.rmtree(profile, ignore_errors=True)

    expected = ["fetch png", "fetch json", "fetch svg", "fetch validate", "form post", "canvas export",
                "metrics stay private", "img"]
    for name in expected:
        outcome = (outcomes or {}).get(name)
        if not outcome or not outcome["ok"]:
            fail(f"{name}: {outcome}")
        print(f"browser-test: {name}: {outcome['note']}")
    if title != TITLE or role != "img":
        fail(f"the inline SVG is named {title!r} with role {role!r}, not {TITLE!r} and img")
    if "warning: the contrast ratio" not in outcomes["fetch validate"]["note"]:
        fail(f"validate did not warn about light grey on white: {outcomes['fetch validate']['note']}")
    if preflighted != 200 or not preflights:
        fail(f"a preflighted POST got {preflighted}, after {len(preflights)} preflights")
    print("browser-test: a POST that needs a preflight: 200 after OPTIONS 204")
    print(f"browser-test: ok (every example from {page.base} against {chartd.base})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
