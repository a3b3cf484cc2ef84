#!/usr/bin/python3
"""`make bench`: every benchmark of the launcher against its reference on the same data, on
all cores and pinned to two (taskset -c 0,1), and one table of the figures.

    bench/run.py [--build build] [--runs 5] [--only NAME,...] [--cores all:0,1]
                 [--work DIR] [--markdown FILE]

Each benchmark runs the launcher's side and the reference alternately, --runs times each
(at least 5), with the page cache warm; the ratio is the median of the ratios of each run
pair. Content is served by nginx on a free 127.0.0.1 port. Benchmarks (--only names):

  http     the HTTP client (bench_http) reading 1 GiB     curl -s -o /dev/null
  md5      the MD5 of a 256 MiB file on one core (bench_scan --hash)
                                                         openssl dgst -md5, same cached file
  scan     the local scan (bench_scan) of 100,000 files of 4 KB, of 2,000 files / 1 GiB and
           of one 2 GiB file                             find | xargs -0 -P$(nproc) md5sum
           and of the 2,000 files once more              the same with -n16
           and of the 2 GiB file once more               md5sum of the file
  uptodate start_download over 100,000 installed files that are up to date (engine_bench):
           manifest read, scan and compare           curl of the manifest, then the scan's
  extract  extract_zip (bench_extract) of 6,000 files / 200 MB and of 200 files / 1 GiB,
           Deflate, and of a 120 MiB entry (Deflate) followed by 63 stored ones of 3.5 MiB,
           whose memory column is the unpacker's peak    bsdtar -xf
  install  a fresh install of a 1 GiB client through start_download (engine_bench)
           curl -o, md5sum, bsdtar -xf, md5sum of the tree
  depth    the orphan clean-up (bench_clean) of chains of 2,500, 5,000 and 10,000 directories
           with a file at the bottom, under an open-file limit of 1024
                                                         find -type f -delete
  startup  process start to the first load finished, and PSS, of the launcher
           a minimal WebKitGTK program serving the same built page through its own scheme

Whatever a benchmark writes goes below --work (default: a new directory in /tmp) and is
removed when that benchmark ends.
"""

import argparse
import hashlib
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tools"))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

import content_server  # noqa: E402
from measure import (StaticServer, Sample, alternate, log, pinned, print_table, row,  # noqa: E402
                     timed)

GiB = 1 << 30
# xargs packs as many names as one command line holds and spreads the invocations over the
# cores, as a person would write it.
MD5SUM_TREE = "find . -type f -print0 | xargs -0 -P\"$(nproc)\" md5sum > /dev/null"
# One command line holds all 2,000 names of the mixed tree, so the line above hashes them one
# after another in a single md5sum; 16 names an invocation spread them over the cores.
MD5SUM_TREE_SPREAD = "find . -type f -print0 | xargs -0 -P\"$(nproc)\" -n16 md5sum > /dev/null"


# ---- data ------------------------------------------------------------------------------

def write_block_file(path, size, block, salt=b""):
    """`size` bytes: `salt`, then `block` repeated (distinct files share the block)."""
    with open(path, "wb") as f:
        data = salt[:size]
        f.write(data)
        left = size - len(data)
        while left > 0:
            n = min(left, len(block))
            f.write(block[:n])
            left -= n


def small_files_tree(root, count, size):
    """`count` files of `size` bytes each, 1,000 per directory, each of its own content."""
    rng = random.Random(3)
    block = rng.randbytes(size)
    for i in range(count):
        d = os.path.join(root, f"d{i // 1000:03d}")
        if i % 1000 == 0:
            os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, f"f{i:06d}.dat"), "wb") as f:
            f.write(i.to_bytes(8, "little") + block[8:])


def long_tailed_tree(root, count, total, big, big_size, seed, text_share=0.0):
    """`count` files adding up to about `total` bytes: `big` of `big_size`, the rest of
    long-tailed sizes, in nested directories; `text_share` of the files compress well."""
    rng = random.Random(seed)
    sizes = [big_size] * big
    raw = [rng.paretovariate(1.1) for _ in range(count - big)]
    scale = max(total - big * big_size, count) / sum(raw)
    sizes += [max(1, int(r * scale)) for r in raw]
    rng.shuffle(sizes)
    noise = rng.randbytes(1 << 20)
    words = [b"texture ", b"model ", b"sound ", b"map\n", b"script ", b"shader ", b"=1\n"]
    text = b"".join(rng.choice(words) for _ in range(200000))[:1 << 20]
    for i, size in enumerate(sizes):
        path = os.path.join(root, f"data{i % 12:02d}", f"part{i % 5}", f"file{i:05d}.bin")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        block = text if rng.random() < text_share else noise
        write_block_file(path, size, block, salt=i.to_bytes(8, "little"))


