"""Test harness for the launcher window: a private X display with a compositing manager,
WebKitWebDriver on a free loopback port, temporary home and data directories, and a W3C
session that drives the real `launcher` binary started with `--automation`."""
import base64
import http.server
import json
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import traceback

from selenium import webdriver
from selenium.webdriver.webkitgtk.options import Options


results = []  # (check name, None or the exception it failed with), in the order run


def check(name):
    """Makes `fn` a named check: its outcome is printed and recorded, a failure never stops
    the checks after it."""
    def wrap(fn):
        def run(*args):
            start = time.monotonic()
            try:
                fn(*args)
                results.append((name, None))
                print(f"ok     {name} ({time.monotonic() - start:.1f} s)", flush=True)
            except Exception as e:
                results.append((name, e))
                print(f"FAILED {name}: {e!r}", flush=True)
                traceback.print_exc()
        return run
    return wrap


def eq(actual, expected, what=""):
    if actual != expected:
        raise AssertionError(f"{what}: expected {expected!r}, got {actual!r}")


def wait_for(predicate, timeout=5.0, what="condition"):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Display:
    """Xvfb on a display number it picks itself, plus xcompmgr for transparency."""

    def __init__(self, width=1280, height=1024):
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", f"{width}x{height}x24", "-nolisten", "tcp"],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number
        self.width, self.height = width, height
        self.compositor = subprocess.Popen(["xcompmgr", "-n"], env=dict(os.environ, DISPLAY=self.name),
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.3)

    def close(self):
        for p in (self.compositor, self.xvfb):
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()


class Home:
    """A temporary HOME with XDG data and config directories inside it."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="launcher-e2e-")
        self.data = os.path.join(self.root, "data")
        self.config = os.path.join(self.root, "config")
        os.makedirs(self.data)
        os.makedirs(self.config)

    def env(self, display):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "DBUS_"))}
        env.update(HOME=self.root, XDG_DATA_HOME=self.data, XDG_CONFIG_HOME=self.config,
                   XDG_CACHE_HOME=os.path.join(self.root, "cache"), DISPLAY=display.name,
                   NO_AT_BRIDGE="1", GIO_USE_VFS="local")
        return env

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


def children(pid):
    try:
        out = []
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                out += [int(x) for x in f.read().split()]
        return out
    except OSError:
        return []


class Launcher:
    """One launcher started through WebKitWebDriver. Its output and the driver's, the page's
    console among them, go to a log file of its own in the home."""

    def __init__(self, binary, display, home):
        self.port = free_port()
        self.env = home.env(display)
        fd, self.log_path = tempfile.mkstemp(prefix="webdriver-", suffix=".log", dir=home.root)
        self.driver_log = os.fdopen(fd, "w")
        self.service = subprocess.Popen(
            ["WebKitWebDriver", f"--port={self.port}", "--host=127.0.0.1"], env=self.env,
            stdout=self.driver_log, stderr=subprocess.STDOUT)
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                break
            except OSError:
                time.sleep(0.05)
        options = Options()
        options.binary_location = binary
        options.add_argument("--automation")
        options.set_capability("browserName", "launcher")
        self.driver = webdriver.Remote(command_executor=f"http://127.0.0.1:{self.port}",
                                       options=options)
        self.driver.set_script_timeout(20)
        kids = children(self.service.pid)
        self.pid = kids[0] if kids else None

    def invoke(self, name, args=None):
        """Calls window.__SHELL__.invoke; returns ("ok", value) or ("err", value)."""
        return tuple(self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "window.__SHELL__.invoke(arguments[0], arguments[1])"
            ".then(v => done(['ok', v]), e => done(['err', e]));", name,
            {} if args is None else args))

    def script(self, body, *args):
        """Runs an async script whose last argument is the completion callback."""
        return self.driver.execute_async_script(body, *args)

    def console(self):
        """The lines the page wrote to its console so far."""
        with open(self.log_path, errors="replace") as f:
            return [line.rstrip("\n") for line in f if "CONSOLE " in line]

    def wait_exit(self, timeout=10):
        """Waits for the launcher process to end; True when it did."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.pid is None:
                return True
            try:
                with open(f"/proc/{self.pid}/stat") as stat:
                    # The state follows the parenthesised name, which may hold blanks.
                    if stat.read().rsplit(")", 1)[1].split()[0] == "Z":
                        return True
            except (FileNotFoundError, ProcessLookupError):
                return True  # already reaped
            time.sleep(0.05)
        return False

    def close(self):
        try:
            self.driver.quit()
        except Exception:
            pass
        self.service.terminate()
        try:
            self.service.wait(5)
        except subprocess.TimeoutExpired:
            self.service.kill()
        if self.pid and os.path.exists(f"/proc/{self.pid}"):
            try:
                os.kill(self.pid, 9)
            except OSError:
                pass
        self.driver_log.close()


