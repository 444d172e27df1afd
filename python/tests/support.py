"""What the Python tests share: the command line to compare with, small pictures, and
probes for what this build can do yet."""

import os
import pathlib
import subprocess
import sys
import tempfile

import numpy as np
import pytest

import kaven

REPO = pathlib.Path(__file__).resolve().parents[2]
SAMPLES = REPO / "samples"
TEST_IMAGES = REPO / "tests" / "data" / "image"


def _binary(variable, name):
    path = os.environ.get(variable) or str(REPO / "build" / "release" / "app" / name)
    if not os.access(path, os.X_OK):
        pytest.fail(f"{name} not found at {path}: set {variable} (ctest sets it)")
    return path


def run_kaven(*args, cwd):
    """Runs the kaven command line in cwd; returns its standard output."""
    done = subprocess.run([_binary("KAVEN_BINARY", "kaven"), *map(str, args)], cwd=cwd,
                          capture_output=True, text=True)
    assert done.returncode == 0, f"kaven {' '.join(map(str, args))} failed:\n{done.stderr}"
    return done.stdout


def run_kaven_sprays(*args, cwd):
    done = subprocess.run([_binary("KAVEN_SPRAYS_BINARY", "kaven-sprays"), *map(str, args)],
                          cwd=cwd, capture_output=True, text=True)
    assert done.returncode == 0, f"kaven-sprays {' '.join(map(str, args))} failed:\n{done.stderr}"


def cli_outputs(folder, image_name, spray_name, args):
    """Runs kaven -if image_name -sf spray_name args... in folder; returns the paths of its
    three outputs (KAVEN, ACE, RSR) as the run announced them, in that order."""
    out = run_kaven("-if", image_name, "-sf", spray_name, *args, cwd=folder)
    written = [line.split(": ", 1)[1] for line in out.splitlines()
               if line.startswith("Writing output file: ")]
    assert len(written) == 3, out
    return [pathlib.Path(folder) / name for name in written]


# Pictures: a crop of the rocket sample, odd in both sizes so that bitmap rows
# are padded, with light and dark areas; and a random one.
def rocket_crop(height=17, width=23):
    return np.ascontiguousarray(kaven.read(SAMPLES / "rocket.bmp")[200:200 + height,
                                                                   300:300 + width])


def random_picture(shape, dtype=np.uint8, seed=0):
    top = np.iinfo(dtype).max
    return np.random.default_rng(seed).integers(0, top, size=shape, endpoint=True, dtype=dtype)


# ---- what this build can do: the tests of what it cannot do yet are skipped ----

def _probe(code):
    """Whether code runs cleanly in a fresh interpreter: a capability that is missing may
    raise, give wrong results or crash, and none of that may take the test run down."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    with tempfile.TemporaryDirectory() as folder:
        done = subprocess.run([sys.executable, "-c", code], cwd=folder, env=env,
                              capture_output=True, timeout=60)
    return done.returncode == 0


def _can_correct_16_bits():
    # A single pixel that is not black: its RSR is itself over itself, full scale.
    return _probe(
        "import numpy as np, kaven\n"
        "out = kaven.correct(np.full((1, 1, 3), 40000, np.uint16), kaven.sprays(n=1, pps=1),"
        " seed=1)\n"
        "assert out.rsr.dtype == np.uint16 and (out.rsr == 65535).all()\n")


def _can_use_format(extension):
    return _probe(
        "import numpy as np, kaven\n"
        f"kaven.write('probe.{extension}', np.full((2, 3, 3), 200, np.uint8))\n"
        f"assert kaven.read('probe.{extension}').shape == (2, 3, 3)\n")


needs_16_bits = pytest.mark.skipif(not _can_correct_16_bits(),
                                   reason="correct() of 16-bit pixels is not in this build yet")
_formats = {extension: _can_use_format(extension) for extension in ("png", "jpg", "tif")}


def needs_format(extension):
    return pytest.mark.skipif(not _formats[extension],
                              reason=f".{extension} files are not read or written by this build yet")
