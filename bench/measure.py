"""What every benchmark of bench/run.py shares: a static server on a free loopback port,
one timed run with its peak memory, alternated runs of the launcher's side and the
reference, and the table of figures."""

import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field


def log(text):
    print(text, file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class StaticServer:
    """nginx serving ROOT on 127.0.0.1 (a free port), in the foreground of its own process;
    its configuration, logs and pid file live in a directory of its own."""

    def __init__(self, root):
        self.dir = tempfile.mkdtemp(prefix="bench-nginx-")
        self.port = free_port()
        conf = os.path.join(self.dir, "nginx.conf")
        # Started by root, the workers would run as an unprivileged user that cannot read
        # below private temporary directories.
        user = "user root root;" if os.geteuid() == 0 else ""
        with open(conf, "w") as f:
            f.write(f"""
{user}
daemon off;
worker_processes 2;
pid {self.dir}/nginx.pid;
error_log {self.dir}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  types {{ application/json json; application/zip zip; }}
  default_type application/octet-stream;
  client_body_temp_path {self.dir}/body;
  proxy_temp_path {self.dir}/proxy;
  fastcgi_temp_path {self.dir}/fastcgi;
  uwsgi_temp_path {self.dir}/uwsgi;
  scgi_temp_path {self.dir}/scgi;
  server {{
    listen 127.0.0.1:{self.port};
    root {root};
  }}
}}
""")
        self.proc = subprocess.Popen(["nginx", "-c", conf, "-p", self.dir],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if self.proc.poll() is not None:
                    raise RuntimeError("nginx did not start: " + self.error_log())
                time.sleep(0.05)
        self.url = f"http://127.0.0.1:{self.port}"

    def check(self, path):
        """Fails unless `path` is served (a benchmark must not time error pages)."""
        subprocess.run(["curl", "-sfI", "-o", "/dev/null", f"{self.url}/{path}"], check=True)

    def error_log(self):
        try:
            with open(os.path.join(self.dir, "error.log")) as f:
                return f.read()[-2000:]
        except OSError:
            return ""

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


@dataclass
class Sample:
    seconds: float
    memory_kib: int  # peak RSS of the process tree, or PSS where the case says so


def timed(argv, env=None, cwd=None):
    """Runs argv to its end: its wall time and the peak RSS of it and its waited-for
    children. Its output is thrown away; a failure ends the benchmark. GNU time reads the
    peak: a child forked straight from this interpreter would count the interpreter's pages
    it had before exec."""
    with tempfile.NamedTemporaryFile("r", prefix="bench-rss-") as report:
        start = time.perf_counter()
        proc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name] + argv, env=env,
                              cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - start
        if proc.returncode != 0:
            raise RuntimeError(f"failed ({proc.returncode}): {' '.join(argv)}\n"
                               f"{proc.stderr.decode(errors='replace')[-2000:]}")
        return Sample(elapsed, int(report.read().split()[-1]))


def pinned(argv, cpus):
    return ["taskset", "-c", cpus] + argv if cpus else argv


@dataclass
class Row:
    name: str
    cores: str
    launcher: str
    reference: str
    launcher_value: float
    reference_value: float
    ratio: float
    target: str
    memory: str  # what the memory figures are: "peak RSS" or "PSS"
    launcher_memory: str
    reference_memory: str


@dataclass
class Comparison:
    launcher: list = field(default_factory=list)
    reference: list = field(default_factory=list)

    def ratio(self, value=lambda s: s.seconds):
        """The median of the ratios of each run pair."""
        return statistics.median(value(a) / value(b) for a, b in zip(self.launcher, self.reference))


def alternate(runs, launcher, reference, before=None):
    """RUNS pairs of one launcher run and one reference run, the order swapped every pair so
    that drift and the previous run's leftovers hit both alike. `before` runs ahead of every
    single run, off the clock."""
    result = Comparison()
    for i in range(runs):
        sides = [(launcher, result.launcher), (reference, result.reference)]
        for run, samples in sides if i % 2 == 0 else reversed(sides):
            if before:
                before()
            samples.append(run())
    return result


def mib(kib):
    return f"{kib / 1024:.0f} MiB"


def row(name, cores, launcher, reference, comparison, target, unit="s", scale=1.0,
        value=lambda s: s.seconds, memory="peak RSS"):
    lv = statistics.median(value(s) for s in comparison.launcher) * scale
    rv = statistics.median(value(s) for s in comparison.reference) * scale
    lm = statistics.median(s.memory_kib for s in comparison.launcher)
    rm = statistics.median(s.memory_kib for s in comparison.reference)
    fmt = (lambda v: f"{v:.3f} {unit}") if unit == "s" else (lambda v: f"{v:.0f} {unit}")
    return Row(name, cores, f"{launcher}: {fmt(lv)}", f"{reference}: {fmt(rv)}", lv, rv,
               comparison.ratio(value), target, memory, mib(lm), mib(rm))


def print_table(rows, runs, out=sys.stdout):
    print(f"\n{os.cpu_count()} cores; every ratio is the median of {runs} alternated run pairs "
          "(launcher's figure / reference's figure); figures are medians.\n", file=out)
    print("| benchmark | cores | launcher | reference | ratio | target | memory, launcher / "
          "reference |", file=out)
    print("|---|---|---|---|---|---|---|", file=out)
    for r in rows:
        cell = lambda text: text.replace("|", "\\|")  # noqa: E731
        print(f"| {r.name} | {r.cores} | {cell(r.launcher)} | {cell(r.reference)} | {r.ratio:.2f} | "
              f"{r.target} | {r.memory} {r.launcher_memory} / {r.reference_memory} |", file=out)
    out.flush()
