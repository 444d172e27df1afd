"""kaven-batch: corrects whole folders of pictures on a Dask cluster, and resumes.

    kaven-batch photos/ -o corrected/ -sf sprays.txt

Inputs are picture files, folders (searched recursively) or glob patterns. Every file
kaven reads, recognised by its header as kaven reads it, is corrected; a file whose name
says picture (.bmp, .png, .jpg, .jpeg, .tif, .tiff) but that kaven cannot read fails with
kaven's reason; the other files are left alone and named in the log. The outputs go under
-o, in the same folder tree as the inputs (relative to each folder given, or straight into
-o for a file given by name), under exactly the names and with exactly the bytes that
``kaven -if ... -outdir`` gives: the library builds them.

The log in -o records, for every output, the settings it was made with and its size. A
picture is skipped only when its outputs exist and were made with the settings of this
run; a run that would replace outputs made otherwise says so and stops, unless it is
given --overwrite. So the same command run again after Ctrl-C, a killed worker or a lost
machine finishes the job, and a run with other settings never passes for a finished one.

Without --scheduler the pictures are corrected by a local cluster of worker processes;
with it, by the workers of an existing Dask cluster (``dask scheduler`` and ``dask
worker``), which must see the inputs and -o at the same paths.

The run is also reachable from Python as kaven.batch.run(argv), which returns the exit
status instead of exiting.
"""

import argparse
import collections
import dataclasses
import datetime
import glob
import hashlib
import importlib
import json
import logging
import math
import os
import queue
import re
import shutil
import signal
import socket
import sys
import threading
import time
import urllib.parse

import kaven

# A rerun must give the same bytes, so the runner never seeds from the clock as
# the command line does without -seed.
DEFAULT_SEED = 1
LOG_NAME = "kaven-batch.jsonl"
METHODS = ("KAVEN", "ACE", "RSR")
# Names that say picture: such a file that kaven cannot read is a failure, not a
# file left alone.
PICTURE_EXTENSIONS = (".bmp", ".png", ".jpg", ".jpeg", ".tif", ".tiff")

# How many times a picture may be running on a worker that dies before it is
# given up as failed: a worker killed once by its machine is retried, a picture
# that kills every worker it lands on does not take the whole run down with it.
ALLOWED_FAILURES = 2

# How long a --scheduler may take to answer.
SCHEDULER_TIMEOUT = 10

# ---- memory ----------------------------------------------------------------
#
# Peak memory of a whole kaven run in bytes per pixel of a three-channel
# picture, measured with /usr/bin/time on 4000 x 3000 pictures of every format
# (bench/memory.sh and bench/batch_memory.py): an 8-bit bitmap 15, a PNG, JPEG
# or TIFF 22 (the decoder's buffers), 37 with -extend, whose KAVEN result stays
# in doubles until stretched; 16 bits 39, and 52 with -linearize or -extend,
# when the filter holds a plane of doubles too. A compressed file is read whole
# before it is decoded; a bitmap is streamed.
def bytes_per_pixel(info, extend, linearize):
    """kaven's peak memory per pixel for a picture of this format and depth."""
    if info.bits > 8:
        return 52 if extend or linearize else 39
    if extend:
        return 38
    return 15 if info.format == "bmp" else 22


# The estimate's margin over the measured figures, for allocator slack.
MEMORY_MARGIN = 1.25
# What a worker process holds before its first picture (Python, numpy, Dask),
# and the share of its memory limit left to pictures: Dask pauses a worker at
# 80 % of its limit and restarts it at 95 %.
WORKER_OVERHEAD = 300 * 2**20
WORKER_MEMORY_SHARE = 0.75
RESOURCE = "MEMORY"


def estimate_bytes(info, file_size, extend, linearize=False):
    """The memory kaven needs for a picture, from its header (a kaven.PictureInfo) and its
    file's size. Grey pictures are filtered as three equal channels, so they cost what
    colour ones do; alpha is a plane more, whether the colours are grey or not."""
    per_pixel = bytes_per_pixel(info, extend, linearize)
    alpha = info.channels in (2, 4)
    planes = (3 + alpha) / 3
    held = file_size if info.format != "bmp" else 0
    return int((info.width * info.height * per_pixel * planes + held) * MEMORY_MARGIN)


# ---- the command line's options ----------------------------------------------


class UsageError(Exception):
    pass


class _OptionError(UsageError):
    """A usage error of the command line's own: the usage text goes with it."""


def _integer(text):
    """An integer as the command line keeps it, clamped to 32 bits; anything but a whole
    number is refused (kaven's own reading would take 'abc' for 0)."""
    if not re.fullmatch(r"\s*[+-]?\d+\s*", text):
        raise argparse.ArgumentTypeError(f"{text!r} is not a number")
    return min(max(int(text), -(2**31)), 2**31 - 1)


def _count(what):
    def count(text):
        value = _integer(text)
        if value == 0:
            raise argparse.ArgumentTypeError(
                f"0 {what} would only copy the pictures: give 1 or more (-1 or any count above "
                f"the spray file's takes all of its)")
        # The command line stores counts as unsigned: -1 becomes the largest count,
        # which is then capped to the spray file's.
        return value % 2**32
    return count


def _whole(low, high):
    """A whole number from low to high, digits only, as kaven reads the options the
    traditional tool never had: anything else is refused, never clamped, so that the
    same command line gives kaven-batch and kaven the same bytes."""
    def whole(text):
        if not re.fullmatch(r"\d+", text) or not low <= int(text) <= high:
            raise argparse.ArgumentTypeError(
                f"{text!r} is not a whole number from {low} to {high}")
        return int(text)
    return whole


_seed = _whole(0, 2**32 - 1)
_quality = _whole(1, 100)
_max_pixels = _whole(1, 2**32 - 1)
# kaven's default pixel limit, 16,383 x 16,383.
DEFAULT_MAX_PIXELS = 268402689


def _slope(text):
    return min(max(_integer(text), 1), 128)


def _at_least_one(text):
    value = _integer(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"{value} is too few: give 1 or more")
    return value


def _format(text):
    name = {"jpeg": "jpg", "tiff": "tif"}.get(text.lower(), text.lower())
    if name not in ("bmp", "png", "jpg", "tif"):
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a format kaven writes (bmp, png, jpg or tif)")
    return name


