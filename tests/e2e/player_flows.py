"""A player's flows through the real front end (launcher_sample_frontend) in the real window.

Each flow has a home, a sample content server and launcher starts of its own, and checks what
the player sees: texts, enabled buttons, notice colours and, once, the page's fixed geometry.
A flow that fails leaves a screenshot in BUILD/e2e-screenshots and prints the page's console.
"""
import json
import os
import re
import subprocess
import time

import harness
from harness import check, eq, wait_for

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

TITLE = "Quillan Launcher"
IDENTIFIER = "net.quillan.launcher"
GAME = "varno"
GOLD = "rgba(242, 175, 78, 0.12)"
RED = "rgba(211, 47, 47, 0.15)"
STAGED = "A new update has been downloaded. Close the game to finish the update."
STILL_RUNNING = "The game is still running! You must close it before the update can be applied."
READY = dict(label="100.0%", buttons=[["Play", True]], notices=[])

# What the player sees, read in one go: the bar's label, the play panel's buttons (text,
# enabled), its notices (text, background colour), the update strip, the settings switches.
VIEW = """
    const text = e => e ? e.innerText.replace(/\\s+/g, " ").trim() : null;
    const panel = document.querySelector("[data-testid=play-panel]");
    const dialog = document.querySelector("[role=dialog]");
    return {
      label: text(document.querySelector("[data-testid=progress-label]")),
      buttons: panel ? [...panel.querySelectorAll("button")].map(b => [text(b), !b.disabled]) : [],
      notices: panel ? [...panel.querySelectorAll("[role=status]")].map(
          n => [text(n), getComputedStyle(n).backgroundColor]) : [],
      banner: text(document.querySelector("[data-testid=update-banner]")),
      switches: dialog ? Object.fromEntries([...dialog.querySelectorAll("input[type=checkbox]")]
          .map(i => [i.getAttribute("aria-label"), i.checked])) : null,
    };"""


class Page:
    """The real front end in one launcher."""

    def __init__(self, launcher):
        self.launcher = launcher
        self.driver = launcher.driver

    def view(self):
        return self.driver.execute_script(VIEW)

    def wait(self, wanted, timeout, what, fail_on_retry=False):
        """Waits until the view holds every member of `wanted` (a dict) or `wanted(view)` is
        true; a timeout says what the page showed last."""
        last = {}

        def probe():
            nonlocal last
            last = self.view()
            if fail_on_retry and ["Retry", True] in last["buttons"]:
                raise AssertionError(f"the play panel is in its error state: {last}")
            if callable(wanted):
                return wanted(last)
            return all(last.get(k) == v for k, v in wanted.items())
        try:
            return wait_for(probe, timeout, what)
        except AssertionError as e:
            if "timed out" not in str(e):
                raise
            raise AssertionError(f"timed out waiting for {what}; the page shows {last}") from None

    def wait_ready(self, timeout=60):
        """A full bar and an enabled Play, as after an install or when up to date. An error
        state ends the wait at once."""
        self.wait(READY, timeout, "a full bar and an enabled Play", fail_on_retry=True)

    def click(self, text):
        self.driver.find_element(By.XPATH, f"//button[normalize-space()='{text}']").click()

    def open_settings(self):
        """Opens the settings dialog through the title bar's gear."""
        self.driver.find_element(
            By.CSS_SELECTOR, "[data-testid=title-bar] button[aria-label=Settings]").click()
        self.wait(lambda v: v["switches"], 5, "the settings dialog")


