#!/usr/bin/python3
"""End-to-end checks of the launcher window, driven through WebKitWebDriver under Xvfb.

usage: run_e2e.py <build dir>

One launcher start serves most checks (they run in order and the last one ends it); a
second binary with a damaged configuration document checks the fatal start-up path. Two
binaries point at the sample content server: one with the minimal page for the download
commands, one with the real front end (frontend/dist) that the player's flows of
player_flows.py go through.
Prints one line per check and a closing "N passed, N failed"; exits non-zero on a failure.
"""
import http.server
import json
import os
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import player_flows  # noqa: E402
import shell_recovery  # noqa: E402
from harness import check, eq, results, wait_for  # noqa: E402

from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
IDENTIFIER = "net.quillan.launcher"
TITLE = "Quillan Launcher"
with open(os.path.join(BUILD, "version.txt")) as f:
    VERSION = f.read().strip()  # the project's version, as the build has it


@check("window: 960 x 680, centred, undecorated, not resizable, RGBA visual")
def window_geometry(launcher, display):
    w = wait_for(lambda: harness.x_window(display, TITLE), what="the window")
    eq((w["width"], w["height"]), (960, 680), "size")
    eq((w["x"], w["y"]), ((display.width - 960) // 2, (display.height - 680) // 2), "position")
    eq(w["depth"], 32, "visual depth")
    hints = harness.x_property(display, w["id"], "_MOTIF_WM_HINTS")
    # flags, functions, decorations, ...: decorations 0 means no frame from the window system
    eq(int(hints.split("=")[1].split(",")[2], 0), 0, "motif decorations")
    for command, expected in [("is_decorated", False), ("is_resizable", False),
                              ("title", TITLE), ("inner_size", {"width": 960, "height": 680}),
                              ("get_all_windows", ["main"])]:
        eq(launcher.invoke(f"plugin:window|{command}"), ("ok", expected), command)


@check("window: the desktop shows through where the page paints nothing")
def transparency(launcher, display):
    w = harness.x_window(display, TITLE)
    points = [(w["x"] + 480, w["y"] + 20), (w["x"] + 480, w["y"] + 400), (5, 5)]
    # The compositor paints a moment after the page does.
    deadline = time.time() + 5
    while True:
        bar, body, outside = harness.root_pixels(display, points)
        if bar == (0x1b, 0x1b, 0x24) or time.time() > deadline:
            break
        time.sleep(0.1)
    eq(bar, (0x1b, 0x1b, 0x24), "painted title bar")
    eq(body, outside, "unpainted area shows the root window")


@check("app group answers from the application context")
def app_group(launcher, display):
    for command, expected in [("name", TITLE), ("version", VERSION),
                              ("identifier", IDENTIFIER), ("bundle_type", "deb"),
                              ("shell_version", "0.1.0")]:
        eq(launcher.invoke(f"plugin:app|{command}"), ("ok", expected), command)


@check("own commands reach the dispatcher; names are exact")
def own_commands(launcher, display):
    cases = [
        ("get_config", {"key": "WEBSITE_URL"}, ("ok", "https://quillan.example")),
        ("get_config", {}, ("err", "invalid args `key` for command `get_config`: "
                                   "command get_config missing required key key")),
        ("Get_config", {"key": "WEBSITE_URL"}, ("err", "Command Get_config not found")),
        ("get_config ", {"key": "WEBSITE_URL"}, ("err", "Command get_config  not found")),
        ("PLUGIN:app|name", {}, ("err", "Command PLUGIN:app|name not found")),
        # The other commands whose answers need no content server, in an empty home.
        ("start_game", {"clientName": None},
         ("err", "invalid args `clientName` for command `start_game`: "
                 "invalid type: null, expected a string")),
        ("clean_client", {}, ("err", "invalid args `manifest` for command `clean_client`: "
                                     "command clean_client missing required key manifest")),
        ("apply_update", {}, ("err", "No staged update to apply")),
        ("has_staged_update", {"ignored": 1}, ("ok", False)),
        ("read_client_files", {}, ("ok", {})),
        ("get_graphics_engine", {}, ("ok", 0)),
    ]
    for name, args, expected in cases:
        eq(launcher.invoke(name, args), expected, name)
    # The script-message path answers the same way as the scheme.
    reply = launcher.script("""
        const done = arguments[arguments.length - 1];
        window.webkit.messageHandlers.__shell.postMessage(JSON.stringify(
            {cmd: "get_config", body: JSON.stringify({key: "WEBSITE_URL"})}))
          .then(r => done(JSON.parse(r)), e => done(String(e)));""")
    eq(reply, {"ok": True, "value": "https://quillan.example"}, "script-message fallback")


@check("permission set: refusals, groups without a handler, the updater behind it")
def acl(launcher, display):
    cases = [
        ("plugin:window|minimize", "Command plugin:window|minimize not allowed by ACL"),
        ("plugin:window|set_size", "Command plugin:window|set_size not allowed by ACL"),
        ("plugin:app|Name", "Command plugin:app|Name not allowed by ACL"),
        ("plugin:opener|open_path", "Command plugin:opener|open_path not allowed by ACL"),
        ("plugin:tray|new", "Command plugin:tray|new not found"),
        ("plugin:menu|new", "Command plugin:menu|new not found"),
        ("plugin:updater|restart", "Command plugin:updater|restart not allowed by ACL"),
    ]
    for name, text in cases:
        eq(launcher.invoke(name), ("err", text), name)
    # Allowed, and answered by the self-updater itself (no network: the update is unknown).
    eq(launcher.invoke("plugin:updater|install", {"rid": 999}),
       ("err", "the update 999 is not known"), "plugin:updater|install")


@check("bad IPC bodies and names get their text, never a crash")
def bad_bodies(launcher, display):
    replies = launcher.script("""
        const done = arguments[arguments.length - 1];
        const post = (name, body, type) => fetch("launcher-ipc://localhost/" + name,
            {method: "POST", body, headers: {"Content-Type": type || "application/json"}})
            .then(r => r.json());
        Promise.all([
          post("plugin%3Aapp%7Cname", "{not json"),
          post("plugin%3Aapp%7Cname", "x".repeat(33 * 1024 * 1024)),
          post("", "{}"),
          post("get%20config", "{}"),
          post("get_config", "\\u0001", "application/octet-stream"),
          post("plugin%3Aevent%7Cemit", '{"event":"x","payload":' + "[".repeat(200000) + "]".repeat(200000) + "}"),
        ]).then(done, e => done(String(e)));""")
    eq(replies[0]["ok"], False)
    if not replies[0]["value"].startswith("IPC request body is not valid JSON: "):
        raise AssertionError(replies[0])
    eq(replies[1], {"ok": False, "value": "IPC request body is too large"}, "huge body")
    eq(replies[2], {"ok": False, "value": "IPC request names no command"}, "no name")
    eq(replies[3], {"ok": False, "value": "Command get config not found"}, "space")
    eq(replies[4], {"ok": False, "value": "invalid args `key` for command `get_config`: command "
                    "get_config expected a value for key key but the IPC call used a bytes "
                    "payload"}, "raw bytes")
    eq(replies[5], {"ok": False, "value": "IPC request body is nested too deeply"}, "deep")
    eq(launcher.invoke("plugin:app|name"), ("ok", TITLE), "still answering")


@check("Blob, File and FormData bodies get an error answer, never a crash")
def unreadable_bodies(launcher, display):
    replies = launcher.script("""
        const done = arguments[arguments.length - 1];
        const post = body => fetch("launcher-ipc://localhost/plugin%3Aapp%7Cname",
            {method: "POST", body, headers: {"Content-Type": "application/json"}})
            .then(r => r.json(), e => "network error: " + e);
        const form = new FormData();
        form.append("file", new File(["{}"], "a.json", {type: "application/json"}));
        Promise.all([post(new Blob(["{}"], {type: "application/json"})),
                     post(new File(["{}"], "a.json")), post(form)])
          .then(done, e => done(String(e)));""")
    eq(replies, [{"ok": False, "value": "IPC request body cannot be read"}] * 3, "answers")
    eq(launcher.invoke("plugin:app|name"), ("ok", TITLE), "still answering")


@check("an event reaches two listeners; unlisten stops one")
def events(launcher, display):
    got = launcher.script("""
        const done = arguments[arguments.length - 1];
        const seen = [];
        // Waits until listener b has seen `n`; a delivery to a for the same emit comes first.
        const until = n => new Promise((resolve, reject) => {
          const start = Date.now();
          const poll = () => seen.some(x => x[0] === "b" && x[2].n === n) ? resolve()
              : Date.now() - start > 10000 ? reject("no delivery of " + n) : setTimeout(poll, 20);
          poll();
        });
        (async () => {
          const s = window.__SHELL__;
          const off1 = await s.listen("e2e-ping", e => seen.push(["a", e.event, e.payload]));
          await s.listen("e2e-ping", e => seen.push(["b", e.event, e.payload]));
          await s.emit("e2e-ping", {n: 1});
          await until(1);
          await off1();
          await s.emit("e2e-ping", {n: 2});
          await until(2);
          done(seen.map(x => JSON.stringify(x)).sort());
        })().catch(e => done(String(e)));""")
    eq(got, sorted(json.dumps(x, separators=(",", ":")) for x in
                   [["a", "e2e-ping", {"n": 1}], ["b", "e2e-ping", {"n": 1}],
                    ["b", "e2e-ping", {"n": 2}]]), "deliveries")
    eq(launcher.invoke("plugin:event|listen", {"event": "bad name!", "handler": 1})[0], "err")


class RecordingServer:
    """A loopback HTTP server that records each request path."""

    def __init__(self, page):
        paths = self.paths = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                paths.append(self.path)
                body = page.encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *a):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()


@check("a remote origin gets no IPC: no frame of it loads, no navigation to it or to about:blank")
def remote_origin(launcher, display):
    page = """<script>
      fetch("launcher-ipc://localhost/plugin%3Aapp%7Cname", {method: "POST", body: "{}"})
        .then(r => r.text()).then(t => parent.postMessage("answered " + t, "*"),
                                  e => parent.postMessage("refused", "*"));
      </script>"""
    server = RecordingServer(page)
    try:
        heard = launcher.script("""
            const done = arguments[arguments.length - 1];
            const heard = [];
            window.addEventListener("message", e => heard.push(String(e.data)));
            const frame = document.createElement("iframe");
            frame.src = arguments[0] + "frame";
            document.body.appendChild(frame);
            setTimeout(() => { frame.remove(); done(heard); }, 1500);""", server.url)
        eq([h for h in heard if h.startswith("answered")], [], "answers to the remote frame")
        # An empty page is no page of ours either: it would leave a window with nothing in it.
        for target in (server.url + "top", "about:blank"):
            launcher.driver.execute_script("window.location.href = arguments[0];", target)
            time.sleep(1.0)
            eq(launcher.driver.current_url, "launcher://localhost/index.html", target)
        eq(server.paths, [], "requests that reached the remote server")
        eq(launcher.invoke("plugin:app|name"), ("ok", TITLE), "own page still answered")
    finally:
        server.close()


@check("opener: open_url within its scope, link clicks go to the default browser")
def opener(launcher, display, record):
    eq(launcher.invoke("plugin:opener|open_url", {"url": "https://example.invalid/direct"}),
       ("ok", None), "https")
    eq(launcher.invoke("plugin:opener|open_url", {"url": "file:///etc/passwd"}),
       ("err", "Not allowed to open url file:///etc/passwd"), "file address")
    launcher.driver.execute_script("""
        for (const [id, target, top] of [["blank", "_blank", 60], ["plain", "", 120]]) {
          const a = document.createElement("a");
          a.id = id; a.href = "https://example.invalid/" + id; a.textContent = id;
          if (target) a.target = target;
          a.style = `position:fixed;left:40px;top:${top}px;color:#fff;padding:8px`;
          document.body.appendChild(a);
        }""")
    launcher.driver.find_element(By.ID, "blank").click()
    plain = launcher.driver.find_element(By.ID, "plain")
    ActionChains(launcher.driver).key_down(Keys.CONTROL).click(plain).key_up(Keys.CONTROL).perform()

    def opened():
        if not os.path.exists(record):
            return None
        lines = open(record).read().split()
        return lines if len(lines) >= 3 else None
    lines = wait_for(opened, 15, "three opened addresses")
    eq(sorted(lines), ["https://example.invalid/blank", "https://example.invalid/direct",
                       "https://example.invalid/plain"], "opened")
    eq(launcher.driver.current_url, "launcher://localhost/index.html", "page stays")


@check("window drag: a press with any button moves the window until that button is let go")
def drag_any_button(launcher, display):
    # The page asks for the drag on a press, as the front end's title bar does.
    launcher.driver.execute_script("""
        window.e2eDrag = () => window.__SHELL__.invoke("plugin:window|start_dragging",
                                                       {label: "main"});
        document.getElementById("bar").addEventListener("mousedown", window.e2eDrag);""")
    try:
        for button, sign in ((1, 1), (2, -1), (3, 1)):
            before = harness.x_window(display, TITLE)
            harness.drag(display, before["x"] + 300, before["y"] + 20, button, sign * 60,
                         sign * 40)
            after = harness.x_window(display, TITLE)
            eq((after["x"] - before["x"], after["y"] - before["y"]), (sign * 60, sign * 40),
               f"moved with button {button}")
    finally:
        launcher.driver.execute_script(
            'document.getElementById("bar").removeEventListener("mousedown", window.e2eDrag);')


@check("dialog: a message opens a GTK dialog over the window; arguments are checked")
def dialog(launcher, display):
    eq(launcher.invoke("plugin:dialog|ask", {"title": "x"}),
       ("err", "invalid args `message` for command `ask`: command ask missing required key "
               "message"), "ask without a message")
    # Not awaited: the answer comes when the user closes the dialog.
    launcher.driver.execute_script(
        "window.__SHELL__.invoke('plugin:dialog|message', {message: 'Hello', title: 'E2E dialog'})")
    wait_for(lambda: harness.x_window(display, "E2E dialog"), 10, "the dialog window")


@check("store: settings.json after a set and after exit")
def store(launcher, display, home):
    path = os.path.join(home.data, IDENTIFIER, "settings.json")
    status, rid = launcher.invoke("plugin:store|load",
                                  {"path": "settings.json",
                                   "options": {"autoSave": True, "defaults": {}}})
    eq(status, "ok", "load")
    eq(launcher.invoke("plugin:store|set", {"rid": rid, "key": "autoPlay", "value": True}),
       ("ok", None), "set")
    wait_for(lambda: os.path.exists(path) and harness.read_json(path) == {"autoPlay": True},
             15, "the auto-saved file")
    launcher.invoke("plugin:store|set", {"rid": rid, "key": "closeOnLaunch", "value": False})
    try:
        launcher.invoke("plugin:process|exit", {"code": 0})
    except Exception:
        pass  # the page may go away before the answer
    if not launcher.wait_exit():
        raise AssertionError("launcher did not exit")
    eq(harness.read_json(path), {"autoPlay": True, "closeOnLaunch": False}, "file after exit")


@check("a damaged configuration document: status 101, its message, no window")
def bad_config(display, home):
    binary = os.path.join(BUILD, "launcher_bad_config")
    out = subprocess.run([binary], env=home.env(display), capture_output=True, text=True,
                         timeout=30)
    eq(out.returncode, 101, "exit status")
    if not out.stderr.startswith("Invalid launcher-config.json"):
        raise AssertionError(out.stderr)
    eq(harness.x_window(display, TITLE), None, "window")


@check("start_download and repair_client against the sample content server, with events")
def download_round_trip(launcher, display, home):
    got = launcher.script("""
        const done = arguments[arguments.length - 1];
        const seen = {};
        (async () => {
          const s = window.__SHELL__;
          for (const name of ["download-progress", "download-complete", "update-staged"])
            await s.listen(name, e => { seen[name] = e.payload; });
          const download = await s.invoke("start_download", {});
          const complete = seen["download-complete"];
          const repair = await s.invoke("repair_client", {});
          const files = await s.invoke("read_client_files", {});
          done({download, repair, complete, staged: "update-staged" in seen,
                progress: "download-progress" in seen, varno: "varno" in files});
        })().catch(e => done(String(e)));""")
    eq(got["download"], None, "start_download")
    eq(got["repair"], None, "repair_client")
    eq(got["complete"]["success"], True, "download-complete")
    eq((got["progress"], got["staged"], got["varno"]), (True, False, True), "events and files")


@check("title bar operations: start_dragging answers, close ends the launcher")
def close_window(launcher, display):
    eq(launcher.invoke("plugin:window|start_dragging"), ("ok", None), "start_dragging")
    try:
        launcher.invoke("plugin:window|close")
    except Exception:
        pass  # the page may go away before the answer
    if not launcher.wait_exit():
        raise AssertionError("launcher did not exit")
    eq(harness.x_window(display, TITLE), None, "window")


@check("no display: status 101 and the failed run's message")
def no_display(display, home):
    env = {k: v for k, v in home.env(display).items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    out = subprocess.run([os.path.join(BUILD, "launcher")], env=env, capture_output=True,
                         text=True, timeout=30)
    eq(out.returncode, 101, "exit status")
    eq(out.stderr.strip(), "error while running the launcher application: cannot open display")


@check("a termination signal: the plugins' exits run, leftovers of an earlier run are gone")
def terminated(display):
    home = harness.Home()
    tmp = os.path.join(home.root, "tmp")
    stale = os.path.join(tmp, "quillan-launcher-update-e2eOld")
    os.makedirs(stale)
    with open(os.path.join(stale, "launcher-update-aaaaaa.deb"), "wb") as f:
        f.write(b"left by a killed launcher")
    base_env = home.env
    home.env = lambda display: {**base_env(display), "TMPDIR": tmp}
    launcher = harness.Launcher(os.path.join(BUILD, "launcher"), display, home)
    try:
        wait_for(lambda: not os.path.exists(stale), 10, "the stale update directory removed")
        path = os.path.join(home.data, IDENTIFIER, "settings.json")
        # Saved an hour after the change, or when the launcher ends: here, by the signal.
        status, rid = launcher.invoke("plugin:store|load",
                                      {"path": "settings.json",
                                       "options": {"autoSave": 3600000, "defaults": {}}})
        eq(status, "ok", "load")
        eq(launcher.invoke("plugin:store|set", {"rid": rid, "key": "autoPlay", "value": True}),
           ("ok", None), "set")
        eq(os.path.exists(path), False, "settings.json before the signal")
        os.kill(launcher.pid, signal.SIGTERM)
        if not launcher.wait_exit():
            raise AssertionError("the launcher did not end on SIGTERM")
        eq(harness.read_json(path), {"autoPlay": True}, "settings.json after the signal")
    finally:
        launcher.close()
        home.close()


def install_recorder(home):
    """A default handler for web addresses that appends each address to a file."""
    record = os.path.join(home.root, "opened.txt")
    apps = os.path.join(home.data, "applications")
    os.makedirs(apps, exist_ok=True)
    script = os.path.join(home.root, "record.sh")
    with open(script, "w") as f:
        f.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{record}'\n")
    os.chmod(script, 0o755)
    with open(os.path.join(apps, "recorder.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Recorder\n"
                f"Exec={script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
    with open(os.path.join(home.config, "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/http=recorder.desktop\n"
                "x-scheme-handler/https=recorder.desktop\n")
    return record


def main():
    display = harness.Display()
    home = harness.Home()
    try:
        record = install_recorder(home)
        launcher = harness.Launcher(os.path.join(BUILD, "launcher"), display, home)
        try:
            wait_for(lambda: launcher.driver.execute_script(
                "return document.getElementById('bar').dataset.ready === '1'"), 10,
                "the page's script")
            window_geometry(launcher, display)
            transparency(launcher, display)
            app_group(launcher, display)
            own_commands(launcher, display)
            acl(launcher, display)
            bad_bodies(launcher, display)
            unreadable_bodies(launcher, display)
            events(launcher, display)
            remote_origin(launcher, display)
            opener(launcher, display, record)
            drag_any_button(launcher, display)
            dialog(launcher, display)
            store(launcher, display, home)
        finally:
            launcher.close()
        sample = harness.SampleServer(BUILD, home)
        launcher = harness.Launcher(os.path.join(BUILD, "launcher_sample_config"), display, home)
        try:
            download_round_trip(launcher, display, home)
            close_window(launcher, display)
        finally:
            launcher.close()
            sample.close()
        player_flows.run(BUILD, display)
        bad_config(display, home)
        no_display(display, home)
        terminated(display)
        shell_recovery.run(BUILD, display)
    finally:
        home.close()
        display.close()
    failed = [name for name, error in results if error]
    print(f"{len(results) - len(failed)} passed, {len(failed)} failed")
    return 1 if failed else 0


def in_own_pid_namespace():
    """Runs this script again in a PID namespace of its own, where unshare is allowed (see
    tools/in_own_pid_namespace.sh): its launchers look for a running game among every process
    they see, and must never see the games of another checkout's suite run at the same time."""
    if os.environ.get("LAUNCHER_E2E_OWN_PIDS") == "1":
        return
    os.environ["LAUNCHER_E2E_OWN_PIDS"] = "1"
    wrapper = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                           "in_own_pid_namespace.sh")
    os.execv(wrapper, [wrapper, sys.executable, *sys.argv])


if __name__ == "__main__":
    in_own_pid_namespace()
    sys.exit(main())
