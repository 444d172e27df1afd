"""kaven-batch: corrects whole folders of pictures on a Dask cluster, and resumes.

    kaven-batch photos/ -o corrected/ -sf sprays.txt

Inputs are picture files, folders (searched recursively; every file kaven reads,
recognised by its first bytes, is taken and the rest are counted and left alone)
or glob patterns. The outputs go under -o, in the same folder tree as the inputs
(relative to each folder given, or straight into -o for a file given by name),
under exactly the names and with exactly the bytes that ``kaven -if ... -outdir``
gives. A picture whose three outputs all exist is skipped, so the same command run
again after Ctrl-C, a killed worker or a lost machine finishes the job.

Without --scheduler the pictures are corrected by a local cluster of worker
processes; with it, by the workers of an existing Dask cluster (``dask scheduler``
and ``dask worker``), which must see the inputs and -o at the same paths.

The run is also reachable from Python as kaven.batch.run(argv), which returns the
exit status instead of exiting.
"""

import argparse
import collections
import dataclasses
import datetime
import glob
import importlib
import json
import logging
import math
import os
import queue
import re
import shutil
import signal
import struct
import sys
import threading
import time

import kaven

# A rerun must give the same bytes, so the runner never seeds from the clock as
# the command line does without -seed.
DEFAULT_SEED = 1
LOG_NAME = "kaven-batch.jsonl"

# How many times a picture may be running on a worker that dies before it is
# given up as failed: a worker killed once by its machine is retried, a picture
# that kills every worker it lands on does not take the whole run down with it.
ALLOWED_FAILURES = 2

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
# Pictures whose header cannot be read are sent as if they were this small:
# kaven will say what is wrong with them.
UNKNOWN_PICTURE_BYTES = 64 * 2**20
RESOURCE = "MEMORY"


def estimate_bytes(info, file_size, extend, linearize=False):
    """The memory kaven needs for a picture, from its header (a PictureInfo) and file size."""
    if info is None or info.width is None:
        return UNKNOWN_PICTURE_BYTES
    per_pixel = bytes_per_pixel(info, extend, linearize)
    channels = max(info.channels, 3) / 3
    held = file_size if info.format != "bmp" else 0
    return int((info.width * info.height * per_pixel * channels + held) * MEMORY_MARGIN)


# ---- recognising pictures and reading their headers -------------------------


@dataclasses.dataclass(frozen=True)
class PictureInfo:
    """What a picture file's first bytes tell: its format as kaven names its outputs'
    extension ("bmp", "png", "jpg", "tif"), and its size and depth where the header
    could be read (None otherwise)."""

    format: str
    width: int = None
    height: int = None
    channels: int = 3
    bits: int = 8


def signature(head):
    """The format kaven recognises by a file's first bytes, as it does: None for any other."""
    if head.startswith(b"BM"):
        return "bmp"
    if head.startswith(b"\x89PNG\r\n\x1a\n"):
        return "png"
    if head.startswith(b"\xff\xd8\xff"):
        return "jpg"
    if head.startswith(b"II*\x00") or head.startswith(b"MM\x00*"):
        return "tif"
    return None


def probe(path):
    """The PictureInfo of a file, or None when kaven would not read it as a picture. Only
    the headers are read; an unreadable header still gives the format."""
    try:
        with open(path, "rb") as file:
            head = file.read(32)
            kind = signature(head)
            if kind is None:
                return None
            try:
                size = _HEADER_READERS[kind](file, head)
            except (OSError, struct.error, ValueError):
                size = None
    except OSError:
        return None
    if size is None:
        return PictureInfo(kind)
    width, height, channels, bits = size
    if width <= 0 or height <= 0:
        return PictureInfo(kind)
    return PictureInfo(kind, width, height, channels, bits)


def _bmp_size(file, head):
    header_size = struct.unpack_from("<I", head, 14)[0]
    if header_size == 12:  # OS/2: 16-bit sizes
        width, height = struct.unpack_from("<HH", head, 18)
    else:
        width, height = struct.unpack_from("<ii", head, 18)
    return width, abs(height), 3, 8