class Session:
    """One flow's own home, sample content server and launcher starts. Leaving it stops the
    game clients started in its home; leaving it with an exception first saves a screenshot
    and prints the console of every launcher it started."""

    def __init__(self, build, display, name):
        self.build, self.display, self.name = build, display, name
        self.home = harness.Home()
        self.server = None
        self.launcher = None
        self.launchers = []
        self.closing = []  # the flow's servers, closed on leaving

    def __enter__(self):
        return self

    def serve(self, manifest_delay=0.0):
        self.server = harness.SampleServer(self.build, self.home, manifest_delay)
        self.closing.append(self.server.close)
        return self.server

    def start(self):
        """Ends the launcher started before, if any, and starts another."""
        self.stop_launcher()
        self.launcher = harness.Launcher(os.path.join(self.build, "launcher_sample_frontend"),
                                         self.display, self.home)
        self.launchers.append(self.launcher)
        page = Page(self.launcher)
        wait_for(lambda: page.driver.title == TITLE, 30, f"the page title {TITLE!r}")
        return page

    def stop_launcher(self):
        if self.launcher:
            self.launcher.close()
            self.launcher = None

    def games(self):
        return harness.processes_named(GAME, self.home.root)

    def stop_games(self):
        for pid in self.games():
            harness.stop_process(pid)

    @property
    def install_dir(self):
        return os.path.join(self.home.data, "Quillan", GAME)

    @property
    def settings_file(self):
        return os.path.join(self.home.data, IDENTIFIER, "settings.json")

    def write_settings(self, values):
        os.makedirs(os.path.dirname(self.settings_file), exist_ok=True)
        with open(self.settings_file, "w") as f:
            json.dump(values, f)

    def report(self):
        shots = os.path.join(self.build, "e2e-screenshots")
        os.makedirs(shots, exist_ok=True)
        shot = os.path.join(shots, re.sub(r"[^a-z0-9]+", "-", self.name.lower()) + ".png")
        try:
            self.launcher.driver.get_screenshot_as_file(shot)
        except Exception:  # no launcher, or its window is gone: the whole screen then
            subprocess.run(["import", "-window", "root", shot],
                           env=dict(os.environ, DISPLAY=self.display.name), check=False)
        print(f"  screenshot: {shot}")
        for n, launcher in enumerate(self.launchers, 1):
            print(f"  console of launcher start {n}:")
            for line in launcher.console() or ["(nothing)"]:
                print(f"    {line}")

    def __exit__(self, kind, exc, tb):
        try:
            if exc is not None:
                self.report()
        finally:
            self.stop_games()
            self.stop_launcher()
            for close in self.closing:
                close()
            self.home.close()


def read_text(path):
    with open(path) as f:
        return f.read()


@check("real front end: a fresh install from the sample server, then Play starts the client "
       "and the window closes")
def fresh_install_and_play(build, display):
    with Session(build, display, "fresh install") as s:
        s.serve()
        page = s.start()
        page.wait_ready()
        fill = page.driver.find_element(By.CSS_SELECTOR, "[data-testid=progress-fill]")
        eq(page.driver.execute_script("return arguments[0].style.width", fill), "100%", "bar fill")
        eq(s.games(), [], "game clients before Play")
        page.click("Play")
        pids = wait_for(s.games, 20, "the game client process")
        eq(len(pids), 1, "game clients started")
        eq(os.readlink(f"/proc/{pids[0]}/cwd"), s.install_dir, "the client's working directory")
        # closeOnLaunch is absent from the settings, which counts as true.
        if not s.launcher.wait_exit(20):
            raise AssertionError("the launcher window did not close after the game started")
        eq(harness.x_window(display, TITLE), None, "window")
        eq([p for p in pids if harness.running(p)], pids, "game client outlives the launcher")


@check("second start, up to date: 100.0% and Play without a download; with auto-play on the "
       "game starts once")
def second_start(build, display):
    with Session(build, display, "second start") as s:
        # The page chooses its client with two local calls while the core checks the
        # manifest; when the up-to-date answer comes first, auto-play finds no client and does
        # nothing. A real server's latency puts the answer after the choice; so does this.
        server = s.serve(manifest_delay=0.5)
        s.start().wait_ready()
        installed = len(server.requests())
        page = s.start()
        page.wait_ready(30)
        again = server.requests()[installed:]
        if not any(p.endswith("/manifest.json") for p in again):
            raise AssertionError(f"no manifest request on the second start: {again}")
        eq([p for p in again if not p.endswith("/manifest.json")], [], "downloads when up to date")
        eq(s.games(), [], "game clients with auto-play off")

        s.write_settings({"autoPlay": True})
        s.start()
        wait_for(s.games, 30, "the game started by auto-play")
        # closeOnLaunch is absent: the window closes, and by then any second start has happened.
        if not s.launcher.wait_exit(20):
            raise AssertionError("the launcher window did not close after auto-play")
        eq(len(s.games()), 1, "game clients started by auto-play")


@check("an update published while the game runs: gold notice and Apply Update; applying while "
       "it runs brings the red notice; once the game ends the apply completes and Play is back")