CONTENT_SERVER = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "tools", "content_server.py")


class SampleServer:
    """tools/content_server.py demo on the port that launcher_sample_config was built for,
    serving the sample game (version 1) from the home's "server" directory and logging the
    path of every request. `manifest_delay` holds each manifest answer back that long."""

    def __init__(self, build, home, manifest_delay=0.0):
        with open(os.path.join(build, "embedded", "sample_config", "launcher-config.json")) as f:
            url = json.load(f)["S3_CDN_URL"]["linux"]
        port = url.split("127.0.0.1:")[1].split("/")[0]
        self.root = os.path.join(home.root, "server")
        self.log = os.path.join(home.root, "server-requests.log")
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", CONTENT_SERVER, "demo", self.root, "--port", port,
             "--log", self.log, "--manifest-delay", str(manifest_delay)],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("listening on"):
            rest = self.proc.communicate(timeout=5)[0]
            raise RuntimeError(f"sample content server did not start: {line + rest}")

    def requests(self):
        """The paths asked for so far, in order."""
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return f.read().split()

    def publish(self, version, files):
        """Writes `files` ({relative path: text}) into the sample game and publishes it anew
        as `version`: a new archive and manifest that the running server hands out."""
        source = os.path.join(self.root, "source")
        for rel, text in files.items():
            with open(os.path.join(source, rel), "w") as f:
                f.write(text)
        subprocess.run(["/usr/bin/python3", CONTENT_SERVER, "build", source,
                        os.path.join(self.root, "client", "linux", "latest"),
                        "--version", str(version)], check=True)

    def close(self):
        self.proc.terminate()
        self.proc.wait(5)


