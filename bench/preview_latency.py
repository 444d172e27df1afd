#!/usr/bin/python3
"""How long kaven-view takes to answer a preview, at the defaults, on 2, 4 and all cores.

Usage: PYTHONPATH=build/release/python /usr/bin/python3 bench/preview_latency.py \\
           [--threads 2,4,0] [--rounds 5] [--side 1024]

For each thread count a kaven-view server is started on a 12-megapixel photograph (4000 x
3000, samples/rocket.bmp enlarged smoothly) with samples/sprays.txt, and asked for
previews over HTTP as the page asks for them: the quick one (a copy of a quarter the
side, 256 pixels), then the final one (1024 pixels). Each round changes the seed, so that
nothing comes from the server's cache; the time is the whole call's (the correction, the
PNGs and the answer), the page's drawing left out. The first call of a new picture also
reads it and makes its copies: it is timed apart. Prints the median and the range."""

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

import numpy as np

import kaven

ROOT = pathlib.Path(__file__).resolve().parents[1]


def enlarged(image, height, width):
    """image enlarged to height x width by linear interpolation between pixel centres: a
    photograph larger than the samples, as smooth as they are."""

    def axis(size, count):
        where = (np.arange(count) + 0.5) * size / count - 0.5
        low = np.clip(np.floor(where).astype(int), 0, size - 1)
        high = np.clip(low + 1, 0, size - 1)
        return low, high, np.clip(where - low, 0, 1)

    top, bottom, down = axis(image.shape[0], height)
    left, right, across = axis(image.shape[1], width)
    values = image.astype(np.float64)
    rows = values[top] * (1 - down)[:, None, None] + values[bottom] * down[:, None, None]
    out = rows[:, left] * (1 - across)[None, :, None] + rows[:, right] * across[None, :, None]
    return np.rint(out).astype(np.uint8)


def photograph(path, height=3000, width=4000):
    kaven.write(path, enlarged(kaven.read(ROOT / "samples" / "rocket.bmp"), height, width))


class Server:
    def __init__(self, picture, threads, side):
        self.process = subprocess.Popen(
            [sys.executable, "-m", "kaven.view", str(picture), "-sf",
             str(ROOT / "samples" / "sprays.txt"), "--threads", str(threads),
             "--preview-size", str(side), "--no-browser"],
            stdout=subprocess.PIPE, text=True)
        url = self.process.stdout.readline().split()[-1]
        self.base, self.token = url.split("/?token=")
        self.name = os.path.basename(picture)

    def preview(self, stage, seed):
        body = json.dumps({"picture": self.name, "stage": stage,
                           "options": {"seed": seed}}).encode()
        request = urllib.request.Request(self.base + "/api/preview", data=body, headers={
            "X-Kaven-Token": self.token, "Content-Type": "application/json"})
        started = time.perf_counter()
        with urllib.request.urlopen(request, timeout=600) as answer:
            data = json.load(answer)
        assert data["final"] == (stage == "fine"), data
        return time.perf_counter() - started, data

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=60)


def spread(times):
    return (f"{statistics.median(times):6.3f} s ({min(times):.3f}-{max(times):.3f})")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--threads", default="2,4,0", help="thread counts (0: every core)")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--side", type=int, default=1024, help="the previews' long side")
    args = p.parse_args()
    counts = [int(t) for t in args.threads.split(",")]
    print(f"load average {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f}, "
          f"{os.cpu_count()} cores")
    with tempfile.TemporaryDirectory() as folder:
        picture = pathlib.Path(folder) / "photo.bmp"
        photograph(picture)
        print("threads  first call (read, copies, quick)  quick preview       final preview")
        for threads in counts:
            server = Server(picture, threads, args.side)
            try:
                first, data = server.preview("coarse", 1000)
                quick, final = [], []
                for seed in range(1, args.rounds + 1):
                    quick.append(server.preview("coarse", seed)[0])
                    seconds, data = server.preview("fine", seed)
                    final.append(seconds)
            finally:
                server.stop()
            label = threads or os.cpu_count()
            print(f"{label:7d}  {first:30.3f} s  {spread(quick)}  {spread(final)}"
                  f"   ({data['width']} x {data['height']})")
    print(f"load average {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f}")


if __name__ == "__main__":
    main()