def update_while_running(build, display):
    with Session(build, display, "update while running") as s:
        server = s.serve()
        page = s.start()
        page.wait_ready()
        page.click("Play")
        wait_for(s.games, 20, "the game client process")
        if not s.launcher.wait_exit(20):
            raise AssertionError("the launcher window did not close after the game started")
        readme = os.path.join(s.install_dir, "README.txt")
        old = read_text(readme)
        server.publish(2, {"README.txt": "Varno sample client, version 2.\n"})

        page = s.start()
        page.wait(dict(label="100.0%", notices=[[STAGED, GOLD]], buttons=[["Apply Update", True]]),
                  60, "the staged update's notice", fail_on_retry=True)
        eq(read_text(readme), old, "installed files while the game runs")
        page.click("Apply Update")
        page.wait(dict(notices=[[STILL_RUNNING, RED]], buttons=[["Apply Update", True]]), 20,
                  "the red notice")
        eq(read_text(readme), old, "installed files after the refused apply")

        s.stop_games()
        page.click("Apply Update")
        page.wait_ready(60)
        eq(read_text(readme), "Varno sample client, version 2.\n", "installed README")


@check("the server down, then back: Retry and a disabled Play; Retry installs")
def server_down_then_back(build, display):
    with Session(build, display, "server down") as s:
        page = s.start()
        page.wait(dict(buttons=[["Retry", True], ["Play", False]]), 30, "Retry and a disabled Play")
        eq(page.view()["label"], "0.0%", "bar without a server")
        s.serve()
        page.click("Retry")
        page.wait(lambda v: ["Retry", True] not in v["buttons"], 10, "Retry to go")
        page.wait_ready()
        if not os.path.isfile(os.path.join(s.install_dir, GAME)):
            raise AssertionError("the game client was not installed")


@check("settings: first-run defaults; a switch reaches settings.json and is read back after a "
       "restart; with close on launch off the window stays open after Play")
def settings(build, display):
    with Session(build, display, "settings") as s:
        s.serve()
        page = s.start()
        page.wait_ready()
        page.open_settings()
        # First-run values look like the dialog's initial ones: give the store's answer time
        # to arrive before reading them.
        time.sleep(0.5)
        eq(page.view()["switches"], {"Auto-play": False, "Close on launch": True},
           "first-run switches")
        page.driver.find_element(By.CSS_SELECTOR, "input[aria-label='Close on launch']").click()
        page.wait(dict(switches={"Auto-play": False, "Close on launch": False}), 5,
                  "the flipped switch")
        wait_for(lambda: os.path.exists(s.settings_file) and
                 harness.read_json(s.settings_file) == {"closeOnLaunch": False}, 15,
                 "closeOnLaunch false in settings.json")
        ActionChains(page.driver).send_keys(Keys.ESCAPE).perform()
        page.wait(dict(switches=None), 5, "the dialog to close")

        page = s.start()
        page.wait_ready()
        page.open_settings()
        page.wait(dict(switches={"Auto-play": False, "Close on launch": False}), 5,
                  "the switches read back after a restart")
        page.driver.find_element(
            By.CSS_SELECTOR, "[role=dialog] button[aria-label='Close settings']").click()
        page.wait(dict(switches=None), 5, "the dialog to close")
        eq(s.games(), [], "game clients before Play")
        page.click("Play")
        wait_for(s.games, 20, "the game client process")
        # The window would close 2 s after the start; give it more than that.
        if s.launcher.wait_exit(3.5):
            raise AssertionError("the launcher closed although close on launch is off")
        page.wait(READY, 5, "the play panel after Play")
        eq(len(s.games()), 1, "game clients started")


@check("the page's fixed geometry: 40 px title bar, 280 px link column, play panel 32 px above "
       "the window's bottom edge")
def geometry(build, display):
    with Session(build, display, "geometry") as s:
        s.serve()
        page = s.start()
        page.wait_ready()
        eq(page.view()["banner"], None, "update strip")
        got = page.driver.execute_script("""
            const box = e => { const r = e.getBoundingClientRect();
                               return [r.left, r.top, r.width, r.height, r.bottom]; };
            const link = [...document.querySelectorAll("button")].find(
                b => b.innerText.trim() === "Website");
            return {window: [innerWidth, innerHeight],
                    bar: box(document.querySelector("[data-testid=title-bar]")),
                    link: box(link),
                    panel: box(document.querySelector("[data-testid=play-panel]"))};""")
        eq(got["window"], [960, 680], "page size")
        eq(got["bar"][:4], [0, 0, 960, 40], "title bar (left, top, width, height)")
        eq((got["link"][0], got["link"][2]), (32, 280), "link column (left, width)")
        eq(got["panel"][4], 680 - 32, "play panel's bottom edge")