def _png_size(file, head):
    if head[12:16] != b"IHDR":
        return None
    width, height, depth, colour = struct.unpack_from(">IIBB", head, 16)
    channels = {0: 1, 2: 3, 3: 3, 4: 2, 6: 4}.get(colour, 3)
    return width, height, channels, 16 if depth == 16 else 8


def _jpeg_size(file, head):
    # Segments until the frame header; markers without a length are skipped.
    file.seek(2)
    for _ in range(4096):
        byte = file.read(1)
        if not byte:
            return None
        if byte != b"\xff":
            continue
        marker = file.read(1)
        while marker == b"\xff":
            marker = file.read(1)
        if not marker:
            return None
        code = marker[0]
        if code == 0x01 or 0xD0 <= code <= 0xD9:
            continue
        (length,) = struct.unpack(">H", file.read(2))
        if 0xC0 <= code <= 0xCF and code not in (0xC4, 0xC8, 0xCC):
            precision, height, width, channels = struct.unpack(">BHHB", file.read(6))
            return width, height, channels, 16 if precision > 8 else 8
        if code == 0xDA:
            return None
        file.seek(length - 2, os.SEEK_CUR)
    return None


def _tiff_size(file, head):
    order = "<" if head[:2] == b"II" else ">"
    (offset,) = struct.unpack_from(order + "I", head, 4)
    file.seek(offset)
    (count,) = struct.unpack(order + "H", file.read(2))
    entries = file.read(12 * min(count, 4096))
    fields = {}
    for i in range(len(entries) // 12):
        tag, kind, number = struct.unpack_from(order + "HHI", entries, 12 * i)
        if tag in (256, 257, 258, 277):
            # SHORT values sit in the entry when they fit; the first one is enough.
            if kind == 3:
                if number > 2:
                    (where,) = struct.unpack_from(order + "I", entries, 12 * i + 8)
                    file.seek(where)
                    (value,) = struct.unpack(order + "H", file.read(2))
                else:
                    (value,) = struct.unpack_from(order + "H", entries, 12 * i + 8)
            else:
                (value,) = struct.unpack_from(order + "I", entries, 12 * i + 8)
            fields[tag] = value
    if 256 not in fields or 257 not in fields:
        return None
    bits = fields.get(258, 8)
    return fields[256], fields[257], fields.get(277, 1), 16 if bits > 8 else 8


_HEADER_READERS = {"bmp": _bmp_size, "png": _png_size, "jpg": _jpeg_size, "tif": _tiff_size}


# ---- the command line's options ----------------------------------------------


def _int32(text):
    """An integer as the command line keeps it: clamped to 32 bits."""
    value = int(text)
    return min(max(value, -(2**31)), 2**31 - 1)


def _count(text):
    # The command line stores counts as unsigned: -1 becomes the largest count,
    # which is then capped to the spray file's.
    return _int32(text) % 2**32


def _slope(text):
    return min(max(_int32(text), 1), 128)


def _quality(text):
    return min(max(_int32(text), 1), 100)


def _workers(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError("must be at least 1")
    return value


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


def parser():
    p = argparse.ArgumentParser(
        prog="kaven-batch",
        allow_abbrev=False,
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description=(
            "Corrects every picture of the inputs with kaven, on a Dask cluster: a local one of\n"
            "worker processes by default, or an existing one with --scheduler. The outputs are\n"
            "the command line's files, under its names, in a copy of the inputs' folder tree\n"
            "under -o. Pictures whose three outputs exist are skipped: run the same command\n"
            "again to finish an interrupted run."),
        epilog=(
            "inputs: picture files (each is tried, whatever it holds), folders (searched\n"
            "  recursively; BMP, PNG, JPEG and TIFF files are recognised by their first bytes,\n"
            "  other files are counted and left alone), or glob patterns such as 'shoot*/*.jpg'.\n"
            "  A folder's pictures keep their place under it: photos/day1/a.jpg given as\n"
            "  photos/ goes to OUT/day1/; a file given by name goes to OUT/.\n"
            "\n"
            f"The log: OUT/{LOG_NAME}, one JSON line per picture and run (input, outputs,\n"
            "  status done/skipped/failed, seconds, worker, error), appended as pictures finish.\n"
            "\n"
            "Local cluster: --workers worker processes (default: one per eight cores), which\n"
            "  share the cores evenly: each picture runs on its worker's share of them. Each\n"
            "  worker gets an equal part of the memory, and a picture is sent only to a worker\n"
            "  with room for it (kaven needs 15 to 22 bytes per pixel, 38 with -extend, 39\n"
            "  for 16-bit pictures and 52 with -linearize or -extend); fewer workers are\n"
            "  started when the largest picture needs it.\n"
            "\n"
            "Exit status: 0 when no picture failed, 1 when one did, 2 for a usage error,\n"
            "  130 when interrupted (Ctrl-C)."))
    p.add_argument("inputs", nargs="+", metavar="input", help="picture files, folders or globs")
    p.add_argument("-o", dest="output", required=True, metavar="DIR",
                   help="output folder (made if missing); holds the log too")
    p.add_argument("-sf", dest="sprays", required=True, metavar="FILE",
                   help="spray file (see kaven-sprays)")
    p.add_argument("-spp", type=_count, default=20, metavar="N",
                   help="sprays per pixel, capped to the spray file's (default 20)")
    p.add_argument("-pps", type=_count, default=400, metavar="N",
                   help="points used from each spray, capped to the file's (default 400)")
    p.add_argument("-s", dest="slope", type=_slope, default=64, metavar="N",
                   help="ACE slope, clamped to 1..128 (default 64)")
    p.add_argument("-noRegulator", dest="regulator", action="store_false",
                   help="KAVEN is the plain average of ACE and RSR")
    p.add_argument("-linearize", action="store_true",
                   help="decode the inputs with gamma 2.2 and encode the outputs back")
    p.add_argument("-extend", action="store_true",
                   help="stretch each channel of the KAVEN result onto the full range")
    p.add_argument("-seed", type=lambda text: _int32(text) % 2**32, default=DEFAULT_SEED,
                   metavar="N",
                   help=f"seed of the spray windows, the same for every picture (default "
                        f"{DEFAULT_SEED}, so that a rerun gives the same bytes)")
    p.add_argument("-of", dest="format", choices=["bmp", "png", "jpg", "tif"], default=None,
                   help="format of the outputs (default: each input's own)")
    p.add_argument("-quality", type=_quality, default=95, metavar="N",
                   help="JPEG quality of jpg outputs, 1..100 (default 95)")
    p.add_argument("--overwrite", action="store_true",
                   help="correct pictures whose outputs exist too, replacing them")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="run on an existing Dask cluster, e.g. tcp://head:8786, instead of a "
                        "local one")
    p.add_argument("--workers", type=_workers, metavar="N",
                   help=f"local worker processes (default: one per eight cores, here "
                        f"{default_workers(machine_cores())})")
    p.add_argument("--threads", type=_workers, metavar="N",
                   help="threads of each picture (default: its worker's share of the cores: "
                        "the machine's cores over the Dask threads on it)")
    return p


# ---- what to correct ---------------------------------------------------------


@dataclasses.dataclass
class Picture:
    """One picture of the run: where it is (as the user named it, and absolute, which is
    what the workers get), where its outputs go, and what its header says."""

    shown: str
    path: str
    outdir_shown: str
    outdir: str
    info: PictureInfo
    size: int
    outputs: tuple = ()
    outputs_shown: tuple = ()
    memory: int = 0


@dataclasses.dataclass(frozen=True)
class Job:
    """A task's whole input: a picture, the sprays and the options. Tasks are pure
    functions of it."""

    image: str
    sprays: str
    outdir: str
    outputs: tuple
    options: tuple  # correct_file's keyword arguments, as (name, value) pairs
    threads: int  # 0: the worker's share of its machine's cores
    shares: tuple = ()  # (host, threads) pairs: those shares, as the runner last saw them


class UsageError(Exception):
    pass


def _walk(folder, exclude):
    """Every file under folder, sorted, leaving out the folder exclude (the outputs)."""
    for top, folders, files in os.walk(folder):
        folders[:] = sorted(f for f in folders
                            if os.path.realpath(os.path.join(top, f)) != exclude)
        for name in sorted(files):
            yield os.path.join(top, name)


def collect(inputs, output):
    """The pictures the inputs name, each with its output folder; and how many files were
    left alone as not pictures. UsageError for an input that matches nothing."""
    exclude = os.path.realpath(output)
    found = []
    ignored = 0
    seen = set()

    def add(path, outdir, named):
        nonlocal ignored
        real = os.path.realpath(path)
        if real in seen:
            return
        info = probe(path)
        if info is None and not named:
            ignored += 1
            return
        seen.add(real)
        if info is None:
            # A file given by name is tried whatever it holds: kaven says why it is no picture.
            info = PictureInfo(signature_of_name(path))
        try:
            size = os.path.getsize(path)
        except OSError:
            size = 0
        found.append(Picture(path, os.path.abspath(path), outdir, os.path.abspath(outdir), info,
                             size))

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
    return found, ignored


def signature_of_name(path):
    """The output extension for a file that is no picture kaven knows: never used for
    names, since kaven fails on it first, but kept plausible for the log."""
    extension = os.path.splitext(path)[1].lower().lstrip(".")
    return {"jpeg": "jpg", "tiff": "tif"}.get(extension, extension or "bmp")


def output_names(outdir, image, sprays, spp, pps, options, extension):
    """The command line's three output names (KAVEN, ACE, RSR) for image in outdir, with
    the spp and pps already capped to the spray file's."""
    stem = os.path.join(outdir, os.path.basename(image)) + "_" + os.path.basename(sprays)
    slope = f"_s_{options['slope']}"
    counts = f"_spp_{spp}_pps_{pps}"
    lin = "_lin" if options["linearize"] else ""
    ext = "." + extension
    return (
        f"{stem}_KAVEN_{slope}{counts}_reg_{'ON' if options['regulator'] else 'OFF'}{lin}"
        f"{'_ext' if options['extend'] else ''}{ext}",
        f"{stem}_ACE_{slope}{counts}{lin}{ext}",
        f"{stem}_RSR_{counts}{lin}{ext}",
    )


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


def correct_picture(job):
    """Corrects one picture on a worker; returns a record of what happened. A picture
    that kaven cannot correct (unreadable, not enough memory) is a failed record, not an
    exception: retrying it would fail the same way."""
    started = time.monotonic()
    worker = _worker_name()
    remove_stale_temporaries(job.outputs)
    options = dict(job.options)
    try:
        written = kaven.correct_file(job.image, job.sprays, outdir=job.outdir,
                                     threads=job.threads or _worker_threads(job.shares),
                                     **options)
    except MemoryError as error:
        return dict(status="failed", outputs=list(job.outputs),
                    seconds=time.monotonic() - started, worker=worker,
                    error=f"out of memory: {error}" if str(error) else "out of memory")
    except (OSError, ValueError) as error:
        return dict(status="failed", outputs=list(job.outputs),
                    seconds=time.monotonic() - started, worker=worker, error=str(error))
    return dict(status="done", outputs=list(written), seconds=time.monotonic() - started,
                worker=worker)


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


def start_cluster(args, largest):
    """A client of the cluster the pictures are corrected on."""
    from distributed import Client, LocalCluster

    if args.scheduler:
        client = Client(args.scheduler, timeout="60s")
        client.register_worker_plugin(MemoryResource(), name=MemoryResource.name)
        workers = client.scheduler_info()["workers"]
        return Cluster(client, None, args.threads or 0,
                       f"{len(workers)} workers of the cluster at {args.scheduler}")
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


def _record_line(run_started, picture, record):
    seconds = record.get("seconds")
    line = dict(input=picture.shown, outputs=list(picture.outputs_shown), status=record["status"],
                seconds=None if seconds is None else round(seconds, 3),
                worker=record.get("worker"), error=record.get("error"), run=run_started)
    if record["status"] == "done" and record.get("outputs"):
        # The names kaven wrote, shown the way the picture was named.
        line["outputs"] = [os.path.join(picture.outdir_shown, os.path.basename(path))
                           for path in record["outputs"]]
    elif record["status"] == "failed":
        line["outputs"] = []
    return json.dumps(line)


def _failure_of(error, picture):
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
    args = parser().parse_args(argv)
    try:
        return _run(args, task, stream)
    except UsageError as error:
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
    except OSError as error:
        raise UsageError(str(error)) from None
    options = dict(spp=args.spp, pps=args.pps, slope=args.slope, regulator=args.regulator,
                   linearize=args.linearize, extend=args.extend, seed=args.seed,
                   format=args.format, quality=args.quality)
    spp, pps = min(args.spp, sprays.count), min(args.pps, sprays.pps)
    if os.path.exists(args.output) and not os.path.isdir(args.output):
        raise UsageError(f"{args.output}: not a folder")
    pictures, ignored = collect(args.inputs, args.output)

    owners = {}
    for picture in pictures:
        extension = args.format or picture.info.format
        picture.outputs = output_names(picture.outdir, picture.path, args.sprays, spp, pps,
                                       options, extension)
        picture.outputs_shown = output_names(picture.outdir_shown, picture.path, args.sprays,
                                             spp, pps, options, extension)
        picture.memory = estimate_bytes(picture.info, picture.size, args.extend, args.linearize)
        other = owners.setdefault(picture.outputs[0], picture)
        if other is not picture:
            raise UsageError(f"{other.shown} and {picture.shown} would have the same outputs "
                             f"in {picture.outdir_shown}: correct them in separate runs")
    todo = [p for p in pictures
            if args.overwrite or not all(os.path.exists(o) for o in p.outputs)]
    chosen = {id(p) for p in todo}
    skipped = [p for p in pictures if id(p) not in chosen]

    try:
        os.makedirs(args.output, exist_ok=True)
        for folder in sorted({p.outdir for p in todo}):
            os.makedirs(folder, exist_ok=True)
        log = open(os.path.join(args.output, LOG_NAME), "a", encoding="utf-8")
    except OSError as error:
        raise UsageError(f"cannot write into {error.filename or args.output}: "
                         f"{error.strerror or error}") from None

    counts = collections.Counter()
    progress = Progress(len(pictures), 0, stream)
    with log:
        def settle(picture, record):
            counts[record["status"]] += 1
            log.write(_record_line(run_started, picture, record) + "\n")
            log.flush()
            progress.settle(record, picture.shown)

        if ignored:
            progress.say(f"kaven-batch: {_many(ignored, 'file')} that "
                         f"{'is' if ignored == 1 else 'are'} not pictures left alone")
        for picture in skipped:
            settle(picture, dict(status="skipped", seconds=0.0, worker=None))
        if skipped:
            progress.say(f"kaven-batch: {_many(len(skipped), 'picture')} already corrected, "
                         f"skipped")
        interrupted = False
        if todo:
            interrupted = _correct(args, todo, options, task, settle, progress, stream)
        progress.close()
    elapsed = time.monotonic() - started
    rate = f" ({progress.rate():.1f} pictures per minute)" if counts["done"] else ""
    summary = (f"{counts['done']} done, {counts['skipped']} skipped, {counts['failed']} failed "
               f"in {_clock(elapsed)}{rate}")
    if interrupted:
        left = len(pictures) - sum(counts.values())
        stream.write(f"kaven-batch: interrupted: {summary}, {left} not done; run the same "
                     f"command again to finish\n")
        return 130
    stream.write(f"kaven-batch: {summary}; log: {os.path.join(args.output, LOG_NAME)}\n")
    return 1 if counts["failed"] else 0


def _correct(args, todo, options, task, settle, progress, stream):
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
    cluster = None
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
            settings = tuple(sorted(options.items()))
            sprays = os.path.abspath(args.sprays)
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
                    job = Job(picture.path, sprays, picture.outdir, picture.outputs, settings,
                              cluster.threads, () if cluster.threads else room.shares)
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
                    reason, worker = _failure_of(outcome, picture)
                    record = dict(status="failed", seconds=0.0, worker=worker, error=reason)
                settle(picture, record)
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
                        remove_stale_temporaries(picture.outputs)
            # Pictures that were finishing as the run stopped: done, though unseen.
            for picture in futures.values():
                if all(os.path.exists(output) for output in picture.outputs):
                    settle(picture, dict(status="done", seconds=None, worker=None,
                                         outputs=list(picture.outputs)))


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
