#!/usr/bin/python3
"""Screenshot of the launcher once its page has painted (for `make run` under Xvfb).

usage: launcher_screenshot.py LAUNCHER OUT [--timeout SECONDS] [--any-page]

Starts LAUNCHER with --automation through WebKitWebDriver (on a free port of 127.0.0.1) on
the current DISPLAY, waits until the page shows its news, its play panel has left the loading
state (Play or Retry can be pressed) and its fonts are loaded, and writes a screenshot of the
whole screen to OUT (ImageMagick's `import`), taken again until it is not one flat colour and
the same as the one before (on a busy machine the window paints well after the page is
ready). Then it closes the launcher. The page's console goes to standard output. Exits 1,
after writing what the screen showed, when the page is not ready or the screen not painted
within the timeout (default 120 s), or no driver session starts. --any-page waits only for
the page to have loaded, for a page other than the front end (app/page has no news).
"""
import argparse
import os
import socket
import subprocess
import sys
import time

from selenium import webdriver
from selenium.webdriver.webkitgtk.options import Options

# True once the news list holds an entry and the play panel has an enabled button.
READY = """
    const panel = document.querySelector("[data-testid=play-panel]");
    return document.querySelectorAll("[data-testid=news-item]").length > 0 && !!panel &&
        [...panel.querySelectorAll("button")].some(b => !b.disabled);"""

LOADED = 'return document.readyState === "complete" && !!document.body.firstElementChild;'

# Resolves once the page's fonts are in. (A requestAnimationFrame callback would be the
# signal of a painted frame, but an idle page under Xvfb may never get one.)
FONTS = """
    const done = arguments[arguments.length - 1];
    document.fonts.ready.then(() => done(true));"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def picture(path):
    """The picture's standard deviation (0: one flat colour) and its pixels' signature."""
    out = subprocess.run(["identify", "-format", "%[fx:standard_deviation] %#", path],
                         capture_output=True, text=True, check=True).stdout.split()
    return float(out[0]), out[1]


def screenshot(out, deadline):
    """True once two screenshots in a row agree and are not flat (by `deadline`)."""
    before = None
    while True:
        subprocess.run(["import", "-window", "root", out], check=True)
        spread, signature = picture(out)
        if spread > 0 and signature == before:
            return True
        if time.monotonic() > deadline:
            return False
        before = signature if spread > 0 else None
        time.sleep(0.25)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("launcher")
    ap.add_argument("out")
    ap.add_argument("--timeout", type=float, default=120.0)
    ap.add_argument("--any-page", action="store_true")
    a = ap.parse_args()

    port = free_port()
    service = subprocess.Popen(["WebKitWebDriver", f"--port={port}", "--host=127.0.0.1"])
    driver = None
    try:
        if not wait_listening(port, 10):
            print("WebKitWebDriver did not start", file=sys.stderr)
            return 1
        options = Options()
        options.binary_location = os.path.abspath(a.launcher)
        options.add_argument("--automation")
        options.set_capability("browserName", "launcher")
        driver = webdriver.Remote(command_executor=f"http://127.0.0.1:{port}", options=options)
        driver.set_script_timeout(10)
        deadline = time.monotonic() + a.timeout
        ready = False
        while not ready and time.monotonic() < deadline:
            ready = driver.execute_script(LOADED if a.any_page else READY)
            if not ready:
                time.sleep(0.1)
        if ready:
            driver.execute_async_script(FONTS)
        painted = screenshot(a.out, max(deadline, time.monotonic() + 5))
        if not ready:
            print(f"the page showed no news and no usable play panel within {a.timeout:g} s",
                  file=sys.stderr)
            return 1
        if not painted:
            print("the screen stayed one flat colour or kept changing", file=sys.stderr)
            return 1
        return 0
    finally:
        if driver is not None:
            try:
                driver.quit()
            except Exception:
                pass
        service.terminate()
        try:
            service.wait(5)
        except subprocess.TimeoutExpired:
            service.kill()


if __name__ == "__main__":
    sys.exit(main())
