#!/usr/bin/python3
"""Extraction benchmark: the launcher's extract_zip (bench_extract) against `unzip -q` and
`bsdtar -xf` on the same Deflate archive, page-cached, in one run.

    bench/extract.py [--build build] [--work DIR] [--files 6000] [--megabytes 200] [--runs 3]
                     [--client | --only-client] [--keep]

The default archive holds about 6,000 files and 200 MB: many small and medium files and a
few large ones, half compressible text and half random bytes. --client adds the 1 GiB
client-tree case (about 2,000 files with a few of 200 MB or more). Each tool extracts into an
empty directory; the best of --runs is reported with its peak memory and the ratio to
bsdtar (target: at most 1.0).
"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import time

WORDS = [b"texture ", b"model ", b"sound ", b"map\n", b"script ", b"shader ", b"level ", b"=1\n"]


def content(rng, size):
    if rng.random() < 0.5:
        return os.urandom(size)
    out = bytearray()
    while len(out) < size:
        out += WORDS[rng.randrange(len(WORDS))]
    return bytes(out[:size])


def make_tree(root, files, total_bytes, big_files, big_size, seed):
    rng = random.Random(seed)
    shutil.rmtree(root, ignore_errors=True)
    sizes = [big_size] * big_files
    rest = max(total_bytes - big_size * big_files, files)
    small = files - big_files
    # Sizes drawn from a long-tailed distribution, scaled to the remaining total.
    raw = [rng.paretovariate(1.2) for _ in range(small)]
    scale = rest / sum(raw)
    sizes += [max(1, int(r * scale)) for r in raw]
    for i, size in enumerate(sizes):
        path = os.path.join(root, f"dir{i % 40:02d}", f"sub{i % 7}", f"file{i:05d}.dat")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            remaining = size
            while remaining > 0:
                chunk = min(remaining, 4 << 20)
                f.write(content(rng, chunk))
                remaining -= chunk
    return sum(sizes)


def make_zip(tree, archive):
    if os.path.exists(archive):
        os.remove(archive)
    subprocess.run(["zip", "-q", "-r", archive, "."], cwd=tree, check=True)


def page_cache(path):
    with open(path, "rb") as f:
        while f.read(8 << 20):
            pass


def timed(command, out_dir):
    """Wall time and peak resident memory (MB, measured by GNU time) of one run."""
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    report = out_dir + ".rss"
    start = time.perf_counter()
    proc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report] + command)
    elapsed = time.perf_counter() - start
    if proc.returncode != 0:
        sys.exit(f"failed: {' '.join(command)}")
    with open(report) as f:
        rss_kb = int(f.read().split()[-1])
    os.remove(report)
    return elapsed, rss_kb / 1024.0


def bench_case(label, tree_args, args):
    tree = os.path.join(args.work, f"{label}-tree")
    archive = os.path.join(args.work, f"{label}.zip")
    out_dir = os.path.join(args.work, f"{label}-out")
    if args.keep and os.path.isfile(archive) and os.path.isdir(tree):  # reuse a kept case
        total = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(tree) for f in fs)
    else:
        total = make_tree(tree, *tree_args)
        make_zip(tree, archive)
    page_cache(archive)
    size_mb = os.path.getsize(archive) / 1e6
    print(f"\n{label}: {tree_args[0]} files, {total / 1e6:.0f} MB unpacked, "
          f"{size_mb:.0f} MB archive (Deflate)")

    tools = {
        "extract_zip": [os.path.join(args.build, "bench_extract"), archive, out_dir],
        "unzip -q": ["unzip", "-q", "-o", archive, "-d", out_dir],
        "bsdtar -xf": ["bsdtar", "-xf", archive, "-C", out_dir],
    }
    best = {}
    names = list(tools)
    for run in range(args.runs):
        # Interleaved and rotated, so drift and the previous run's leftovers hit every tool
        # alike; dirty pages of the previous run are written back before the clock starts.
        for name in names[run % len(names):] + names[:run % len(names)]:
            shutil.rmtree(out_dir, ignore_errors=True)
            os.sync()
            t, rss = timed(tools[name], out_dir)
            if name not in best or t < best[name][0]:
                best[name] = (t, rss)
    # The launcher's output must equal the source tree.
    timed(tools["extract_zip"], out_dir)
    diff = subprocess.run(["diff", "-rq", tree, out_dir], capture_output=True)
    if diff.returncode != 0:
        sys.exit(f"extract_zip output differs from the tree:\n{diff.stdout.decode()[:2000]}")

    reference = best["bsdtar -xf"][0]
    for name, (t, rss) in best.items():
        print(f"  {name:12s} {t:7.3f} s  peak {rss:7.1f} MB  "
              f"ratio to bsdtar {t / reference:5.2f}  MB/s {total / 1e6 / t:7.0f}")
    shutil.rmtree(out_dir, ignore_errors=True)
    if not args.keep:
        shutil.rmtree(tree, ignore_errors=True)
        os.remove(archive)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--work", default="/tmp/bench-extract")
    parser.add_argument("--files", type=int, default=6000)
    parser.add_argument("--megabytes", type=int, default=200)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--client", action="store_true", help="also the 1 GiB client tree")
    parser.add_argument("--only-client", action="store_true")
    parser.add_argument("--keep", action="store_true",
                        help="keep the trees and archives, and reuse kept ones")
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    args.build = os.path.abspath(args.build)

    if not args.only_client:
        bench_case("archive", (args.files, args.megabytes << 20, 0, 0, 1), args)
    if args.client or args.only_client:
        bench_case("client", (2000, 1 << 30, 3, 200 << 20, 2), args)


if __name__ == "__main__":
    main()