def _methods(text):
    """The methods of a list such as "KAVEN,ace", in the order they are written."""
    names = text.split(",")
    for name in names:
        if not name.strip():
            raise argparse.ArgumentTypeError(
                f"{text!r} names no method where a name is expected (KAVEN, ACE or RSR, "
                f"separated by commas)")
        if name.strip().upper() not in METHODS:
            raise argparse.ArgumentTypeError(
                f"{name.strip()!r} is not a method (KAVEN, ACE or RSR, separated by commas)")
    chosen = {name.strip().upper() for name in names}
    return tuple(m for m in METHODS if m in chosen)


def machine_cores():
    """The cores this process may run on (a CPU set or a Slurm allocation included)."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:  # not Linux
        return max(1, os.cpu_count() or 1)


def default_workers(cores):
    """Local workers for a machine: one per eight cores, each with its share of them.
    Pictures on many threads each go through as fast as any split of the cores among
    few workers, and faster than many on one thread each (bench/batch_throughput.py,
    12-megapixel pictures on 15 cores: 1 x 15, 2 x 7 and 3 x 5 within the noise of
    each other, 15 x 1 a third slower); and each worker costs memory of its own."""
    return max(1, cores // 8)


class _Parser(argparse.ArgumentParser):
    """argparse, whose errors become UsageErrors naming the option as it was typed:
    "-spp: 'abc' is not a number"."""

    def error(self, message):
        raise _OptionError(re.sub(r"^argument ([^:]+): ", r"\1: ", message))


# Every option, with whether it takes a value: kaven's single-dash spellings are
# never split into a short option and its value (-outdir is not -o utdir), and
# anything else that looks like an option is refused.
_VALUE_OPTIONS = ("-o", "-outdir", "-sf", "-spp", "-pps", "-s", "-seed", "-of", "-quality",
                  "-maxpixels", "-methods", "--scheduler", "--workers", "--threads", "-threads")
_FLAG_OPTIONS = ("-noRegulator", "-linearize", "-extend", "--overwrite", "-h", "--help")


def _check_options(argv):
    """UsageError for the first argument that looks like an option and is none."""
    values = iter(range(len(argv)))
    for i in values:
        token = argv[i]
        if token == "--":
            return
        if not token.startswith("-") or token == "-" or re.fullmatch(r"-\d+", token):
            continue
        if token in _VALUE_OPTIONS:
            next(values, None)  # its value, whatever it holds
            continue
        if token in _FLAG_OPTIONS or ("=" in token and token.split("=", 1)[0] in _VALUE_OPTIONS):
            continue
        hint = ""
        if token == "-if":
            hint = ": the pictures are named without an option, e.g. kaven-batch photo.jpg -o out"
        elif "-" + token.lstrip("-") in _VALUE_OPTIONS + _FLAG_OPTIONS:
            hint = f" (did you mean -{token.lstrip('-')}?)"
        elif "--" + token.lstrip("-") in _VALUE_OPTIONS + _FLAG_OPTIONS:
            hint = f" (did you mean --{token.lstrip('-')}?)"
        raise _OptionError(f"{token}: not an option of kaven-batch{hint}")


def parser():
    p = _Parser(
        prog="kaven-batch",
        allow_abbrev=False,
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description=(
            "Corrects every picture of the inputs with kaven, on a Dask cluster: a local one of\n"
            "worker processes by default, or an existing one with --scheduler. The outputs are\n"
            "the command line's files, under its names, in a copy of the inputs' folder tree\n"
            "under -o. A picture whose outputs exist and were made with the same settings is\n"
            "skipped: run the same command again to finish an interrupted run."),
        epilog=(
            "inputs: picture files, folders (searched recursively) or glob patterns such as\n"
            "  'shoot*/*.jpg'. Every file kaven reads (BMP, PNG, JPEG, TIFF, recognised by its\n"
            "  header) is corrected. A file named .bmp, .png, .jpg, .jpeg, .tif or .tiff that\n"
            "  kaven cannot read, or any file given by name, fails with kaven's reason; other\n"
            "  files are left alone and named in the log. A folder's pictures keep their\n"
            "  place under it: photos/day1/a.jpg given as photos/ goes to OUT/day1/; a file\n"
            "  given by name goes to OUT/. A picture reached twice (a link, or a glob that\n"
            "  matches what a folder holds) is corrected once and the log says so.\n"
            "\n"
            "Resuming: a picture is skipped when each of its outputs exists and was made with\n"
            "  the settings of this run (the spray file, -spp, -pps, -s, -noRegulator,\n"
            "  -linearize, -extend, -seed, -of and, for JPEG outputs, -quality) from the same\n"
            "  picture; outputs that are missing are made. A run that would replace outputs\n"
            "  made otherwise (other settings, a changed picture, or files kaven-batch did\n"
            "  not write) names them and stops with status 2; --overwrite replaces them, and\n"
            "  the same command run again after an interruption goes on where it stopped.\n"
            "\n"
            f"The log: OUT/{LOG_NAME}, one JSON line when a picture is sent to a worker\n"
            "  (status started) and one when it is settled (done, skipped, failed, not a\n"
            "  picture, duplicate): input, outputs, status, seconds, worker, error, run,\n"
            "  and for what was made the settings (every option, seed and quality\n"
            "  included), each output's size and the picture's size and modification time.\n"
            "\n"
            "Local cluster: --workers worker processes (default: one per eight cores), which\n"
            "  share the cores evenly: each picture runs on its worker's share of them. Each\n"
            "  worker gets an equal part of the memory, and a picture is sent only to a worker\n"
            "  with room for it (kaven needs 15 to 22 bytes per pixel, 38 with -extend, 39\n"
            "  for 16-bit pictures and 52 with -linearize or -extend; alpha a third more);\n"
            "  fewer workers are started, and the run says so, when the largest picture\n"
            "  needs it.\n"
            "\n"
            "Exit status: 0 when no picture failed, 1 when one did, 2 for a usage error or\n"
            "  outputs made otherwise (nothing is corrected), 130 when interrupted (Ctrl-C)."))
    p.add_argument("inputs", nargs="+", metavar="input", help="picture files, folders or globs")
    p.add_argument("-o", "-outdir", dest="output", required=True, metavar="DIR",
                   help="output folder (made if missing); holds the log too")
    p.add_argument("-sf", dest="sprays", required=True, metavar="FILE",
                   help="spray file (see kaven-sprays)")
    p.add_argument("-spp", type=_count("sprays per pixel"), default=20, metavar="N",
                   help="sprays per pixel, capped to the spray file's (default 20)")
    p.add_argument("-pps", type=_count("points per spray"), default=400, metavar="N",
                   help="points used from each spray, capped to the file's (default 400)")
    p.add_argument("-s", dest="slope", type=_slope, default=64, metavar="N",
                   help="ACE slope, clamped to 1..128 (default 64)")
    p.add_argument("-noRegulator", dest="regulator", action="store_false",
                   help="KAVEN is the plain average of ACE and RSR")
    p.add_argument("-linearize", action="store_true",
                   help="decode the inputs with gamma 2.2 and encode the outputs back")
    p.add_argument("-extend", action="store_true",
                   help="stretch each channel of the KAVEN result onto the full range")
    p.add_argument("-seed", type=_seed, default=DEFAULT_SEED, metavar="N",
                   help=f"seed of the spray windows, the same for every picture (default "
                        f"{DEFAULT_SEED}, so that a rerun gives the same bytes)")
    p.add_argument("-of", dest="format", type=_format, default=None, metavar="FORMAT",
                   help="format of the outputs: bmp, png, jpg or tif (default: each input's own)")
    p.add_argument("-quality", type=_quality, default=95, metavar="N",
                   help="JPEG quality of jpg outputs, 1..100 (default 95)")
    p.add_argument("-maxpixels", dest="max_pixels", type=_max_pixels,
                   default=DEFAULT_MAX_PIXELS, metavar="N",
                   help=f"refuse pictures of more than N pixels, 1..4294967295, before they are "
                        f"read (default {DEFAULT_MAX_PIXELS}, 16383 x 16383)")
    p.add_argument("-methods", type=_methods, default=METHODS, metavar="LIST",
                   help="write only these of KAVEN, ACE and RSR, separated by commas (default "
                        "all three)")
    p.add_argument("--overwrite", action="store_true",
                   help="replace outputs made with other settings, or not by kaven-batch")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="run on an existing Dask cluster, e.g. tcp://head:8786, instead of a "
                        f"local one (it must answer within {SCHEDULER_TIMEOUT} s)")
    p.add_argument("--workers", type=_at_least_one, metavar="N",
                   help=f"local worker processes (default: one per eight cores, here "
                        f"{default_workers(machine_cores())})")
    p.add_argument("--threads", "-threads", type=_at_least_one, metavar="N",
                   help="threads of each picture (default: its worker's share of the cores: "
                        "the machine's cores over the Dask threads on it)")
    return p


# ---- what to correct ---------------------------------------------------------


@dataclasses.dataclass
class Picture:
    """One picture of the run: where it is (as the user named it, and absolute, which is
    what the workers get), where its outputs go, and what its header says (or why it was
    refused)."""

    shown: str
    path: str
    outdir_shown: str
    outdir: str
    info: object = None  # a kaven.PictureInfo
    reason: str = None  # why the header was refused, when it was
    size: int = 0
    format: str = None  # of the outputs
    outputs: tuple = ()  # (method, absolute path) of each method chosen
    memory: int = 0
    todo: tuple = ()  # the methods this run makes
    stale: tuple = ()  # (output shown, why) of outputs made otherwise

    def shown_output(self, path):
        return os.path.join(self.outdir_shown, os.path.basename(path))


@dataclasses.dataclass(frozen=True)
class Job:
    """A task's whole input: a picture, the sprays and the options. Tasks are pure
    functions of it."""

    image: str
    sprays: str
    outdir: str
    outputs: tuple  # the paths it writes
    options: tuple  # correct_file's keyword arguments, as (name, value) pairs
    threads: int  # 0: the worker's share of its machine's cores
    shares: tuple = ()  # (host, threads) pairs: those shares, as the runner last saw them


def _walk(folder, exclude):
    """Every file under folder, sorted, leaving out the folder exclude (the outputs)."""
    for top, folders, files in os.walk(folder):
        folders[:] = sorted(f for f in folders
                            if os.path.realpath(os.path.join(top, f)) != exclude)
        for name in sorted(files):
            yield os.path.join(top, name)


def _reason_of(error, path):
    """kaven's reason alone, without the "could not read <path>: " it is framed in."""
    text = str(error)
    frame = f"could not read {path}: "
    return text[len(frame):] if text.startswith(frame) else text


