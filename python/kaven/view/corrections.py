"""What kaven-view computes: previews that a newer one cancels, and saves of the full-size
outputs with the command lines that give the same files."""

import collections
import dataclasses
import os
import shlex
import tempfile
import threading
import uuid

import kaven
from kaven.view import pictures

# Seeds the command line reads the same way (C's atoi, then the seed): a rerun of the
# commands shown must give the same bytes.
SEED_MAX = 2**31 - 1
COUNT_MAX = 2**31 - 1
# Generated sprays live in memory while the page uses them: 10 times the defaults' points.
GENERATED_POINTS_MAX = 400_000
FORMATS = ("bmp", "png", "jpg", "tif")


class BadOptions(ValueError):
    """Options from the page that kaven would refuse or that make no sense."""


@dataclasses.dataclass(frozen=True)
class SprayChoice:
    """The sprays a correction uses: the file given at start, or sprays made as kaven-sprays
    makes them."""

    given: bool = True
    n: int = 100
    pps: int = 400
    radius: float = 1.0
    seed: int = 1
    uniform: bool = False

    def file_name(self):
        """The name of the spray file a save writes for generated sprays: the outputs'
        names carry it."""
        tail = "-uniform" if self.uniform else ""
        return f"sprays-n{self.n}-pps{self.pps}-r{self.radius!r}-seed{self.seed}{tail}.txt"

    def generator_arguments(self):
        arguments = ["-n", str(self.n), "-pps", str(self.pps), "-r", repr(self.radius),
                     "-seed", str(self.seed)]
        return arguments + (["-uniform"] if self.uniform else [])


@dataclasses.dataclass(frozen=True)
class Options:
    """One correction's options, as kaven's command line takes them."""

    spp: int = 20
    pps: int = 400
    slope: int = 64
    regulator: bool = True
    linearize: bool = False
    extend: bool = False
    seed: int = 1
    sprays: SprayChoice = SprayChoice()

    def keywords(self):
        """The keyword arguments of kaven.correct and kaven.correct_file."""
        return dict(spp=self.spp, pps=self.pps, slope=self.slope, regulator=self.regulator,
                    linearize=self.linearize, extend=self.extend, seed=self.seed)

    def arguments(self):
        """The same options on kaven's (and kaven-batch's) command line."""
        arguments = ["-spp", str(self.spp), "-pps", str(self.pps), "-s", str(self.slope)]
        if not self.regulator:
            arguments.append("-noRegulator")
        if self.linearize:
            arguments.append("-linearize")
        if self.extend:
            arguments.append("-extend")
        return arguments + ["-seed", str(self.seed)]


def quality_from(value):
    """The JPEG quality from the page, 1 to 100 as kaven.correct_file takes it."""
    return _integer(value, "quality", 1, 100)


def _integer(value, name, low, high):
    if isinstance(value, bool) or not isinstance(value, int):
        raise BadOptions(f"{name} must be a whole number")
    if not low <= value <= high:
        raise BadOptions(f"{name} must be {low} to {high}, not {value}")
    return value


def _flag(value, name):
    if not isinstance(value, bool):
        raise BadOptions(f"{name} must be true or false")
    return value


def options_from(data, sprays_given):
    """Options from the page's JSON object; BadOptions names what is wrong. Missing
    entries take kaven's defaults (and seed 1, so that every preview can be repeated)."""
    if not isinstance(data, dict):
        raise BadOptions("the options must be an object")
    defaults = Options()
    spray_data = data.get("sprays") or {}
    if not isinstance(spray_data, dict):
        raise BadOptions("sprays must be an object")
    given = _flag(spray_data.get("given", sprays_given), "sprays.given")
    if given and not sprays_given:
        raise BadOptions("no spray file was given with -sf: choose generated sprays")
    choice = SprayChoice(given=given)
    if not given:
        radius = spray_data.get("radius", 1.0)
        if isinstance(radius, bool) or not isinstance(radius, (int, float)):
            raise BadOptions("sprays.radius must be a number")
        radius = float(radius)
        if not (0 < radius < float("inf")):
            raise BadOptions("sprays.radius must be positive")
        choice = SprayChoice(
            given=False,
            n=_integer(spray_data.get("n", 100), "sprays.n", 1, GENERATED_POINTS_MAX),
            pps=_integer(spray_data.get("pps", 400), "sprays.pps", 1, GENERATED_POINTS_MAX),
            radius=radius,
            seed=_integer(spray_data.get("seed", 1), "sprays.seed", 0, 2**64 - 1),
            uniform=_flag(spray_data.get("uniform", False), "sprays.uniform"))
        if choice.n * choice.pps > GENERATED_POINTS_MAX:
            raise BadOptions(f"generated sprays hold at most {GENERATED_POINTS_MAX} points "
                             f"(n x pps), not {choice.n * choice.pps}")
    return Options(
        spp=_integer(data.get("spp", defaults.spp), "spp", 1, COUNT_MAX),
        pps=_integer(data.get("pps", defaults.pps), "pps", 1, COUNT_MAX),
        slope=_integer(data.get("slope", defaults.slope), "slope", 1, 128),
        regulator=_flag(data.get("regulator", defaults.regulator), "regulator"),
        linearize=_flag(data.get("linearize", defaults.linearize), "linearize"),
        extend=_flag(data.get("extend", defaults.extend), "extend"),
        seed=_integer(data.get("seed", defaults.seed), "seed", 0, SEED_MAX),
        sprays=choice)


