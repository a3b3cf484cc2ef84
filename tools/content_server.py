#!/usr/bin/python3
"""Sample content server for tests, `make run` and acceptance tests (standard library only).

Usage:
  content_server.py sample-client OUT [--data-bytes N] [--exe-name NAME]
      Writes a small sample game client into OUT: the executable "varno" (the name of the
      linux CLIENTS entry; --exe-name for another), a shell script that stays running until it
      gets SIGTERM, SIGINT or SIGHUP, or is killed, and a few data files. --data-bytes adds
      OUT/data/bulk.bin of N pseudo-random bytes (for benchmarks).
  content_server.py build SRC OUT [--name client.zip] [--version N] [--stored]
      Packs every regular file below SRC into the ZIP archive OUT/NAME (Deflate, or stored
      with --stored) and writes OUT/manifest.json:
        {"version": N, "files": {"rel/path": {"size": S, "hash": MD5}, ...},
         "archive": {"name": NAME, "size": S, "hash": MD5}}
  content_server.py config PORT [--out FILE] [--news]
      Writes the launcher configuration document (app/launcher-config.json) with the linux
      content-server address set to http://127.0.0.1:PORT/client/linux/latest; to standard
      output without --out. --news also sets API_URL to http://127.0.0.1:PORT, so that the
      page reads the sample news of `demo` from the server.
  content_server.py serve ROOT [--port P] [fault options]
      Serves the files below ROOT over HTTP/1.1 on 127.0.0.1 (the query string is ignored).
      Every answer carries "Access-Control-Allow-Origin: *", since the page (origin
      launcher://localhost) reads the news cross-origin.
      --port 0 (the default) takes any free port. Prints "listening on http://127.0.0.1:PORT"
      once it accepts connections. Fault options, for tests of a misbehaving server; they
      apply to every request except those for manifest.json:
        --archive-fault truncate   declare the full length, send half the body, then close
        --archive-fault extra      declare 100 bytes less than the body, then send it all
        --archive-fault no-length  send no Content-Length; the end of the body closes
        --archive-fault status:N   answer with status N (and the file as the body)
        --archive-fault redirect-loop  answer every request with a redirect to itself
        --manifest-delay SECONDS   wait that long before answering a manifest request
      --log FILE appends the path of every request, one a line, to FILE.
  content_server.py demo ROOT [--port P] [--log FILE] [--manifest-delay SECONDS]
      For `make run`: puts a sample client below ROOT/source (unless there is one), builds it
      into ROOT/client/linux/latest, writes the sample news to ROOT/launcher/news.php and
      ROOT/launcher-config.json (with --news) for the chosen port, and serves ROOT.
"""

import argparse
import hashlib
import http.server
import json
import os
import random
import socket
import socketserver
import sys
import time
import zipfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CLIENT_PATH = "client/linux/latest"

CLIENT_SCRIPT = """#!/bin/sh
# Sample game client: runs until it is closed with SIGTERM, SIGINT or SIGHUP, or killed.
trap 'exit 0' TERM INT HUP
echo "varno sample client running (pid $$)"
while :; do sleep 1 & wait $!; done
"""


def md5_of(path):
    digest = hashlib.md5()
    with open(path, "rb") as f:
        while True:
            block = f.read(1 << 20)
            if not block:
                return digest.hexdigest()
            digest.update(block)


def sample_client(out, data_bytes=0, exe_name="varno"):
    for sub in ("data/things", "modules"):
        os.makedirs(os.path.join(out, sub), exist_ok=True)
    exe = os.path.join(out, exe_name)
    with open(exe, "w") as f:
        f.write(CLIENT_SCRIPT)
    os.chmod(exe, 0o755)
    files = {
        "README.txt": "Varno sample client.\n",
        "modules/game.otmod": "Module\n  name: game\n",
        "data/things/items.otml": "".join(f"item {i}\n" for i in range(200)),
        "data/sprites.spr": random.Random(7).randbytes(70000),
    }
    for rel, content in files.items():
        mode = "wb" if isinstance(content, bytes) else "w"
        with open(os.path.join(out, rel), mode) as f:
            f.write(content)
    if data_bytes:
        rng = random.Random(1)
        with open(os.path.join(out, "data", "bulk.bin"), "wb") as f:
            left = data_bytes
            while left:
                n = min(left, 1 << 20)
                f.write(rng.randbytes(n))
                left -= n


def build(src, out, name="client.zip", version=1, stored=False):
    os.makedirs(out, exist_ok=True)
    archive = os.path.join(out, name)
    method = zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED
    files = {}
    with zipfile.ZipFile(archive, "w", method) as z:
        for root, dirs, names in os.walk(src):
            dirs.sort()
            for n in sorted(names):
                path = os.path.join(root, n)
                if os.path.islink(path) or not os.path.isfile(path):
                    continue
                rel = os.path.relpath(path, src).replace(os.sep, "/")
                z.write(path, rel)
                files[rel] = {"size": os.path.getsize(path), "hash": md5_of(path)}
    manifest = {
        "version": version,
        "files": files,
        "archive": {"name": name, "size": os.path.getsize(archive), "hash": md5_of(archive)},
    }
    with open(os.path.join(out, "manifest.json"), "w") as f:
        json.dump(manifest, f, indent=2)
    return manifest


NEWS_PATH = "launcher/news.php"

