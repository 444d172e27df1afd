#!/usr/bin/python3
"""Peak resident memory of kaven.correct_file on 12-megapixel pictures, in bytes per pixel
above the interpreter's own: the figures kaven-batch plans its concurrency with.

Usage: PYTHONPATH=build/release/python /usr/bin/python3 bench/batch_memory.py [build/release]

Each case runs in a fresh interpreter, which reports its peak (VmHWM) after one call;
the baseline is the same interpreter after importing kaven and numpy and reading the
sprays. The spray walk is short (-spp 2 -pps 20): the memory does not depend on it."""

import os
import pathlib
import subprocess
import sys
import tempfile

import numpy as np

import kaven

ROOT = pathlib.Path(__file__).resolve().parents[1]
WIDTH, HEIGHT = 4000, 3000

# A case is a file through correct_file, or an array saved with numpy through correct():
# the codecs that hold 16 bits may be missing from a build, the arrays never are.
PROBE = r"""
import sys, numpy, kaven
image, sprays, outdir, extend, run = sys.argv[1:6]
table = kaven.load_sprays(sprays)
if image.endswith(".npy"):
    array = numpy.load(image)
    if run == "1":
        kaven.correct(array, table, spp=2, pps=20, seed=1, extend=extend == "1")
elif run == "1":
    kaven.correct_file(image, sprays, spp=2, pps=20, seed=1, outdir=outdir,
                       extend=extend == "1")
# VmHWM rather than getrusage, whose maximum survives exec: it would be the parent's.
print(next(int(line.split()[1]) * 1024 for line in open("/proc/self/status")
           if line.startswith("VmHWM:")))
"""


def picture(bits):
    """samples/rocket.bmp repeated over 4000 x 3000, with some noise so that compressed
    files are about as large as a photograph's."""
    rocket = kaven.read(ROOT / "samples" / "rocket.bmp")
    reps = (HEIGHT // rocket.shape[0] + 1, WIDTH // rocket.shape[1] + 1, 1)
    tiled = np.tile(rocket, reps)[:HEIGHT, :WIDTH].astype(np.int32)
    noise = np.random.default_rng(1).integers(-3, 4, size=tiled.shape)
    tiled = np.clip(tiled + noise, 0, 255)
    if bits == 8:
        return tiled.astype(np.uint8)
    low = np.random.default_rng(2).integers(0, 256, size=tiled.shape)
    return (tiled * 256 + low).astype(np.uint16)


def peak(args):
    env = dict(os.environ)
    done = subprocess.run([sys.executable, "-c", PROBE, *map(str, args)], env=env,
                          capture_output=True, text=True, check=True)
    return int(done.stdout.strip())


def main():
    with tempfile.TemporaryDirectory() as folder:
        work = pathlib.Path(folder)
        sprays = work / "sprays.txt"
        sprays.write_bytes((ROOT / "samples" / "sprays.txt").read_bytes())
        cases = [("bmp", 8), ("png", 8), ("jpg", 8), ("tif", 8), ("png", 16), ("tif", 16),
                 ("npy", 8), ("npy", 16)]
        pictures = {}
        for extension, bits in cases:
            path = work / f"big{bits}.{extension}"
            try:
                if extension == "npy":
                    np.save(path, picture(bits))
                else:
                    kaven.write(path, picture(bits))
            except OSError as error:
                print(f"{bits:2d}-bit {extension}: not measured ({error})")
                continue
            pictures[(extension, bits)] = path
        base = min(peak([pictures[("bmp", 8)], sprays, work, 0, 0]) for _ in range(3))
        print(f"interpreter with kaven and numpy: {base / 2**20:.0f} MB")
        pixels = WIDTH * HEIGHT
        for (extension, bits), path in pictures.items():
            size = path.stat().st_size
            for extend in (0, 1):
                out = work / "out"
                out.mkdir(exist_ok=True)
                rss = peak([path, sprays, out, extend, 1])
                for name in out.iterdir():
                    name.unlink()
                above = rss - base
                if extension == "npy":
                    # The array is in memory before the call, as a decoded file would be.
                    extension = "array"
                print(f"{bits:2d}-bit {extension} ({size / 2**20:5.1f} MB file)"
                      f"{' -extend' if extend else '        '}: peak {rss / 2**20:6.0f} MB,"
                      f" {above / pixels:5.1f} bytes per pixel above the interpreter,"
                      f" {(above - size) / pixels:5.1f} without the file's size")


if __name__ == "__main__":
    main()
