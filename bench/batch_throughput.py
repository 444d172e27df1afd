#!/usr/bin/python3
"""Throughput of kaven-batch on a folder of 12-megapixel photographs, in pictures per
minute, for several local clusters: the speed-up from one worker to all of them.

Usage: PYTHONPATH=build/release/python /usr/bin/python3 bench/batch_throughput.py \\
           [--clusters 1x1,2x1,4x1,8x1,15x1] [--per-worker 2 | --pictures N] [--rounds 1]
           [-- kaven options]

A cluster WxT is W worker processes, each picture on T threads. Each cluster corrects
W x per-worker (or N) copies of a 4000 x 3000 bitmap (samples/rocket.bmp repeated, with some
noise) into an empty folder; the time is the whole command's, from start to exit, as a
user sees it (starting the cluster included). Rounds interleave the clusters, since the
machine may be shared. The options after -- go to kaven-batch (default: -spp 5 -pps 100,
a sixteenth of the default walk, so that one worker on one thread takes half a minute a
picture rather than six minutes; give none to time the defaults)."""

import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

import kaven

ROOT = pathlib.Path(__file__).resolve().parents[1]


def photograph(path):
    rocket = kaven.read(ROOT / "samples" / "rocket.bmp")
    tiled = np.tile(rocket, (8, 7, 1))[:3000, :4000].astype(np.int32)
    noise = np.random.default_rng(1).integers(-3, 4, size=tiled.shape)
    kaven.write(path, np.clip(tiled + noise, 0, 255).astype(np.uint8))


def main():
    argv = sys.argv[1:]
    extra = ["-spp", "5", "-pps", "100"]
    if "--" in argv:
        extra = argv[argv.index("--") + 1:]
        argv = argv[:argv.index("--")]
    p = argparse.ArgumentParser()
    p.add_argument("--clusters", default="1x1,2x1,4x1,8x1,15x1")
    p.add_argument("--per-worker", type=int, default=2)
    p.add_argument("--pictures", type=int)
    p.add_argument("--rounds", type=int, default=1)
    args = p.parse_args(argv)
    clusters = [tuple(map(int, c.split("x"))) for c in args.clusters.split(",")]
    most = args.pictures or max(w for w, _ in clusters) * args.per_worker
    with tempfile.TemporaryDirectory() as folder:
        work = pathlib.Path(folder)
        (work / "photos").mkdir()
        photograph(work / "photos" / "p000.bmp")
        for i in range(1, most):
            shutil.copyfile(work / "photos" / "p000.bmp", work / "photos" / f"p{i:03d}.bmp")
        shutil.copyfile(ROOT / "samples" / "sprays.txt", work / "sprays.txt")
        rates = {c: [] for c in clusters}
        for _ in range(args.rounds):
            for workers, threads in clusters:
                count = args.pictures or workers * args.per_worker
                inputs = [str(work / "photos" / f"p{i:03d}.bmp") for i in range(count)]
                out = work / "out"
                shutil.rmtree(out, ignore_errors=True)
                started = time.monotonic()
                done = subprocess.run([sys.executable, "-m", "kaven.batch", *inputs, "-o", out,
                                       "-sf", work / "sprays.txt", "--workers", str(workers),
                                       "--threads", str(threads), *extra],
                                      capture_output=True, text=True)
                seconds = time.monotonic() - started
                if done.returncode != 0:
                    sys.exit(f"kaven-batch failed:\n{done.stderr}")
                rate = count / seconds * 60
                rates[(workers, threads)].append(rate)
                print(f"{workers:2d} workers x {threads:2d} threads: {count:3d} pictures in "
                      f"{seconds:6.1f} s, {rate:6.2f} pictures per minute", flush=True)
        base = max(rates[clusters[0]])
        print(f"options: {' '.join(extra) or 'the defaults'}; {os.cpu_count()} cores")
        for cluster in clusters:
            best = max(rates[cluster])
            print(f"{cluster[0]:2d} x {cluster[1]:2d}: best {best:6.2f} pictures per minute, "
                  f"{best / base:5.2f} times {clusters[0][0]} x {clusters[0][1]}")


if __name__ == "__main__":
    main()