class SprayStore:
    """The spray file given at start, and the generated sprays lately asked for."""

    KEPT = 4

    def __init__(self, path=None):
        self.path = os.path.abspath(path) if path else None
        self.given = kaven.load_sprays(path) if path else None
        self._made = collections.OrderedDict()
        self._lock = threading.Lock()

    def get(self, choice):
        if choice.given:
            return self.given
        key = dataclasses.astuple(choice)
        with self._lock:
            if key in self._made:
                self._made.move_to_end(key)
                return self._made[key]
        made = kaven.sprays(choice.n, choice.pps, choice.radius, choice.seed, choice.uniform)
        with self._lock:
            self._made[key] = made
            while len(self._made) > self.KEPT:
                self._made.popitem(last=False)
        return made


def _number(value):
    # The digits of printf's "%.17g", as kaven-sprays writes them.
    return "%.17g" % value


def spray_file_text(sprays):
    """The spray file kaven-sprays writes for these sprays, byte for byte: the counts, then
    one line per spray with the x and y of every point."""
    array = sprays.array
    lines = [f"{sprays.count} {sprays.pps}\n"]
    for spray in array:
        lines.append(" ".join(_number(v) for v in spray.reshape(-1)) + "\n")
    return "".join(lines)


def write_whole(path, text):
    """Writes text to path under a temporary name and renames it into place, so that the
    file appears only when complete (and a link in its place is replaced, not followed)."""
    folder = os.path.dirname(path)
    descriptor, temporary = tempfile.mkstemp(dir=folder, prefix=".kaven-view-")
    try:
        with os.fdopen(descriptor, "w") as stream:
            stream.write(text)
        os.chmod(temporary, 0o644)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


class Cancelled(Exception):
    """The computation was stopped: a newer one was asked for, or the user cancelled."""


@dataclasses.dataclass
class Preview:
    """A preview at one size: the copy's pixels, the corrected ones, and the counts the
    sprays capped."""

    copy: object
    results: kaven.Corrected
    spp: int
    pps: int


class Previewer:
    """Runs one preview at a time: asking for a new one stops the one running, within a
    row, through the progress callback (kaven.correct then raises KeyboardInterrupt)."""

    def __init__(self, threads=0):
        self.threads = threads
        self._lock = threading.Lock()
        self._latest = 0
        self.stopped = False

    def ticket(self):
        """Called when a preview is asked for (on the server's own thread): every preview
        asked for before is now stale."""
        with self._lock:
            self._latest += 1
            return self._latest

    def stale(self, ticket):
        return self.stopped or ticket != self._latest

    def stop(self):
        self.stopped = True

    def compute(self, ticket, copy, sprays, options):
        """kaven.correct of copy, unless a newer preview is asked for first (Cancelled)."""
        if self.stale(ticket):
            raise Cancelled()
        try:
            results = kaven.correct(copy, sprays, threads=self.threads,
                                    progress=lambda done, rows: not self.stale(ticket),
                                    **options.keywords())
        except KeyboardInterrupt:
            raise Cancelled() from None
        if self.stale(ticket):
            raise Cancelled()
        return Preview(copy, results, min(options.spp, sprays.count), min(options.pps, sprays.pps))


# ---- saving ---------------------------------------------------------------------


