"""How the launcher window lives through what happens to it from outside: termination signals
it was started to ignore, and the end of the page's web process (a crash, an out-of-memory
kill), after which the page is loaded again until that happens three times within a minute."""
import os
import signal
import subprocess
import time

import harness
from harness import check, eq, wait_for

from selenium import webdriver
from selenium.webdriver.webkitgtk.options import Options

TITLE = "Quillan Launcher"
RELOADED = "the page's web process crashed; loading the page again"
GIVE_UP = ("error while running the launcher application: the page's web process ended 3 times "
           "within a minute; the last one crashed")


def web_processes(pid):
    """Pids of the web processes below `pid` (the sandbox may start them a level or two down)."""
    found, below = [], [pid]
    while below:
        for kid in harness.children(below.pop()):
            try:
                with open(f"/proc/{kid}/comm") as f:
                    # The short name holds 15 bytes: "WebKitWebProces".
                    if f.read().strip().startswith("WebKitWebProces"):
                        found.append(kid)
            except OSError:
                continue
            below.append(kid)
    return [p for p in found if harness.running(p)]


def kill_web_process(pid, timeout=20):
    """Kills the launcher's web processes; waits for the one started in their place."""
    old = wait_for(lambda: web_processes(pid), timeout, "the launcher's web process")
    for p in old:
        os.kill(p, signal.SIGKILL)
    return wait_for(lambda: [p for p in web_processes(pid) if p not in old], timeout,
                    "a new web process")


def start_plain(build, display, home, binary="launcher", ignore=(), args=(), env=None):
    """The launcher without WebDriver, so that its exit status and standard error are ours;
    the signals in `ignore` are ignored from its start, as `nohup` does."""
    def ignored():
        for s in ignore:
            signal.signal(s, signal.SIG_IGN)
    err = open(os.path.join(home.root, "launcher-stderr.txt"), "w+")
    proc = subprocess.Popen([os.path.join(build, binary), *args],
                            env={**home.env(display), **(env or {})}, stdout=subprocess.DEVNULL,
                            stderr=err, preexec_fn=ignored)
    return proc, err


def stderr_lines(err):
    err.seek(0)
    return err.read().splitlines()


class Attached:
    """A launcher started with --automation by the check itself and driven through
    WebKitWebDriver attached to its inspector server. The end of the page's web process ends a
    WebDriver session, so `session()` opens another on the same launcher."""

    invoke = harness.Launcher.invoke
    script = harness.Launcher.script

    def __init__(self, build, display, home, binary):
        inspector = harness.free_port()
        self.proc, self.err = start_plain(build, display, home, binary, args=["--automation"],
                                          env={"WEBKIT_INSPECTOR_SERVER": f"127.0.0.1:{inspector}"})
        self.pid = self.proc.pid
        self.port = harness.free_port()
        self.driver_log = open(os.path.join(home.root, "webdriver.log"), "w")
        self.service = subprocess.Popen(
            ["WebKitWebDriver", f"--port={self.port}", f"--target=127.0.0.1:{inspector}",
             "--replace-on-new-session"], stdout=self.driver_log, stderr=subprocess.STDOUT)
        self.driver = None

    def session(self):
        """A new session, once the minimal page has started in it."""
        options = Options()
        options.set_capability("browserName", "launcher")
        self.driver = wait_for(lambda: self._connect(options), 20, "a WebDriver session")
        self.driver.set_script_timeout(20)
        wait_for(lambda: self.driver.execute_script(
            "return document.getElementById('bar').dataset.ready === '1'"), 20, "the page")
        # A web process killed while the engine still starts it takes the launcher with it
        # (its sandbox launcher aborts); the page's process has long started by now.
        time.sleep(0.5)

    def _connect(self, options):
        try:
            return webdriver.Remote(command_executor=f"http://127.0.0.1:{self.port}",
                                    options=options)
        except Exception:
            return None  # the driver or the launcher's inspector server is not up yet

    def close(self):
        self.service.terminate()
        try:
            self.service.wait(5)
        except subprocess.TimeoutExpired:
            self.service.kill()
        stop(self.proc)
        self.err.close()
        self.driver_log.close()


def stop(proc):
    if proc.poll() is None:
        proc.kill()
        proc.wait(10)


