#!/usr/bin/python3
"""Start-up benchmark: time from process start to the page's first load finished, and the
memory (PSS) of the program with all its web processes, for the launcher and for a minimal
WebKitGTK program that shows the same page (the front end the build embedded) from disk, in one run under a private Xvfb.

    bench/startup.py [--build build] [--runs 5] [--settle 2.0]

Each run starts the program fresh; the best time of --runs and the median PSS (measured
--settle seconds after the load) are reported with the launcher/minimal ratio (target: at
most 1.2).
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def descendants(pid):
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo += harness.children(p)
    return out


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def embedded_dist(build):
    """The front-end directory the build embedded (LAUNCHER_FRONTEND_DIST in its cache)."""
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("LAUNCHER_FRONTEND_DIST:"):
                return line.split("=", 1)[1].strip()
    return os.path.join(REPO, "app", "page")


def one_run(argv, env, settle):
    start = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            text=True)
    try:
        for line in proc.stderr:
            if line.startswith("first-load-finished "):
                elapsed = int(line.split()[1]) / 1e6 - start
                break
        else:
            raise RuntimeError(f"{argv[0]} ended before its first load")
        time.sleep(settle)
        pss = sum(pss_kib(p) for p in descendants(proc.pid))
        return elapsed, pss
    finally:
        for p in reversed(descendants(proc.pid)):
            try:
                os.kill(p, 15)
            except OSError:
                pass
        proc.wait(10)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(REPO, "build"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--settle", type=float, default=2.0)
    a = ap.parse_args()
    display = harness.Display()
    home = harness.Home()
    try:
        env = home.env(display)
        env["LAUNCHER_REPORT_FIRST_LOAD"] = "1"
        page = "file://" + os.path.join(embedded_dist(a.build), "index.html")
        programs = {
            "launcher": [os.path.join(a.build, "launcher")],
            "minimal": [os.path.join(a.build, "bench_minimal_webview"), page],
        }
        figures = {}
        for name, argv in programs.items():
            runs = [one_run(argv, env, a.settle) for _ in range(a.runs)]
            figures[name] = (min(t for t, _ in runs), statistics.median(p for _, p in runs))
            print(f"{name:9s} first load {figures[name][0] * 1000:7.1f} ms   "
                  f"PSS {figures[name][1] / 1024:7.1f} MiB", flush=True)
        lt, lm = figures["launcher"]
        mt, mm = figures["minimal"]
        print(f"ratio     time {lt / mt:.2f}   memory {lm / mm:.2f}   (target: at most 1.2)")
    finally:
        home.close()
        display.close()


if __name__ == "__main__":
    main()