def collect(inputs, output, max_pixels=DEFAULT_MAX_PIXELS):
    """The pictures the inputs name, each with its output folder; the files left alone as
    no picture, with kaven's reason; and the duplicates, as (shown, picture first named)
    pairs. A picture of more than max_pixels pixels has kaven's reason. UsageError for an
    input that matches nothing."""
    exclude = os.path.realpath(output)
    found = []
    others = []
    duplicates = []
    by_path = {}

    def add(path, outdir, named):
        key = os.path.abspath(path)
        if key in by_path:
            duplicates.append((path, by_path[key]))
            return
        try:
            info, reason = kaven.probe(path, max_pixels=max_pixels), None
        except (OSError, ValueError) as error:
            info, reason = None, _reason_of(error, path)
        if info is None and not named and not path.lower().endswith(PICTURE_EXTENSIONS):
            others.append((path, reason))
            return
        try:
            size = os.path.getsize(path)
        except OSError:
            size = 0
        picture = Picture(path, key, outdir, os.path.abspath(outdir), info, reason, size)
        by_path[key] = picture
        found.append(picture)

    def add_folder(folder):
        if os.path.realpath(folder) == exclude:
            return
        for path in _walk(folder, exclude):
            relative = os.path.relpath(os.path.dirname(path), folder)
            outdir = output if relative == "." else os.path.join(output, relative)
            add(path, outdir, named=False)

    for given in inputs:
        if os.path.isdir(given):
            add_folder(given)
        elif os.path.exists(given) or os.path.islink(given):
            add(given, output, named=True)
        else:
            matches = sorted(glob.glob(given, recursive=True))
            if not matches:
                raise UsageError(f"{given}: no such file or folder, and no file matches it")
            for match in matches:
                if os.path.isdir(match):
                    add_folder(match)
                else:
                    add(match, output, named=False)
    return found, others, duplicates


# ---- what was made before ------------------------------------------------------
#
# Every output is recorded in the log with the settings it was made with: when its
# picture is sent to a worker (with the state of any file it replaces) and when it
# comes back (with its size). An output was made with a line's settings if it is
# still the file that line saw come back, or, for a run that ended before its
# picture came back, if it is no longer the file that was there before: kaven writes
# an output whole under a temporary name and renames it into place.

# The settings that change an output's bytes, by method; -quality only for JPEGs.
_SHARED_SETTINGS = ("sprays_sha256", "spp", "pps", "seed", "linearize", "format")
_SETTINGS_OF = {
    "KAVEN": _SHARED_SETTINGS + ("slope", "regulator", "extend"),
    "ACE": _SHARED_SETTINGS + ("slope",),
    "RSR": _SHARED_SETTINGS,
}
_OPTION_OF = {"spp": "-spp", "pps": "-pps", "seed": "-seed", "slope": "-s", "format": "-of",
              "quality": "-quality"}