@check("started with SIGHUP ignored: the launcher outlives SIGHUP and ends on SIGTERM")
def sighup_ignored(build, display):
    home = harness.Home()
    proc, err = start_plain(build, display, home, ignore=(signal.SIGHUP,))
    try:
        wait_for(lambda: harness.x_window(display, TITLE), 30, "the window")
        proc.send_signal(signal.SIGHUP)
        time.sleep(1.0)
        eq(proc.poll(), None, "exit status after SIGHUP")
        if not harness.x_window(display, TITLE):
            raise AssertionError("the window went on SIGHUP")
        proc.send_signal(signal.SIGTERM)
        eq(proc.wait(15), -signal.SIGTERM, "exit status after SIGTERM")
    finally:
        stop(proc)
        err.close()
        home.close()


PAGE_BEFORE = """
    const done = arguments[arguments.length - 1];
    (async () => {
      const s = window.__SHELL__;
      for (let i = 0; i < 3; i++) await s.listen("e2e-ping", () => {});
      // Answered by the core after the page is gone: the manifest is held back.
      s.invoke("start_download", {});
      done("listening");
    })().catch(e => done(String(e)));"""

# In the page loaded again: every callback of the page records what reaches it. Only its own
# listener may be called, once.
PAGE_AFTER = """
    const done = arguments[arguments.length - 1];
    (async () => {
      const s = window.__SHELL__;
      const seen = [];
      for (let i = 0; i < 50; i++) s.transformCallback(m => seen.push(["stray", m]));
      await s.listen("e2e-pong", e => seen.push(["pong", e.payload]));
      await s.emit("e2e-ping", {n: 1});
      await s.emit("e2e-pong", {n: 2});
      const start = Date.now();
      while (!seen.some(x => x[0] === "pong") && Date.now() - start < 10000)
        await new Promise(r => setTimeout(r, 20));
      await new Promise(r => setTimeout(r, 300));
      done(seen);
    })().catch(e => done(String(e)));"""


@check("the page's web process killed: the page is loaded again and answers; what the old "
       "page had pending or registered never reaches the new one")
def web_process_killed(build, display):
    home = harness.Home()
    server = harness.SampleServer(build, home, manifest_delay=3.0)
    launcher = Attached(build, display, home, "launcher_sample_config")
    try:
        launcher.session()
        eq(launcher.script(PAGE_BEFORE), "listening", "the first page")
        kill_web_process(launcher.pid)
        launcher.session()  # the end of the page ended the first one
        eq(launcher.invoke("plugin:app|name"), ("ok", TITLE), "invoke in the new page")
        eq(launcher.script(PAGE_AFTER), [["pong", {"n": 2}]], "callbacks reached")
        # The first page's start_download ends (its answer goes nowhere) without harm.
        wait_for(lambda: any(p.endswith(".zip") for p in server.requests()), 30,
                 "the first page's download")
        time.sleep(2.0)
        eq(launcher.proc.poll(), None, "launcher exit status")
        eq(launcher.invoke("has_staged_update"), ("ok", False), "invoke afterwards")
        eq(stderr_lines(launcher.err).count(RELOADED), 1, "reloads reported")
    finally:
        launcher.close()
        server.close()
        home.close()


@check("three ends of the web process within a minute: the launcher gives up with status 101 "
       "and says why")
def web_process_keeps_ending(build, display):
    home = harness.Home()
    launcher = Attached(build, display, home, "launcher")
    try:
        # Each process is killed once its page has started (a new session waits for that).
        launcher.session()
        for _ in range(2):
            kill_web_process(launcher.pid)
            launcher.session()
        for p in web_processes(launcher.pid):
            os.kill(p, signal.SIGKILL)
        eq(launcher.proc.wait(20), 101, "exit status")
        lines = [line for line in stderr_lines(launcher.err) if "WARNING" not in line]
        eq(lines.count(RELOADED), 2, f"reloads reported in {lines}")
        eq(lines[-1], GIVE_UP, "last line on standard error")
        eq(harness.x_window(display, TITLE), None, "window")
    finally:
        launcher.close()
        home.close()


def run(build, display):
    sighup_ignored(build, display)
    web_process_killed(build, display)
    web_process_keeps_ending(build, display)