def processes_named(name, cwd_under):
    """Pids of the processes called `name` whose working directory lies below `cwd_under`
    (so that a game client of another run on this machine is never taken for ours). A child
    that one of them has forked and not yet replaced (the sample client's shell between fork
    and exec) is that process still, not a second one."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/comm") as f:
                if f.read().strip() != name:
                    continue
            if os.readlink(f"/proc/{entry}/cwd").startswith(cwd_under + os.sep):
                with open(f"/proc/{entry}/stat") as f:
                    # The parent's pid is the second field after the parenthesised name.
                    found[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            pass  # ended while we looked, or not ours to read
    return [pid for pid, parent in found.items() if parent not in found]


def stop_process(pid):
    """Ends `pid` and the children it has now: SIGTERM, then SIGKILL after 5 s."""
    kids = children(pid)
    for target in [pid] + kids:
        try:
            os.kill(target, 15)
        except OSError:
            pass
    deadline = time.time() + 5
    for target in [pid] + kids:
        while running(target) and time.time() < deadline:
            time.sleep(0.05)
        if running(target):
            try:
                os.kill(target, 9)
            except OSError:
                pass


def running(pid):
    """True while `pid` exists and has not ended (a zombie waiting to be reaped has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            # The state follows the parenthesised name, which may hold blanks.
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def x_window(display, title):
    """(x, y, width, height, depth) of the top-level window with `title`, or None."""
    env = dict(os.environ, DISPLAY=display.name)
    out = subprocess.run(["xwininfo", "-name", title], env=env, capture_output=True, text=True)
    if out.returncode != 0:
        return None
    info = {}
    for line in out.stdout.splitlines():
        if ":" in line:
            k, v = line.strip().split(":", 1)
            info[k.strip()] = v.strip()
    wid = out.stdout.split("Window id:")[1].split()[0]
    return dict(id=wid, x=int(info["Absolute upper-left X"]), y=int(info["Absolute upper-left Y"]),
                width=int(info["Width"]), height=int(info["Height"]), depth=int(info["Depth"]))


def xdotool(display, *args):
    """Real pointer input on the X display (WebDriver's input never reaches the X server)."""
    subprocess.run(["xdotool", *map(str, args)], env=dict(os.environ, DISPLAY=display.name),
                   check=True)


def drag(display, x, y, button, dx, dy, steps=10, started=None):
    """Presses `button` at (x, y), moves by (dx, dy) in `steps` even steps and lets it go. The
    move begins when `started()` is true, or half a second after the press."""
    xdotool(display, "mousemove", x, y, "mousedown", button)
    if started:
        wait_for(started, 10, f"the drag with button {button} to start")
    else:
        time.sleep(0.5)  # the drag starts once the page's request reaches the shell
    for step in range(1, steps + 1):
        xdotool(display, "mousemove", x + dx * step // steps, y + dy * step // steps)
        time.sleep(0.03)
    xdotool(display, "mouseup", button)


def x_property(display, window_id, name):
    env = dict(os.environ, DISPLAY=display.name)
    out = subprocess.run(["xprop", "-id", window_id, name], env=env, capture_output=True, text=True)
    return out.stdout.strip()


def root_pixels(display, points):
    """Colours (r, g, b) of the root window's composited image at `points`."""
    env = dict(os.environ, DISPLAY=display.name)
    png = subprocess.run(["import", "-window", "root", "-depth", "8", "rgb:-"], env=env, capture_output=True,
                         check=True).stdout
    return [tuple(png[(y * display.width + x) * 3:(y * display.width + x) * 3 + 3])
            for x, y in points]


def read_json(path):
    with open(path) as f:
        return json.load(f)


TLS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures", "tls")


class MinisignKey:
    """A minisign key pair made now, without a password, in `directory`."""

    def __init__(self, directory, name):
        self.pub = os.path.join(directory, name + ".pub")
        self.key = os.path.join(directory, name + ".key")
        subprocess.run(["minisign", "-G", "-W", "-q", "-p", self.pub, "-s", self.key],
                       check=True, stdout=subprocess.DEVNULL)

    def sign(self, path):
        """The signature of `path` as an update manifest carries it: base64 of the file."""
        subprocess.run(["minisign", "-S", "-q", "-s", self.key, "-m", path, "-x", path + ".minisig",
                        "-t", "launcher update"], check=True, stdout=subprocess.DEVNULL)
        with open(path + ".minisig", "rb") as f:
            return base64.b64encode(f.read()).decode()


def launcher_package(directory, version, filler=256 * 1024):
    """A Debian package that would pass for the launcher at `version` (its name, its version,
    `filler` random bytes in one file), built by dpkg-deb in `directory`; its path."""
    root = os.path.join(directory, "package")
    os.makedirs(os.path.join(root, "DEBIAN"))
    os.makedirs(os.path.join(root, "usr", "share", "quillan-launcher"))
    with open(os.path.join(root, "DEBIAN", "control"), "w") as f:
        f.write(f"Package: quillan-launcher\nVersion: {version}\nArchitecture: amd64\n"
                "Maintainer: Launcher tests <tests@localhost>\nDescription: e2e update\n")
    with open(os.path.join(root, "usr", "share", "quillan-launcher", "filler"), "wb") as f:
        f.write(os.urandom(filler))
    deb = os.path.join(directory, f"quillan-launcher_{version}_amd64.deb")
    subprocess.run(["dpkg-deb", "--root-owner-group", "-Znone", "--build", root, deb], check=True,
                   stdout=subprocess.DEVNULL)
    return deb


class UpdateServer:
    """The launcher update endpoint over HTTPS on 127.0.0.1:`port` (the test CA's server
    certificate): the answer of `path` offers `version` with the package `package` (bytes) and
    its `signature`. The package's first half goes out at once, the rest only after
    `release()`, so that a test can see the download midway."""

    def __init__(self, port, path, version, package, signature):
        self.sent = 0
        self.requests = []
        self.released = threading.Event()
        server = self
        base = f"https://127.0.0.1:{port}"
        answer = json.dumps({"version": version, "notes": "e2e", "pub_date": "2026-01-01T00:00:00Z",
                             "platforms": {"linux-x86_64-deb": {"url": base + "/package.deb",
                                                                "signature": signature}}}).encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server.requests.append(self.path)
                body = answer if self.path == path else package if self.path == "/package.deb" else None
                if body is None:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                half = len(body) // 2 if body is package else len(body)
                self.wfile.write(body[:half])
                self.wfile.flush()
                if half < len(body):
                    server.released.wait(30)
                    self.wfile.write(body[half:])
                if body is package:
                    server.sent += len(body)

            def log_message(self, *a):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(TLS, "server.pem"), os.path.join(TLS, "server.key"))
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def release(self):
        self.released.set()

    def close(self):
        self.released.set()
        self.httpd.shutdown()
        self.httpd.server_close()
