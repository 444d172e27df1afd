#!/usr/bin/python3
"""How close kaven-view's previews come to the full-size results.

Usage: PYTHONPATH=build/release/python /usr/bin/python3 bench/preview_fidelity.py [--large]

A preview is kaven.correct of a copy of the picture reduced by an exact area average; it
is compared with the full-size result reduced the same way, as the mean absolute
difference per sample in 0..255 units, for each method, at kaven's defaults (seed 1,
samples/sprays.txt). The pictures: the two samples (previewed whole at the default 1024
pixels, where the preview is the full-size result itself, so only their quick 256-pixel
previews are compared), and samples/rocket.bmp enlarged smoothly to 1920 x 1281 (with
--large also to 4000 x 3000). Beside each figure, for scale: how much the correction
changes the picture at that size (the reduced result against the reduced original)."""

import argparse
import os
import pathlib
import sys

import numpy as np

import kaven
from kaven.view import pictures

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from preview_latency import enlarged  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1]
METHODS = ("kaven", "ace", "rsr")


def mean_difference(a, b):
    return float(np.abs(a.astype(np.int32) - b.astype(np.int32)).mean())


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--large", action="store_true", help="also a 4000 x 3000 photograph")
    args = p.parse_args()
    sprays = kaven.load_sprays(ROOT / "samples" / "sprays.txt")
    rocket = kaven.read(ROOT / "samples" / "rocket.bmp")
    cases = [("chelsea.bmp", kaven.read(ROOT / "samples" / "chelsea.bmp"), (256,)),
             ("rocket.bmp", rocket, (256,)),
             ("rocket.bmp enlarged", enlarged(rocket, 1281, 1920), (1024, 256))]
    if args.large:
        cases.append(("rocket.bmp enlarged", enlarged(rocket, 3000, 4000), (1024, 256)))
    print(f"load average {os.getloadavg()[0]:.2f}; mean absolute difference per sample, "
          "0..255 (in brackets: the correction's own change at that size)")
    print(f"{'picture':22} {'size':>11} {'preview':>9}  " +
          "  ".join(f"{m.upper():>14}" for m in METHODS))
    for name, image, sides in cases:
        full = kaven.correct(image, sprays, seed=1)
        for side in sides:
            copy = pictures.preview_copy(image, side)
            preview = kaven.correct(copy, sprays, seed=1)
            cells = []
            for method in METHODS:
                reduced = pictures.preview_copy(getattr(full, method), side)
                cells.append(f"{mean_difference(getattr(preview, method), reduced):5.2f} "
                             f"({mean_difference(reduced, copy):5.2f})")
            size = f"{image.shape[1]} x {image.shape[0]}"
            shown = f"{copy.shape[1]} x {copy.shape[0]}"
            print(f"{name:22} {size:>11} {shown:>9}  " + "  ".join(f"{c:>14}" for c in cells))


if __name__ == "__main__":
    main()