def cmake_cache(build, name):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.rstrip("\n").split("=", 1)[1]
    raise AssertionError(f"{name} is not in the build's cache")


@check("the update strip against the HTTPS update endpoint: the offer with its version, the "
       "download's percentage, \"Update check failed\" for a package signed by another key")
def update_strip(build, display):
    endpoint = cmake_cache(build, "LAUNCHER_UPDATER_ENDPOINT")
    found = re.fullmatch(r"https://127\.0\.0\.1:(\d+)(/.*)", endpoint)
    if not found:
        raise AssertionError(f"the build's update endpoint is not a local one: {endpoint}")
    port, path = int(found[1]), found[2].replace("{{target}}", "linux")
    with Session(build, display, "update strip") as s:
        # A package that would pass for the launcher 0.2.0 but for its key.
        package = harness.launcher_package(s.home.root, "0.2.0")
        signature = harness.MinisignKey(s.home.root, "other").sign(package)
        with open(package, "rb") as f:
            content = f.read()
        updates = harness.UpdateServer(port, path, "0.2.0", content, signature)
        s.closing.append(updates.close)
        page = s.start()
        page.wait(dict(banner="Launcher update v0.2.0 available Download"), 20, "the offer")
        version = page.driver.execute_script("""
            const v = [...document.querySelectorAll("[data-testid=update-banner] span")]
                .find(e => e.innerText === "v0.2.0");
            return v && [getComputedStyle(v).fontWeight, getComputedStyle(v).color];""")
        eq(version, ["700", "rgb(242, 175, 78)"], "the version's weight and colour")
        page.click("Download")
        page.wait(dict(banner="Downloading update... 50%"), 20, "the download halfway")
        updates.release()
        page.wait(dict(banner="Update check failed"), 20, "the refusal")
        # All of it went out: the package was refused after its download, for its key.
        eq(updates.sent, len(content), "package bytes sent")
        eq(page.driver.execute_script("""return getComputedStyle(document.querySelector(
            "[data-testid=update-banner] p")).color"""), "rgb(244, 67, 54)", "the refusal's colour")


# Counts the page's drag requests answered, so that a drag moves only once the shell has it
# (on this shared machine the page may take a second to see a press).
COUNT_DRAGS = """
    window.e2eDragsAnswered = 0;
    window.e2ePresses = [];
    for (const type of ["mousedown", "mouseup"])
      document.addEventListener(type, e => window.e2ePresses.push(type + " " + e.button), true);
    const fetch = window.fetch;
    window.fetch = function (resource) {
      const answer = fetch.apply(this, arguments);
      if (String(resource).includes("start_dragging"))
        answer.finally(() => window.e2eDragsAnswered++);
      return answer;
    };"""


@check("real front end: drags on an empty part of the title bar with the left, middle, right "
       "and middle button, one after another, each move the window")
def title_bar_drags(build, display):
    with Session(build, display, "title bar drags") as s:
        page = s.start()
        page.wait(lambda v: v["buttons"], 30, "the play panel")
        page.driver.execute_script(COUNT_DRAGS)
        for n, (button, sign) in enumerate(((1, 1), (2, -1), (3, 1), (2, -1)), 1):
            before = harness.x_window(display, TITLE)
            harness.drag(display, before["x"] + 300, before["y"] + 20, button, sign * 60,
                         sign * 40, started=lambda: page.driver.execute_script(
                             "return window.e2eDragsAnswered") >= n)
            after = harness.x_window(display, TITLE)
            eq((after["x"] - before["x"], after["y"] - before["y"]), (sign * 60, sign * 40),
               f"moved with button {button} (drag {n})")
            # The move takes the release; the page still sees its press end, so the engine
            # never goes on taking the button for held.
            eq(page.driver.execute_script("return window.e2ePresses.splice(0)"),
               [f"mousedown {button - 1}", f"mouseup {button - 1}"], f"press {n} in the page")


def run(build, display):
    fresh_install_and_play(build, display)
    second_start(build, display)
    update_while_running(build, display)
    server_down_then_back(build, display)
    settings(build, display)
    update_strip(build, display)
    geometry(build, display)
    title_bar_drags(build, display)