_FLAG_OF = {"linearize": ("-linearize", True), "extend": ("-extend", True),
            "regulator": ("-noRegulator", False)}


def _file_state(path):
    stat = os.stat(path)
    return dict(size=stat.st_size, modified=stat.st_mtime_ns)


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for chunk in iter(lambda: file.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


def read_history(output):
    """What the log in output says of each output, by its path relative to output: the
    (status, line, file entry) of every line that names it, in order. Lines that are not
    whole (a run killed while writing one) are passed over."""
    history = collections.defaultdict(list)
    try:
        with open(os.path.join(output, LOG_NAME), encoding="utf-8", errors="replace") as log:
            lines = log.read().splitlines()
    except FileNotFoundError:
        return history
    for text in lines:
        try:
            line = json.loads(text)
        except ValueError:
            continue
        if not isinstance(line, dict) or not isinstance(line.get("settings"), dict):
            continue
        for entry in line.get("files") or ():
            if isinstance(entry, dict) and isinstance(entry.get("path"), str):
                history[entry["path"]].append((line.get("status"), line, entry))
    return history


def made_by(events, path):
    """The log line whose settings made the output at path (which exists), or a reason why
    none did."""
    now = _file_state(path)
    failed = False
    for status, line, entry in reversed(events):
        if status == "done":
            if entry.get("size") == now["size"]:
                return line
            return "changed since kaven-batch wrote it"
        if status == "failed":
            failed = True  # its job wrote nothing: the line that sent it says nothing either
        elif status == "started":
            if not failed and entry.get("before") != now:
                return line
            failed = False
    return "not written by kaven-batch (it is not in the log)"


def _same_picture(recorded, path):
    """Whether the picture at path is the one a log line recorded."""
    if not isinstance(recorded, dict):
        return False
    now = _file_state(path)
    if recorded.get("size") != now["size"]:
        return False
    if recorded.get("modified") == now["modified"]:
        return True
    # Touched or copied since: the same bytes are the same picture.
    return recorded.get("sha256") is not None and recorded["sha256"] == sha256_of(path)


def _differences(then, now, method):
    keys = _SETTINGS_OF[method] + (("quality",) if now["format"] == "jpg" else ())
    said = []
    for key in keys:
        if then.get(key) == now[key]:
            continue
        if key == "sprays_sha256":
            said.append("another spray file")
        elif key in _FLAG_OF:
            option, when = _FLAG_OF[key]
            said.append(f"{option} {'on' if then.get(key) == when else 'off'} then, "
                        f"{'on' if now[key] == when else 'off'} now")
        else:
            said.append(f"{_OPTION_OF[key]} {then.get(key)} then, {now[key]} now")
    return said


def plan(pictures, output, settings):
    """Sets each picture's todo (the methods to make) and stale (its outputs that exist and
    were made otherwise, with why), from its outputs on disk and the log."""
    history = read_history(output)
    root = os.path.abspath(output)
    for picture in pictures:
        now = dict(settings, format=picture.format)
        todo = []
        stale = []
        for method, path in picture.outputs:
            if not os.path.lexists(path):
                todo.append(method)
                continue
            line = made_by(history.get(os.path.relpath(path, root), ()), path) \
                if os.path.isfile(path) else "not a file"
            if isinstance(line, str):
                why = [line]
            else:
                why = _differences(line["settings"], now, method)
                if not why and not _same_picture(line.get("input_file"), picture.path):
                    why = ["made from another version of the picture"]
            if why:
                todo.append(method)
                stale.append((picture.shown_output(path), "; ".join(why)))
        picture.todo = tuple(todo)
        picture.stale = tuple(stale)


def _stale_message(pictures):
    outputs = [item for p in pictures for item in p.stale]
    lines = [f"{_many(len(outputs), 'output')} of {_many(len(pictures), 'picture')} "
             f"{'exists' if len(outputs) == 1 else 'exist'} and would be replaced, made otherwise:"]
    lines += [f"  {shown}: {why}" for shown, why in outputs[:10]]
    if len(outputs) > 10:
        lines.append(f"  and {len(outputs) - 10} more")
    lines.append("Run with --overwrite to replace them, or into another -o folder.")
    return "\n".join(lines)


# ---- the task ----------------------------------------------------------------

_TEMPORARY = re.compile(r"\.tmp[A-Za-z0-9]{6}$")


def remove_stale_temporaries(outputs):
    """Removes what a worker killed while writing these outputs left: kaven writes each
    file under <name>.tmpXXXXXX and renames it into place when complete."""
    for output in outputs:
        folder, name = os.path.split(output)
        try:
            entries = os.listdir(folder or ".")
        except OSError:
            continue
        for entry in entries:
            if entry.startswith(name) and _TEMPORARY.fullmatch(entry[len(name):]):
                try:
                    os.remove(os.path.join(folder, entry))
                except OSError:
                    pass


def _worker_name():
    try:
        from distributed import get_worker

        return get_worker().address
    except (ImportError, ValueError):
        return None


def _worker_threads(shares):
    """A picture's threads on this worker: its machine's cores shared evenly among the
    task threads of every worker there, as the runner saw them, or among this worker's
    own when it came later (a local cluster passes its share itself)."""
    try:
        from distributed import get_worker
        from distributed.comm import get_address_host

        worker = get_worker()
        share = dict(shares).get(get_address_host(worker.address))
        if share:
            return share
        slots = max(1, worker.state.nthreads)
    except (ImportError, ValueError, AttributeError):
        slots = 1
    return max(1, machine_cores() // slots)


def _shown_warning(text, picture):
    """A warning of kaven's about a picture, naming it as the log names it."""
    for start in ("", "the outputs of "):
        if text.startswith(start + picture.path + ": "):
            return start + picture.shown + text[len(start + picture.path):]
    return text


def correct_picture(job):
    """Corrects one picture on a worker; returns a record of what happened. A picture
    that kaven cannot correct (unreadable, not enough memory) is a failed record, not an
    exception: retrying it would fail the same way."""
    started = time.monotonic()
    worker = _worker_name()
    remove_stale_temporaries(job.outputs)
    options = dict(job.options)
    try:
        written, warnings = kaven._correct_file(
            job.image, job.sprays, outdir=job.outdir,
            threads=job.threads or _worker_threads(job.shares), **options)
    except MemoryError as error:
        return dict(status="failed", seconds=time.monotonic() - started, worker=worker,
                    error=f"out of memory: {error}" if str(error) else "out of memory")
    except (OSError, ValueError) as error:
        return dict(status="failed", seconds=time.monotonic() - started, worker=worker,
                    error=str(error))
    outputs = [path for path in written if path is not None]
    record = dict(status="done", outputs=outputs, seconds=time.monotonic() - started,
                  worker=worker, warnings=warnings)
    try:
        record["sizes"] = [os.path.getsize(path) for path in outputs]
        # Read again while the picture is likely still in the page cache: a rerun
        # tells a picture touched or copied since from one that changed.
        record["input_file"] = dict(_file_state(job.image), sha256=sha256_of(job.image))
    except OSError:  # gone already: the runner records what it finds
        pass
    return record


class MemoryResource:
    """A worker plugin that gives a worker of an existing cluster the MEMORY resource the
    runner asks for, from its memory limit, unless it was started with one."""

    name = "kaven-memory"

    def setup(self, worker):
        if RESOURCE in worker.state.total_resources:
            return None
        limit = worker.memory_manager.memory_limit
        if not limit:
            import psutil

            limit = psutil.virtual_memory().total
        return worker.set_resources(**{RESOURCE: usable_memory(limit)})


def dask_setup(worker):
    """Run by each worker of a local cluster as it starts (its preload): a terminal's
    Ctrl-C reaches the workers too, but it is for kaven-batch, which stops them itself;
    a worker would stop in the middle of its picture and print its own traceback."""
    if threading.current_thread() is threading.main_thread():
        signal.signal(signal.SIGINT, signal.SIG_IGN)


def usable_memory(limit):
    return max(1, int(limit * WORKER_MEMORY_SHARE) - WORKER_OVERHEAD)


# ---- progress ----------------------------------------------------------------


def _many(count, thing):
    return f"{count} {thing}{'' if count == 1 else 's'}"


def _clock(seconds):
    seconds = int(round(seconds))
    hours, rest = divmod(seconds, 3600)
    return f"{hours}:{rest // 60:02d}:{rest % 60:02d}" if hours else f"{rest // 60}:{rest % 60:02d}"


class Progress:
    """One bar on a terminal, redrawn in place; a plain line per picture otherwise."""

    def __init__(self, total, settled, stream):
        self.total = total
        self.settled = settled
        self.corrected = 0
        self.failed = 0
        self.stream = stream
        self.started = time.monotonic()
        self.bar = stream.isatty()
        self.drawn = False

    def rate(self):
        """Pictures corrected per minute in this run."""
        elapsed = time.monotonic() - self.started
        return self.corrected / elapsed * 60 if elapsed > 0 and self.corrected else 0.0

    def line(self):
        rate = self.rate()
        left = (self.total - self.settled) / rate * 60 if rate else None
        failed = f", {self.failed} failed" if self.failed else ""
        return (f"{self.settled}/{self.total} pictures, {rate:.1f} per minute, "
                f"{'--:--' if left is None else _clock(left)} left{failed}")

    def draw(self):
        if not self.bar:
            return
        text = self.line()
        width = shutil.get_terminal_size((80, 24)).columns
        room = width - len(text) - 4
        if room >= 10:
            room = min(room, 40)
            full = room * self.settled // max(self.total, 1)
            text = "[" + "#" * full + "." * (room - full) + "] " + text
        self.stream.write("\r" + text[:width - 1] + "\x1b[K")
        self.stream.flush()
        self.drawn = True

    def say(self, message):
        """A line above the bar (or alone, when there is none)."""
        if self.bar and self.drawn:
            self.stream.write("\r\x1b[K")
        self.stream.write(message + "\n")
        self.stream.flush()
        self.draw()

    def settle(self, record, shown):
        self.settled += 1
        if record["status"] == "done":
            self.corrected += 1
        elif record["status"] == "failed":
            self.failed += 1
        if record["status"] == "failed":
            self.say(f"failed: {shown}: {record['error']}")
        elif record["status"] == "skipped":
            self.draw()
        elif not self.bar:
            took = "as the run stopped" if record["seconds"] is None else \
                f"{record['seconds']:.1f} s"
            self.say(f"[{self.line()}] {record['status']}: {shown} ({took})")
        else:
            self.draw()

    def close(self):
        if self.bar and self.drawn:
            self.stream.write("\r\x1b[K")
            self.stream.flush()
            self.drawn = False


# ---- the run -----------------------------------------------------------------


class _Interrupts:
    """Ctrl-C, and SIGTERM (a batch system's time limit), ask the run to stop at the next
    safe point of the runner's own loop; a second one stops at once.

    Neither ever raises an exception wherever the main thread happens to be: in the
    middle of Dask's code or of a lock's bookkeeping one can be swallowed (by a
    finaliser, by a library's cleanup) or leave a lock taken, and the run then goes on,
    or waits forever, instead of stopping. Both signals are blocked in every thread
    started from here on (Dask's among them) and taken by a thread of the runner's own;
    a handler that only notes them covers the threads started before (by the libraries
    kaven loads), where the kernel may deliver them too."""

    _SIGNALS = {signal.SIGINT, signal.SIGTERM}

    def __init__(self, stream, wake):
        self.stream = stream
        self.wake = wake  # a queue.SimpleQueue that the main loop waits on
        self.count = 0
        self.requested = False
        self.stopping = threading.Event()
        self.thread = None
        self.previous_mask = None
        self.previous_handlers = {}

    def __enter__(self):
        if threading.current_thread() is not threading.main_thread():
            return self
        self.previous_mask = signal.pthread_sigmask(signal.SIG_BLOCK, self._SIGNALS)
        for number in self._SIGNALS:
            self.previous_handlers[number] = signal.signal(number, self._handler)
        self.thread = threading.Thread(target=self._wait, name="kaven-batch-interrupts",
                                       daemon=True)
        self.thread.start()
        return self

    def _handler(self, signum, frame):
        self._received()

    def _wait(self):
        while not self.stopping.is_set():
            if signal.sigtimedwait(self._SIGNALS, 0.25) is not None:
                self._received()

    def _received(self):
        self.count += 1
        if self.count > 1:
            self.stream.write("\nkaven-batch: stopped at once; outputs are whole or absent, "
                              "run the same command again to finish\n")
            self.stream.flush()
            os._exit(130)
        self.requested = True
        self.wake.put(None)  # SimpleQueue.put is safe from a signal handler

    def check(self):
        """Raises KeyboardInterrupt here, in the runner's own code, once a stop was asked."""
        if self.requested:
            raise KeyboardInterrupt

    def __exit__(self, *exc):
        if self.thread is None:
            return False
        self.stopping.set()
        self.thread.join()
        # A signal still pending reaches the handler, which only notes it.
        signal.pthread_sigmask(signal.SIG_SETMASK, self.previous_mask)
        for number, handler in self.previous_handlers.items():
            signal.signal(number, handler)
        return False


@dataclasses.dataclass
class Cluster:
    client: object
    local: object  # the LocalCluster, or None
    threads: int  # a picture's threads; 0: each worker's share of its machine
    description: str


def _quiet_dask():
    # Dask's own log lines (a restarted worker, a failed task) would break the bar;
    # what matters of them is reported per picture.
    os.environ.setdefault("DASK_LOGGING__DISTRIBUTED", "critical")
    logging.getLogger("distributed").setLevel(logging.CRITICAL)


def _reach(address):
    """A client of the scheduler at address, within SCHEDULER_TIMEOUT seconds; UsageError
    with the address and the reason otherwise. Dask retries a refused connection until its
    timeout and then gives no reason, so a TCP address is tried once first."""
    from distributed import Client

    deadline = time.monotonic() + SCHEDULER_TIMEOUT
    location = urllib.parse.urlsplit(address if "://" in address else "tcp://" + address)
    if location.scheme == "tcp" and location.hostname:
        try:
            port = location.port or 8786
            socket.create_connection((location.hostname, port), timeout=SCHEDULER_TIMEOUT).close()
        except socket.timeout:
            raise UsageError(f"the scheduler at {address} did not answer within "
                             f"{SCHEDULER_TIMEOUT} s") from None
        except (OSError, ValueError) as error:
            reason = getattr(error, "strerror", None) or str(error)
            raise UsageError(f"cannot reach the scheduler at {address}: {reason}") from None
    remaining = max(1.0, deadline - time.monotonic())
    try:
        return Client(address, timeout=f"{remaining}s")
    except (OSError, TimeoutError, ValueError) as error:
        raise UsageError(f"the scheduler at {address} did not answer as a Dask scheduler "
                         f"within {SCHEDULER_TIMEOUT} s: {error}") from None


def start_cluster(args, largest):
    """A client of the cluster the pictures are corrected on."""
    from distributed import Client, LocalCluster

    if args.scheduler:
        client = _reach(args.scheduler)
        client.register_worker_plugin(MemoryResource(), name=MemoryResource.name)
        workers = client.scheduler_info()["workers"]
        return Cluster(client, None, args.threads or 0,
                       f"{_many(len(workers), 'worker')} of the cluster at {args.scheduler}")
    import psutil

    cores = machine_cores()
    total = psutil.virtual_memory().total
    wanted = args.workers or default_workers(cores)
    # Every worker must have room for the largest picture.
    count = wanted
    while count > 1 and usable_memory(total // count) < largest:
        count -= 1
    per_worker = total // count
    threads = args.threads or max(1, cores // count)
    # Loopback only, and the scheduler's web page (which it serves even without a
    # dashboard) on a free port.
    cluster = LocalCluster(n_workers=count, threads_per_worker=1, processes=True,
                           host="127.0.0.1", scheduler_port=0,
                           dashboard_address="127.0.0.1:0", scheduler_kwargs={"dashboard": False},
                           memory_limit=per_worker, silence_logs=logging.CRITICAL,
                           preload=[__name__],
                           resources={RESOURCE: usable_memory(per_worker)})
    client = Client(cluster)
    description = (f"{_many(count, 'local worker')} x {_many(threads, 'thread')}, "
                   f"{per_worker / 2**30:.1f} GB each")
    if count < wanted:
        description += (f" (not {wanted}: the largest picture needs "
                        f"{largest / 2**30:.1f} GB)")
    return Cluster(client, cluster, threads, description)


def _failure_of(error):
    """The reason a task gave no record: its workers died, or the cluster went away."""
    name = type(error).__name__
    if name == "KilledWorker":
        last = getattr(getattr(error, "last_worker", None), "address", None)
        return (f"every worker that ran it died ({ALLOWED_FAILURES + 1} tries: killed, or out "
                f"of memory){f'; the last was {last}' if last else ''}"), last
    if name == "CancelledError":
        return "cancelled: the cluster lost it (its scheduler went away?)", None
    return f"{name}: {error}", None


def _await_record(future, finished):
    """On a thread of its own: the task's record, or the exception that stands for it, into
    finished once Dask has a final answer.

    A record lives in the memory of the worker that made it until it is fetched. A worker
    killed in between (by the picture that ran after it there, often: while the nanny
    restarts a killed worker, its tasks' retries all go to the others) loses the record
    of a picture that was done; Dask then computes it again, since the runner still wants
    it, and its future is "lost", then "pending", for that time. Asking for the result
    waits through that; a look at the future's status at the wrong moment took the
    picture for lost by the cluster."""
    try:
        outcome = future.result()
    except BaseException as error:  # the record's stand-in, whatever it is
        outcome = error
    finished.put((future, outcome))


def _bounded(call, seconds):
    """Runs call on a thread of its own, waiting for it at most seconds: a cluster that is
    going away may never answer."""
    thread = threading.Thread(target=call, daemon=True)
    thread.start()
    thread.join(seconds)


def run(argv=None, *, task=correct_picture, stream=None):
    """Runs kaven-batch with argv (sys.argv[1:] when None); returns its exit status.

    task is what the workers call with each Job; tests replace it."""
    stream = stream or sys.stderr
    argv = sys.argv[1:] if argv is None else list(argv)
    try:
        _check_options(argv)
        args = parser().parse_args(argv)
        return _run(args, task, stream)
    except UsageError as error:
        if isinstance(error, _OptionError):
            stream.write(parser().format_usage())
        stream.write(f"kaven-batch: {error}\n")
        return 2
    except KeyboardInterrupt:  # while the inputs were being looked through
        stream.write("\nkaven-batch: interrupted before any picture was corrected\n")
        return 130


def _run(args, task, stream):
    started = time.monotonic()
    run_started = datetime.datetime.now().astimezone().isoformat(timespec="milliseconds")
    try:
        sprays = kaven.load_sprays(args.sprays)
        sprays_sha256 = sha256_of(args.sprays)
    except OSError as error:
        raise UsageError(str(error)) from None
    if os.path.exists(args.output) and not os.path.isdir(args.output):
        raise UsageError(f"{args.output}: not a folder")
    # What makes the outputs' bytes, as the log records it; the format is each picture's.
    settings = dict(sprays=os.path.abspath(args.sprays), sprays_sha256=sprays_sha256,
                    spp=min(args.spp, sprays.count), pps=min(args.pps, sprays.pps),
                    slope=args.slope, regulator=args.regulator, linearize=args.linearize,
                    extend=args.extend, seed=args.seed, quality=args.quality,
                    kaven=kaven.__version__)
    pictures, others, duplicates = collect(args.inputs, args.output, args.max_pixels)

    readable = []
    owners = {}
    for picture in pictures:
        if picture.info is None:
            continue
        picture.format = args.format or picture.info.format
        names = kaven.output_names(picture.path, args.sprays, sprays=sprays, spp=args.spp,
                                   pps=args.pps, slope=args.slope, regulator=args.regulator,
                                   linearize=args.linearize, extend=args.extend,
                                   outdir=picture.outdir, format=picture.format,
                                   methods=args.methods, max_pixels=args.max_pixels)
        picture.outputs = tuple((m, path) for m, path in zip(METHODS, names) if path)
        picture.memory = estimate_bytes(picture.info, picture.size, args.extend, args.linearize)
        other = owners.setdefault(picture.outputs[0][1], picture)
        if other is picture:
            readable.append(picture)
        elif os.path.realpath(other.path) == os.path.realpath(picture.path):
            duplicates.append((picture.shown, other))
        else:
            raise UsageError(f"{other.shown} and {picture.shown} would have the same outputs "
                             f"in {picture.outdir_shown}: correct them in separate runs")
    unreadable = [p for p in pictures if p.info is None]
    plan(readable, args.output, settings)
    stale = [p for p in readable if p.stale]
    if stale and not args.overwrite:
        raise UsageError(_stale_message(stale))
    replaced = sum(len(p.stale) for p in stale)
    todo = [p for p in readable if p.todo]
    skipped = [p for p in readable if not p.todo]

    try:
        os.makedirs(args.output, exist_ok=True)
        for folder in sorted({p.outdir for p in todo}):
            os.makedirs(folder, exist_ok=True)
        log = open(os.path.join(args.output, LOG_NAME), "a", encoding="utf-8")
    except OSError as error:
        raise UsageError(f"cannot write into {error.filename or args.output}: "
                         f"{error.strerror or error}") from None

    root = os.path.abspath(args.output)
    counts = collections.Counter()
    progress = Progress(len(readable) + len(unreadable), 0, stream)
    with log:
        def write(line):
            log.write(json.dumps(dict(run=run_started, **line)) + "\n")
            log.flush()

        def settle(picture, record, job=None):
            """Logs how a picture ended. job: the settings its job asked for and the files
            it was to make, when it was sent."""
            counts[record["status"]] += 1
            line = dict(input=picture.shown, outputs=[], status=record["status"],
                        seconds=None if record.get("seconds") is None
                        else round(record["seconds"], 3),
                        worker=record.get("worker"), error=record.get("error"))
            if record["status"] == "skipped":
                line["outputs"] = [picture.shown_output(path) for _, path in picture.outputs]
            elif record["status"] == "done":
                outputs = record.get("outputs") or []
                sizes = record.get("sizes") or []
                if len(sizes) != len(outputs):
                    sizes = [os.path.getsize(path) if os.path.isfile(path) else None
                             for path in outputs]
                line["outputs"] = [picture.shown_output(path) for path in outputs]
                line["settings"] = job[0]
                line["files"] = [dict(path=os.path.relpath(path, root), size=size)
                                 for path, size in zip(outputs, sizes)]
                line["input_file"] = record.get("input_file") or _file_state(picture.path)
                line["warnings"] = [_shown_warning(text, picture)
                                    for text in record.get("warnings") or []]
            elif job is not None:  # failed: nothing was written
                line["settings"] = job[0]
                line["files"] = [dict(path=os.path.relpath(path, root)) for path in job[1]]
            write(line)
            progress.settle(record, picture.shown)

        def sent(picture, made, before):
            """Logs a picture handed to a worker, with the files its outputs replace."""
            write(dict(input=picture.shown, outputs=[picture.shown_output(path)
                                                     for path in before],
                       status="started", seconds=None, worker=None, error=None, settings=made,
                       files=[dict(path=os.path.relpath(path, root), before=state)
                              for path, state in before.items()],
                       input_file=_file_state(picture.path)))

        for shown, reason in others:
            write(dict(input=shown, outputs=[], status="not a picture", seconds=None,
                       worker=None, error=reason))
        if others:
            progress.say(f"kaven-batch: {_many(len(others), 'file')} that "
                         f"{'is not a picture' if len(others) == 1 else 'are not pictures'} "
                         f"left alone (named in {LOG_NAME})")
        for shown, first in duplicates:
            why = ("named more than once" if os.path.abspath(shown) == first.path
                   else f"the same file as {first.shown}")
            write(dict(input=shown, outputs=[], status="duplicate", seconds=None, worker=None,
                       error=f"{why}: corrected once, as {first.shown} into "
                             f"{first.outdir_shown}"))
        if duplicates:
            progress.say(f"kaven-batch: {_many(len(duplicates), 'picture')} reached more than "
                         f"once, corrected once (named in {LOG_NAME})")
        for picture in unreadable:
            settle(picture, dict(status="failed", seconds=0.0, worker=None,
                                 error=picture.reason))
        if replaced:
            progress.say(f"kaven-batch: {_many(replaced, 'output')} made otherwise will be "
                         f"replaced (--overwrite)")
        for picture in skipped:
            settle(picture, dict(status="skipped", seconds=0.0, worker=None))
        if skipped:
            progress.say(f"kaven-batch: {_many(len(skipped), 'picture')} already corrected "
                         f"with these settings, skipped")
        interrupted = False
        if todo:
            interrupted = _correct(args, todo, settings, task, settle, sent, progress, stream)
        progress.close()
    elapsed = time.monotonic() - started
    rate = f" ({progress.rate():.1f} pictures per minute)" if counts["done"] else ""
    summary = (f"{counts['done']} done, {counts['skipped']} skipped, {counts['failed']} failed "
               f"in {_clock(elapsed)}{rate}")
    if interrupted:
        left = len(readable) + len(unreadable) - sum(counts.values())
        stream.write(f"kaven-batch: interrupted: {summary}, {left} not done; run the same "
                     f"command again to finish\n")
        return 130
    stream.write(f"kaven-batch: {summary}; log: {os.path.join(args.output, LOG_NAME)}\n")
    return 1 if counts["failed"] else 0


def _correct(args, todo, settings, task, settle, sent, progress, stream):
    """Corrects todo on the cluster, settling each picture as it finishes; True when
    interrupted."""
    try:
        import dask

        importlib.import_module("distributed")  # what start_cluster needs, before it starts
    except ImportError as error:
        raise UsageError(f"{error}: kaven-batch needs Dask (on Debian, apt-get install "
                         f"python3-dask python3-distributed)") from None

    _quiet_dask()
    finished = queue.SimpleQueue()
    futures = {}
    made = {}  # by picture: the settings its job asked for, and the files it replaces
    cluster = None
    sprays = os.path.abspath(args.sprays)
    with _Interrupts(stream, finished) as interrupts, dask.config.set(
            {"distributed.scheduler.allowed-failures": ALLOWED_FAILURES}):
        try:
            largest = max(p.memory for p in todo)
            try:
                cluster = start_cluster(args, largest)
            except (OSError, TimeoutError) as error:
                raise UsageError(f"cannot start or reach the cluster: {error}") from None
            interrupts.check()
            progress.say(f"kaven-batch: {_many(len(todo), 'picture')} to correct on "
                         f"{cluster.description}")
            waiting = collections.deque(todo)
            room = _Room(cluster.client, largest)
            progress.draw()
            while waiting or futures:
                interrupts.check()
                # Pictures are handed out as workers have room for them, not all at once:
                # a worker holds only what it runs, so that one dying takes no queue of
                # other pictures down with it (each would count as a try of theirs).
                while waiting and len(futures) < room.pictures():
                    picture = waiting.popleft()
                    outputs = [path for method, path in picture.outputs
                               if method in picture.todo]
                    options = dict(spp=args.spp, pps=args.pps, slope=args.slope,
                                   regulator=args.regulator, linearize=args.linearize,
                                   extend=args.extend, seed=args.seed, format=picture.format,
                                   quality=args.quality, methods=picture.todo,
                                   max_pixels=args.max_pixels)
                    job = Job(picture.path, sprays, picture.outdir, tuple(outputs),
                              tuple(sorted(options.items())), cluster.threads,
                              () if cluster.threads else room.shares)
                    before = {path: _file_state(path) if os.path.isfile(path) else None
                              for path in outputs}
                    asked = dict(settings, format=picture.format, methods=list(picture.todo))
                    made[id(picture)] = (asked, before)
                    sent(picture, asked, before)
                    future = cluster.client.submit(task, job, pure=False,
                                                   resources={RESOURCE: room.need(picture)})
                    futures[future] = picture
                    threading.Thread(target=_await_record, args=(future, finished),
                                     name="kaven-batch-record", daemon=True).start()
                try:
                    item = finished.get(timeout=0.5)
                except queue.Empty:
                    progress.draw()
                    continue
                if item is None:  # woken to stop
                    continue
                future, outcome = item
                picture = futures.pop(future)
                if isinstance(outcome, dict):
                    record = outcome
                else:
                    reason, worker = _failure_of(outcome)
                    record = dict(status="failed", seconds=0.0, worker=worker, error=reason)
                settle(picture, record, made[id(picture)])
            return False
        except KeyboardInterrupt:
            progress.close()
            stream.write("kaven-batch: interrupted; stopping the workers\n")
            stream.flush()
            if futures and cluster is not None:
                _bounded(lambda: cluster.client.cancel(list(futures)), 10)
            return True
        finally:
            if cluster is not None:
                _close(cluster)
                if cluster.local is not None:
                    for picture in todo:
                        remove_stale_temporaries(path for _, path in picture.outputs)
            # Pictures that were finishing as the run stopped: done, though unseen, if
            # every output they were making is in place and is not the file it replaces.
            for picture in futures.values():
                asked, before = made[id(picture)]
                if all(os.path.isfile(path) and _file_state(path) != state
                       for path, state in before.items()):
                    settle(picture, dict(status="done", seconds=None, worker=None,
                                         outputs=list(before)), (asked, before))


class _Room:
    """How many pictures the cluster's workers have room for at once, and what a picture
    asks of a worker's memory; looked up again every few seconds, since workers of an
    existing cluster come and go."""

    def __init__(self, client, largest):
        self.client = client
        self.largest = largest
        self.checked = -math.inf
        self.slots = 1
        self.biggest = 0
        self.known = set()
        self.shares = ()

    def _refresh(self):
        if time.monotonic() - self.checked < 2:
            return
        self.checked = time.monotonic()
        try:
            workers = self.client.scheduler_info()["workers"]
        except Exception:  # keep the last figures while the scheduler does not answer
            return
        if set(workers) != self.known:
            self._share_cores(workers)
        workers = list(workers.values())
        slots = 0
        self.biggest = 0
        for worker in workers:
            memory = worker.get("resources", {}).get(RESOURCE)
            threads = worker.get("nthreads", 1)
            if memory:
                self.biggest = max(self.biggest, memory)
                threads = min(threads, max(1, int(memory // max(self.largest, 1))))
            slots += threads
        self.slots = max(1, slots)

    def _share_cores(self, workers):
        """Each machine's cores over the task threads of all the workers on it."""
        try:
            cores = self.client.run(machine_cores)
        except Exception:  # a worker going away: the next look will do
            return
        self.known = set(workers)
        slots = collections.Counter()
        machine = {}
        for address, worker in workers.items():
            slots[worker["host"]] += worker.get("nthreads", 1)
            if address in cores:
                machine[worker["host"]] = cores[address]
        self.shares = tuple(sorted((host, max(1, machine[host] // slots[host]))
                                   for host in machine))

    def pictures(self):
        self._refresh()
        return self.slots

    def need(self, picture):
        # A picture larger than every worker still goes to the largest one, alone.
        self._refresh()
        return min(picture.memory, self.biggest) if self.biggest else picture.memory


def _close(cluster):
    """Closes the client and the local cluster; a local worker process that outlives a
    close that timed out is killed, so that nothing of the run is left behind."""
    pids = []
    if cluster.local is not None:
        for worker in getattr(cluster.local, "workers", {}).values():
            pid = getattr(worker, "pid", None)
            if pid:
                pids.append(pid)
    for thing in (cluster.client, cluster.local):
        if thing is None:
            continue
        try:
            thing.close(timeout=30)
        except Exception:  # closing what has already gone
            pass
    if pids:
        import psutil

        for pid in pids:
            try:
                process = psutil.Process(pid)
                if process.ppid() == os.getpid():  # still the worker, not a process since
                    process.kill()
            except psutil.Error:  # gone, as it should be
                pass


def main():
    sys.exit(run())


if __name__ == "__main__":
    main()