def chain_tree(root, depth, file_only=False):
    """A chain of DEPTH directories named "d" below ROOT with the file "bottom" in the last,
    made through descriptors (its path is longer than the system takes in one call); with
    FILE_ONLY the chain is there already and only the file is made again."""
    os.makedirs(root, exist_ok=True)
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for _ in range(depth):
            if not file_only:
                os.mkdir("d", dir_fd=fd)
            below = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = below
        with open(os.open("bottom", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644, dir_fd=fd),
                  "wb") as f:
            f.write(b"x")
    finally:
        os.close(fd)


def zipped_tree(*tree_args):
    """Makes a long-tailed tree of `tree_args` and zips it whole (Deflate)."""
    def make(tree, archive):
        long_tailed_tree(tree, *tree_args)
        subprocess.run(["zip", "-q", "-r", archive, "."], cwd=tree, check=True)
    return make


def large_entry_first(tree, archive):
    """A 120 MiB entry (Deflate, slow to inflate), then 63 stored entries of 3.5 MiB, which
    are read in no time: the unpacker holds the later ones while it writes the first, so its
    peak memory shows what it keeps for entries read ahead."""
    os.makedirs(tree)
    rng = random.Random(11)
    words = [b"texture ", b"model ", b"sound ", b"map\n", b"script ", b"shader ", b"=1\n"]
    text = b"".join(rng.choice(words) for _ in range(200000))[:1 << 20]
    write_block_file(os.path.join(tree, "large.dat"), 120 << 20, text)
    noise = rng.randbytes(3584 << 10)
    names = ["large.dat"]
    for i in range(63):
        names.append(f"stored{i:02d}.bin")
        write_block_file(os.path.join(tree, names[-1]), len(noise), noise,
                         salt=i.to_bytes(8, "little"))
    # In this order; -n stores the .bin files as they are.
    subprocess.run(["zip", "-q", "-n", ".bin", archive] + names, cwd=tree, check=True)


def cache(paths):
    """Reads every file below `paths` once, so that every run finds them page-cached."""
    subprocess.run(["bash", "-c", 'find "$@" -type f -print0 | xargs -0 cat > /dev/null', "-"]
                   + list(paths), check=True)


def manifest_of(root):
    files = {}
    for d, _, names in os.walk(root):
        for n in names:
            p = os.path.join(d, n)
            with open(p, "rb") as f:
                files[os.path.relpath(p, root)] = {"size": os.path.getsize(p),
                                                   "hash": hashlib.md5(f.read()).hexdigest()}
    return files


# ---- benchmarks --------------------------------------------------------------------------