def command_lines(picture, spray_path, outdir, options, output_format, quality, input_format):
    """The commands that give the files a save writes: kaven's, kaven-batch's, and, for
    generated sprays, the kaven-sprays command that writes their file. Each is quoted as
    a POSIX shell needs it."""
    tail = []
    if output_format:
        tail += ["-of", output_format]
    if (output_format or input_format) == "jpg":
        tail += ["-quality", str(quality)]
    commands = {
        "kaven": ["kaven", "-if", picture, "-sf", spray_path, *options.arguments(),
                  "-outdir", outdir, *tail],
        "kaven-batch": ["kaven-batch", picture, "-o", outdir, "-sf", spray_path,
                        *options.arguments(), *tail],
    }
    if not options.sprays.given:
        commands["kaven-sprays"] = ["kaven-sprays", *options.sprays.generator_arguments(),
                                    "-o", spray_path]
    return {name: shlex.join(words) for name, words in commands.items()}


@dataclasses.dataclass
class SaveJob:
    """One save, as the page follows it."""

    id: str
    picture: str
    state: str = "running"  # then "done", "failed" or "cancelled"
    rows_done: int = 0
    rows: int = 0
    files: list = dataclasses.field(default_factory=list)
    commands: dict = dataclasses.field(default_factory=dict)
    error: str = None
    cancel_asked: bool = False

    def report(self):
        return {"job": self.id, "picture": self.picture, "state": self.state,
                "rows_done": self.rows_done, "rows": self.rows, "files": self.files,
                "commands": self.commands, "error": self.error}


class Saver:
    """Writes the full-size outputs of one picture at a time with kaven.correct_file,
    into the output folder only."""

    def __init__(self, source, sprays, output_root, threads=0):
        self.source = source
        self.sprays = sprays
        self.output_root = os.path.realpath(output_root)
        self.threads = threads
        self._lock = threading.Lock()
        self.jobs = {}
        self.running = None

    def start(self, name, options, output_format, quality):
        """A new job for the picture called name (checked here), or None while another runs."""
        path = self.source.path_of(name)
        with self._lock:
            if self.running is not None:
                return None
            job = SaveJob(uuid.uuid4().hex, name)
            self.jobs[job.id] = job
            self.running = job
        return job, path

    def cancel(self, job_id):
        job = self.jobs.get(job_id)
        if job is None:
            return None
        job.cancel_asked = True
        return job

    def stop(self):
        with self._lock:
            if self.running is not None:
                self.running.cancel_asked = True

    def run(self, job, path, options, output_format, quality):
        """Writes the three outputs (on a worker thread); the job tells how it went."""
        try:
            self._write(job, path, options, output_format, quality)
            job.state = "done"
        except KeyboardInterrupt:
            job.state = "cancelled"
        except MemoryError:
            job.state, job.error = "failed", "not enough memory for the full-size outputs"
        except Exception as error:  # whatever it was, the page must hear that it failed
            job.state, job.error = "failed", str(error) or type(error).__name__
        finally:
            with self._lock:
                self.running = None

    def _write(self, job, path, options, output_format, quality):
        outdir = pictures.output_folder(self.output_root,
                                        self.source.folder_of(job.picture))
        # Generated sprays are written once, at the top of the output folder, for every
        # picture of a folder and for the commands shown.
        if options.sprays.given:
            spray_path = self.sprays.path
        else:
            spray_path = os.path.join(self.output_root, options.sprays.file_name())
        pictures.check_no_link_out(
            outdir, os.path.basename(path) + "_" + os.path.basename(spray_path) + "_",
            self.output_root)
        if not options.sprays.given:
            text = spray_file_text(self.sprays.get(options.sprays))
            if not _holds(spray_path, text):
                write_whole(spray_path, text)

        def progress(done, rows):
            job.rows_done, job.rows = done, rows
            return not job.cancel_asked

        if job.cancel_asked:
            raise KeyboardInterrupt
        written = kaven.correct_file(path, spray_path, outdir=outdir, format=output_format,
                                     quality=quality, threads=self.threads, progress=progress,
                                     **options.keywords())
        job.files = [os.path.relpath(file, self.output_root) for file in written]
        input_format = kaven.probe(path).format
        job.commands = command_lines(path, spray_path, outdir, options, output_format, quality,
                                     input_format)


def _holds(path, text):
    """Whether the file at path (not a link) holds exactly text."""
    if os.path.islink(path) or not os.path.isfile(path):
        return False
    with open(path, "rb") as stream:
        return stream.read() == text.encode()