# The page's news list: type (its chip), date and title of each entry, newest first.
SAMPLE_NEWS = [
    {"type": "update", "date": "2026-12-01", "title": "Sample client 1 is out"},
    {"type": "event", "date": "2026-11-24", "title": "Winter festival on the sample server"},
    {"type": "news", "date": "2026-11-10", "title": "Welcome to the Quillan Launcher"},
]


def config_document(port, news=False):
    with open(os.path.join(REPO, "app", "launcher-config.json")) as f:
        doc = json.load(f)
    doc["S3_CDN_URL"]["linux"] = f"http://127.0.0.1:{port}/{CLIENT_PATH}"
    if news:
        doc["API_URL"] = f"http://127.0.0.1:{port}"
    return json.dumps(doc, indent=2) + "\n"


def write_news(root):
    path = os.path.join(root, NEWS_PATH)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        json.dump(SAMPLE_NEWS, f, indent=2)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = "."
    archive_fault = None
    manifest_delay = 0.0
    log_path = None

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if self.log_path:
            # One short append per line: lines of concurrent requests never interleave.
            with open(self.log_path, "a") as log:
                log.write(path + "\n")
        is_manifest = path.endswith("/manifest.json")
        if is_manifest and self.manifest_delay:
            time.sleep(self.manifest_delay)
        fault = None if is_manifest else self.archive_fault
        if fault == "redirect-loop":
            self.send_response(302)
            self.send_header("Location", self.path)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        local = os.path.normpath(os.path.join(self.root, path.lstrip("/")))
        inside = local == self.root or local.startswith(self.root + os.sep)
        if not inside or not os.path.isfile(local):
            body = b"not found\n"
            self.send_response(404)
            self.send_header("Access-Control-Allow-Origin", "*")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        size = os.path.getsize(local)
        status = int(fault.split(":", 1)[1]) if fault and fault.startswith("status:") else 200
        self.send_response(status)
        # The page reads the news from its own origin; no request sends credentials.
        self.send_header("Access-Control-Allow-Origin", "*")
        send = size
        if fault == "truncate":
            self.send_header("Content-Length", str(size))
            send = size // 2
        elif fault == "extra":
            self.send_header("Content-Length", str(max(size - 100, 0)))
        elif fault == "no-length":
            self.send_header("Connection", "close")
        else:
            self.send_header("Content-Length", str(size))
        self.end_headers()
        with open(local, "rb") as f:
            try:
                self.connection.sendfile(f, 0, send) if send else None
            except (BrokenPipeError, ConnectionResetError):
                pass
        if fault in ("truncate", "extra", "no-length"):
            self.close_connection = True


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # A client that drops a kept-alive connection is no fault of the server.
        if not isinstance(sys.exc_info()[1], (ConnectionResetError, BrokenPipeError)):
            super().handle_error(request, client_address)


def serve(root, port, archive_fault=None, manifest_delay=0.0, log_path=None):
    Handler.root = os.path.abspath(root)
    Handler.archive_fault = archive_fault
    Handler.manifest_delay = manifest_delay
    Handler.log_path = log_path
    server = Server(("127.0.0.1", port), Handler)
    print(f"listening on http://127.0.0.1:{server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


def main():
    p = argparse.ArgumentParser(description="Sample content server")
    sub = p.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("sample-client")
    s.add_argument("out")
    s.add_argument("--data-bytes", type=int, default=0)
    s.add_argument("--exe-name", default="varno")
    b = sub.add_parser("build")
    b.add_argument("src")
    b.add_argument("out")
    b.add_argument("--name", default="client.zip")
    b.add_argument("--version", type=int, default=1)
    b.add_argument("--stored", action="store_true")
    c = sub.add_parser("config")
    c.add_argument("port", type=int)
    c.add_argument("--out")
    c.add_argument("--news", action="store_true")
    v = sub.add_parser("serve")
    v.add_argument("root")
    v.add_argument("--port", type=int, default=0)
    v.add_argument("--archive-fault")
    v.add_argument("--manifest-delay", type=float, default=0.0)
    v.add_argument("--log")
    d = sub.add_parser("demo")
    d.add_argument("root")
    d.add_argument("--port", type=int, default=0)
    d.add_argument("--log")
    d.add_argument("--manifest-delay", type=float, default=0.0)
    a = p.parse_args()

    if a.cmd == "sample-client":
        sample_client(a.out, a.data_bytes, a.exe_name)
    elif a.cmd == "build":
        build(a.src, a.out, a.name, a.version, a.stored)
    elif a.cmd == "config":
        text = config_document(a.port, a.news)
        if a.out:
            with open(a.out, "w") as f:
                f.write(text)
        else:
            sys.stdout.write(text)
    elif a.cmd == "serve":
        serve(a.root, a.port, a.archive_fault, a.manifest_delay, a.log)
    elif a.cmd == "demo":
        source = os.path.join(a.root, "source")
        if not os.path.isdir(source):
            sample_client(source)
        build(source, os.path.join(a.root, CLIENT_PATH))
        write_news(a.root)
        port = a.port
        if port == 0:
            with socket.socket() as probe:
                probe.bind(("127.0.0.1", 0))
                port = probe.getsockname()[1]
        with open(os.path.join(a.root, "launcher-config.json"), "w") as f:
            f.write(config_document(port, news=True))
        serve(a.root, port, manifest_delay=a.manifest_delay, log_path=a.log)


if __name__ == "__main__":
    main()