class Bench:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.rows = []

    def tool(self, name):
        return os.path.join(self.build, name)

    def workdir(self, name):
        path = os.path.join(self.args.work, name)
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        return path

    def each_cores(self):
        """(label, taskset CPU list or None) for each core setting asked for."""
        for cores in self.args.cores:
            if cores == "all":
                yield f"{os.cpu_count()}", None
            else:
                yield f"{len(os.sched_getaffinity(0) & cpu_set(cores))} ({cores})", cores

    def compare(self, name, launcher, reference, target, launcher_argv, reference_argv,
                before=None, env=None, cwd=None, **row_args):
        for label, cpus in self.each_cores():
            log(f"{name} on {label} cores ...")
            result = alternate(self.args.runs,
                               lambda: timed(pinned(launcher_argv, cpus), env=env, cwd=cwd),
                               lambda: timed(pinned(reference_argv, cpus), env=env, cwd=cwd),
                               before)
            self.add(row(name, label, launcher, reference, result, target, **row_args))

    def add(self, r):
        self.rows.append(r)
        log(f"  {r.launcher}   {r.reference}   ratio {r.ratio:.2f} (target {r.target})   "
            f"{r.launcher_memory} / {r.reference_memory}")

    def http(self):
        work = self.workdir("http")
        os.makedirs(os.path.join(work, "root"))
        body = os.path.join(work, "root", "body.bin")
        write_block_file(body, GiB, random.Random(5).randbytes(8 << 20))
        cache([body])
        server = StaticServer(os.path.join(work, "root"))
        try:
            server.check("body.bin")
            url = f"{server.url}/body.bin"
            self.compare("HTTP client, 1 GiB body", "bench_http", "curl -s -o /dev/null",
                         "<= 1.00", [self.tool("bench_http"), url],
                         ["curl", "-s", "-o", "/dev/null", url])
        finally:
            server.close()
            shutil.rmtree(work, ignore_errors=True)

    def md5(self):
        work = self.workdir("md5")
        body = os.path.join(work, "body.bin")
        write_block_file(body, 256 << 20, random.Random(5).randbytes(8 << 20))
        cache([body])
        try:
            self.compare("MD5 of one cached 256 MiB file, one core", "bench_scan --hash",
                         "openssl dgst -md5", "<= 1.10", [self.tool("bench_scan"), "--hash", body],
                         ["openssl", "dgst", "-md5", body])
        finally:
            shutil.rmtree(work, ignore_errors=True)

    def scan_case(self, name, tree, reference="find | xargs -P md5sum",
                  reference_argv=("bash", "-c", MD5SUM_TREE)):
        cache([tree])
        self.compare(name, "bench_scan", reference, "<= 1.00",
                     [self.tool("bench_scan"), tree], list(reference_argv), cwd=tree)

    def scan(self):
        work = self.workdir("scan")
        try:
            tree = os.path.join(work, "small")
            log("making 100,000 files of 4 KB ...")
            small_files_tree(tree, 100_000, 4096)
            self.scan_case("scan + MD5, 100,000 files of 4 KB", tree)
            shutil.rmtree(tree)
            tree = os.path.join(work, "mixed")
            log("making 2,000 files of 1 GiB in all ...")
            long_tailed_tree(tree, 2000, GiB, 3, 220 * 10**6, 7)
            self.scan_case("scan + MD5, 2,000 files / 1 GiB", tree)
            self.scan_case("scan + MD5, 2,000 files / 1 GiB, md5sum in parallel", tree,
                           "find | xargs -P -n16 md5sum", ("bash", "-c", MD5SUM_TREE_SPREAD))
            shutil.rmtree(tree)
            tree = os.path.join(work, "one")
            os.makedirs(tree)
            write_block_file(os.path.join(tree, "big.bin"), 2 * GiB,
                             random.Random(9).randbytes(8 << 20))
            self.scan_case("scan + MD5, one 2 GiB file", tree)
            self.scan_case("scan + MD5, one 2 GiB file, md5sum alone", tree, "md5sum",
                           ("md5sum", "big.bin"))
        finally:
            shutil.rmtree(work, ignore_errors=True)

    def depth(self):
        work = self.workdir("depth")
        # The open-file limit of a desktop session, which the walk's descriptors must stay under.
        limited = ["prlimit", "--nofile=1024:1024", "--"]
        try:
            for depth in (2_500, 5_000, 10_000):
                tree = os.path.join(work, str(depth))
                log(f"making a chain of {depth:,} directories ...")
                chain_tree(tree, depth)
                self.compare(f"orphan clean-up, chain of {depth:,} directories, a file at the end",
                             "bench_clean", "find -type f -delete", "<= 2.00",
                             limited + [self.tool("bench_clean"), tree],
                             limited + ["find", tree, "-type", "f", "-delete"],
                             before=lambda: chain_tree(tree, depth, file_only=True))
                subprocess.run(["rm", "-rf", tree], check=True)  # deeper than rmtree recurses
        finally:
            subprocess.run(["rm", "-rf", work], check=True)

    def engine_env(self, work):
        env = dict(os.environ, HOME=os.path.join(work, "home"),
                   XDG_DATA_HOME=os.path.join(work, "data"))
        os.makedirs(env["HOME"], exist_ok=True)
        return env

    def write_config(self, work, server):
        config = os.path.join(work, "config.json")
        with open(config, "w") as f:
            f.write(content_server.config_document(server.port))
        return config

    def uptodate(self):
        work = self.workdir("uptodate")
        env = self.engine_env(work)
        install = os.path.join(env["XDG_DATA_HOME"], "Quillan", "varno")
        served = os.path.join(work, "root", content_server.CLIENT_PATH)
        os.makedirs(served)
        log("making an installed client of 100,000 files of 4 KB ...")
        small_files_tree(install, 100_000, 4096)
        manifest = {"version": 1, "files": manifest_of(install),
                    "archive": {"name": "client.zip", "size": 0,
                                "hash": hashlib.md5(b"").hexdigest()}}
        with open(os.path.join(served, "manifest.json"), "w") as f:
            json.dump(manifest, f)
        cache([install, served])
        server = StaticServer(os.path.join(work, "root"))
        try:
            server.check(f"{content_server.CLIENT_PATH}/manifest.json")
            config = self.write_config(work, server)
            reference = (f'curl -s -o /dev/null "$1/{content_server.CLIENT_PATH}/manifest.json" && '
                         + MD5SUM_TREE)
            self.compare("start_download, 100,000 files up to date", "engine_bench install",
                         "curl manifest + find | xargs -P md5sum", "<= 0.80",
                         [self.tool("engine_bench"), "install", config],
                         ["bash", "-c", reference, "-", server.url], env=env, cwd=install)
        finally:
            server.close()
            shutil.rmtree(work, ignore_errors=True)

    def extract_case(self, name, work, make_archive):
        """`make_archive(tree, archive)` writes the source tree and its archive."""
        tree = os.path.join(work, "tree")
        archive = os.path.join(work, "archive.zip")
        out = os.path.join(work, "out")
        make_archive(tree, archive)
        # The launcher's output must equal the source tree.
        os.makedirs(out)
        timed([self.tool("bench_extract"), archive, out])
        diff = subprocess.run(["diff", "-rq", tree, out], capture_output=True, text=True)
        if diff.returncode != 0:
            raise RuntimeError(f"extract_zip output differs from the tree:\n{diff.stdout[:2000]}")
        shutil.rmtree(tree)
        cache([archive])

        def fresh_out():
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(out)
            os.sync()  # the previous run's writes are not paid by the next

        self.compare(name, "bench_extract", "bsdtar -xf", "<= 1.00",
                     [self.tool("bench_extract"), archive, out],
                     ["bsdtar", "-xf", archive, "-C", out], before=fresh_out)
        shutil.rmtree(work)
        os.makedirs(work)

    def extract(self):
        work = self.workdir("extract")
        try:
            log("making an archive of 6,000 files / 200 MB ...")
            self.extract_case("extraction, 6,000 files / 200 MB", work,
                              zipped_tree(6000, 200 << 20, 0, 0, 1, 0.5))
            log("making an archive of 200 files / 1 GiB ...")
            self.extract_case("extraction, 200 files / 1 GiB", work,
                              zipped_tree(200, GiB, 2, 200 << 20, 2, 0.5))
            log("making an archive of a 120 MiB entry and 63 stored ones of 3.5 MiB ...")
            self.extract_case("extraction, 120 MiB entry then 63 stored of 3.5 MiB", work,
                              large_entry_first)
        finally:
            shutil.rmtree(work, ignore_errors=True)

    def install(self):
        work = self.workdir("install")
        env = self.engine_env(work)
        served = os.path.join(work, "root", content_server.CLIENT_PATH)
        log("making a stored client archive of 1 GiB ...")
        content_server.sample_client(os.path.join(work, "src"), data_bytes=GiB)
        manifest = content_server.build(os.path.join(work, "src"), served, stored=True)
        shutil.rmtree(os.path.join(work, "src"))
        archive = manifest["archive"]
        cache([served])
        server = StaticServer(os.path.join(work, "root"))
        tools = os.path.join(work, "tools")
        try:
            config = self.write_config(work, server)
            server.check(f"{content_server.CLIENT_PATH}/{archive['name']}")
            url = f"{server.url}/{content_server.CLIENT_PATH}/{archive['name']}"
            pipeline = ('curl -s -o "$2/client.zip" "$1" && md5sum "$2/client.zip" > /dev/null && '
                        'bsdtar -xf "$2/client.zip" -C "$2/install" && rm "$2/client.zip" && '
                        'cd "$2/install" && ' + MD5SUM_TREE)

            def fresh():
                shutil.rmtree(env["XDG_DATA_HOME"], ignore_errors=True)
                shutil.rmtree(tools, ignore_errors=True)
                os.makedirs(os.path.join(tools, "install"))
                os.sync()

            self.compare("fresh install, 1 GiB client (stored)", "engine_bench install",
                         "curl -o, md5sum, bsdtar -xf, md5sum of the tree", "<= 0.80",
                         [self.tool("engine_bench"), "install", config],
                         ["bash", "-c", pipeline, "-", url, tools], before=fresh, env=env)
        finally:
            server.close()
            shutil.rmtree(work, ignore_errors=True)

    def startup(self):
        import harness as e2e  # tests/e2e/harness.py: the private display and home

        dist = embedded_dist(self.build)
        display = e2e.Display()
        home = e2e.Home()
        try:
            env = home.env(display)
            env["LAUNCHER_REPORT_FIRST_LOAD"] = "1"
            for label, cpus in self.each_cores():
                log(f"start-up on {label} cores ...")
                result = alternate(
                    self.args.runs,
                    lambda: first_load(pinned([self.tool("launcher")], cpus), env, e2e),
                    lambda: first_load(pinned([self.tool("bench_minimal_webview"), dist], cpus),
                                       env, e2e))
                self.add(row("start-up to first load finished", label, "launcher",
                             "minimal WebKitGTK program", result, "<= 1.20", unit="ms",
                             scale=1000.0, memory="PSS"))
                self.add(row("PSS after the first load", label, "launcher",
                             "minimal WebKitGTK program", result, "<= 1.20", unit="MiB",
                             scale=1 / 1024, value=lambda s: s.memory_kib, memory="PSS"))
        finally:
            home.close()
            display.close()


