#!/usr/bin/python3
"""The parts of a 12-megapixel kaven run outside the filter, and its peak memory, per format.

Usage: /usr/bin/python3 bench/write_phase.py [--build build/release] [--spp 20] [--pps 400]
           [--threads 0] [--runs 1] [--pictures DIR] [--formats bmp,jpg,png8,png16,tif16]

For each input format it times, from kaven's own console, the part before the filter (start
to the banner "Processing ..."), the filter (banner to the first "Writing output file"), and
the write phase (from there to the exit), and reads the whole run's peak resident memory from
/usr/bin/time. The serial share is (before + after) / total; the targets are below 3 % on every
format, and a peak of at most 20 bytes per pixel for 8-bit JPEG and PNG inputs and 32 for 16-bit
ones. tif16bare (made with the Python module of the build) needs a build with Python. The pictures (4000 x 3000, a blurred plasma fractal, so that they compress as photographs
do) are made with ImageMagick in DIR, or in a temporary folder, never in the repository."""

import argparse
import os
import pathlib
import re
import select
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
WIDTH, HEIGHT = 4000, 3000
PIXELS = WIDTH * HEIGHT

# name: (file, ImageMagick's arguments from the 16-bit master)
FORMATS = {
    "bmp": ("in8.bmp", ["-depth", "8", "BMP3:{}"]),
    "jpg": ("in8.jpg", ["-depth", "8", "-quality", "92", "{}"]),
    "png8": ("in8.png", ["-depth", "8", "{}"]),
    "png16": ("in16.png", ["-depth", "16", "{}"]),
    "tif16": ("in16.tif", ["-depth", "16", "-compress", "zip", "{}"]),
    # ImageMagick's TIFF carries tags (white point, primaries) that go into every output's
    # metadata; this one, written by kaven's own module, carries none.
    "tif16bare": ("in16bare.tif", None),
}


def make_bare_tiff(build, master, file):
    python = pathlib.Path(build) / "python"
    script = ("import sys, kaven; kaven.write(sys.argv[2], kaven.read(sys.argv[1]))")
    subprocess.run(["/usr/bin/python3", "-c", script, str(master), str(file)], check=True,
                   env=dict(os.environ, PYTHONPATH=str(python)))


def make_pictures(folder, names, build):
    master = folder / "master16.png"
    if not master.exists():
        subprocess.run(["convert", "-size", f"{WIDTH}x{HEIGHT}", "-seed", "7", "plasma:fractal",
                        "-blur", "0x2", "-depth", "16", str(master)], check=True)
    for name in names:
        file, args = FORMATS[name]
        if args is None:
            if not (folder / file).exists():
                make_bare_tiff(build, master, folder / file)
        elif not (folder / file).exists():
            subprocess.run(["convert", str(master)] + [a.format(folder / file) for a in args],
                           check=True)


def one_run(kaven, picture, sprays, outdir, settings):
    """Seconds before the filter, in it and after it, and the peak RSS in KiB."""
    for old in outdir.iterdir():
        old.unlink()
    rss = outdir.parent / "rss.txt"
    command = ["/usr/bin/time", "-f", "%M", "-o", str(rss), str(kaven), "-if", str(picture),
               "-sf", str(sprays), "-seed", "1", "-outdir", str(outdir)] + settings
    start = time.monotonic()
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    seen = b""
    banner = writing = None
    while True:
        ready, _, _ = select.select([process.stdout], [], [])
        chunk = os.read(process.stdout.fileno(), 65536)
        now = time.monotonic()
        if not chunk:
            break
        seen += chunk
        if banner is None and b"Processing" in seen:
            banner = now
        if writing is None and b"Writing output file" in seen:
            writing = now
    errors = process.stderr.read()
    process.wait()
    end = time.monotonic()
    if process.returncode != 0 or banner is None or writing is None:
        sys.exit(f"kaven failed on {picture}: {errors.decode(errors='replace')}")
    return banner - start, writing - banner, end - writing, int(rss.read_text().split()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=str(ROOT / "build" / "release"))
    parser.add_argument("--spp", default="20")
    parser.add_argument("--pps", default="400")
    parser.add_argument("--threads", default="0")
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--pictures")
    parser.add_argument("--formats", default=",".join(FORMATS))
    args = parser.parse_args()
    names = args.formats.split(",")
    kaven = pathlib.Path(args.build) / "app" / "kaven"
    with tempfile.TemporaryDirectory() as scratch:
        folder = pathlib.Path(args.pictures) if args.pictures else pathlib.Path(scratch)
        folder.mkdir(parents=True, exist_ok=True)
        make_pictures(folder, names, args.build)
        outdir = pathlib.Path(scratch) / "out"
        outdir.mkdir()
        settings = ["-spp", args.spp, "-pps", args.pps, "-threads", args.threads]
        print(f"kaven {' '.join(settings)}, {WIDTH} x {HEIGHT}, load {os.getloadavg()[0]:.2f}")
        print(f"{'input':6} {'before':>7} {'filter':>7} {'after':>7} {'serial':>7} {'peak':>10}")
        for name in names:
            for _ in range(args.runs):
                before, filtering, after, kib = one_run(kaven, folder / FORMATS[name][0],
                                                        ROOT / "samples" / "sprays.txt", outdir,
                                                        settings)
                total = before + filtering + after
                print(f"{name:6} {before:6.2f}s {filtering:6.2f}s {after:6.2f}s "
                      f"{100 * (before + after) / total:6.1f}% {kib * 1024 / PIXELS:5.1f} B/px",
                      flush=True)
        print(f"load afterwards {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