def embedded_dist(build):
    """The front-end directory the build embedded (LAUNCHER_FRONTEND_DIST in its cache)."""
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("LAUNCHER_FRONTEND_DIST:"):
                return line.split("=", 1)[1].strip()
    return os.path.join(REPO, "app", "page")


def descendants(e2e, pid):
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo += e2e.children(p)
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


def first_load(argv, env, e2e, settle=2.0):
    """Starts argv fresh: the time to its "first-load-finished" report, and the PSS of it
    with all its web processes `settle` seconds later."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            text=True)
    try:
        for line in proc.stderr:
            if line.startswith("first-load-finished "):
                elapsed = int(line.split()[1]) / 1e6 - start
                break
        else:
            raise RuntimeError(f"{argv} ended before its first load")
        time.sleep(settle)
        return Sample(elapsed, sum(pss_kib(p) for p in descendants(e2e, proc.pid)))
    finally:
        for p in reversed(descendants(e2e, proc.pid)):
            try:
                os.kill(p, 15)
            except OSError:
                pass
        proc.wait(10)


def cpu_set(text):
    """The CPUs of a taskset list such as "0,1" or "0-3"."""
    cpus = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


ALL = ["http", "md5", "scan", "uptodate", "extract", "install", "depth", "startup"]


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(REPO, "build"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--only", default=",".join(ALL))
    ap.add_argument("--cores", default="all:0,1",
                    help="core settings separated by ':', each 'all' or a CPU list for taskset")
    ap.add_argument("--work")
    ap.add_argument("--markdown", help="also write the table to this file")
    args = ap.parse_args()
    if args.runs < 5:
        ap.error("--runs must be at least 5")
    args.only = [n for n in args.only.split(",") if n]
    unknown = set(args.only) - set(ALL)
    if unknown:
        ap.error(f"unknown benchmarks: {', '.join(sorted(unknown))}")
    args.cores = args.cores.split(":")
    own_work = args.work is None
    args.work = args.work or tempfile.mkdtemp(prefix="launcher-bench-")
    os.makedirs(args.work, exist_ok=True)

    bench = Bench(args)
    try:
        for name in ALL:
            if name in args.only:
                getattr(bench, name)()
    finally:
        if own_work:
            shutil.rmtree(args.work, ignore_errors=True)
        print_table(bench.rows, args.runs)
        if args.markdown:
            with open(args.markdown, "w") as f:
                print_table(bench.rows, args.runs, out=f)


if __name__ == "__main__":
    main()
