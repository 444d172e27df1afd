"""kaven-batch: folders corrected on local and existing Dask clusters into the command line's
exact files, with a log; resumed after Ctrl-C, a killed worker or a deleted output.

Every cluster here is on 127.0.0.1, with two worker processes at most, so that the suite
fits a two-core machine; the waits are for events (a log line, a process's end), each
bounded by a generous timeout."""

import hashlib
import io
import json
import os
import pathlib
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time

import pytest

import kaven
import kaven.batch as batch
from support import REPO, needs_format, rocket_crop, run_kaven

TIMEOUT = 300  # seconds for any one run: far more than a loaded two-core machine needs
LOG = batch.LOG_NAME
NOT_A_PICTURE = "not a picture kaven reads: not a BMP, PNG, JPEG or TIFF file"


# ---- helpers -----------------------------------------------------------------

def python_env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))


def run_batch(*args, cwd, command=None, env=None):
    """Runs kaven-batch as a user would, in cwd; returns the finished process."""
    command = command or [sys.executable, "-m", "kaven.batch"]
    return subprocess.run([*command, *map(str, args)], cwd=cwd, env=env or python_env(),
                          capture_output=True, text=True, timeout=TIMEOUT)


def run_here(*args, cwd, task=batch.correct_picture):
    """Runs kaven-batch in this process, with task in place of the workers' own (a hook
    the command line cannot reach); returns the exit status and what it wrote."""
    stream = io.StringIO()
    old = os.getcwd()
    os.chdir(cwd)
    try:
        status = batch.run([str(a) for a in args], task=task, stream=stream)
    finally:
        os.chdir(old)
    return status, stream.getvalue()


def log_lines(out):
    path = pathlib.Path(out) / LOG
    return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


def by_input(lines):
    """The lines that settle a picture (not those that say it was sent), by input."""
    return {line["input"]: line for line in lines
            if line["status"] in ("done", "skipped", "failed")}


def files_in(folder):
    """Every file under folder but the log, by path relative to it: their bytes."""
    folder = pathlib.Path(folder)
    return {str(p.relative_to(folder)): p.read_bytes()
            for p in sorted(folder.rglob("*")) if p.is_file() and p.name != LOG}


def cli_files(tmp_path, picture, sprays, options, where):
    """What kaven -if picture -sf sprays -seed 1 options -outdir writes, as files_in gives
    it, prefixed with where (the folder under -o that the batch mirrors picture into)."""
    scratch = tmp_path / "cli" / where / pathlib.Path(picture).name
    scratch.mkdir(parents=True, exist_ok=True)
    run_kaven("-if", picture, "-sf", sprays, "-seed", 1, *options, "-outdir", scratch,
              cwd=tmp_path)
    return {os.path.join(where, name) if where else name: data
            for name, data in files_in(scratch).items()}


def make_photos(root, broken=True):
    """photos/: a.bmp, sub/b.bmp, sub/deeper/c.bmp, a file that is no picture, and (with
    broken) a bitmap whose header is cut short. Returns the pictures' paths relative to
    photos/ and the folder under -o that each belongs in."""
    photos = root / "photos"
    (photos / "sub" / "deeper").mkdir(parents=True)
    pictures = {"a.bmp": (rocket_crop(17, 23), ""),
                "sub/b.bmp": (rocket_crop(12, 31), "sub"),
                "sub/deeper/c.bmp": (rocket_crop(9, 9), "sub/deeper")}
    for name, (array, _) in pictures.items():
        kaven.write(photos / name, array)
    (photos / "notes.txt").write_text("not a picture\n")
    if broken:
        (photos / "sub" / "broken.bmp").write_bytes(b"BM" + bytes(20))
    return {name: where for name, (_, where) in pictures.items()}


def expected_files(tmp_path, pictures, sprays, options=()):
    files = {}
    for name, where in pictures.items():
        files.update(cli_files(tmp_path, tmp_path / "photos" / name, sprays, options, where))
    return files


@pytest.fixture
def sprays(tmp_path, spray_file):
    (tmp_path / "sprays.txt").write_bytes(spray_file.read_bytes())
    return tmp_path / "sprays.txt"


# ---- what a picture costs and where it runs ---------------------------------------

def info(format, width, height, channels, bits):
    return kaven.PictureInfo(format, width, height, channels, bits, 0)


def test_the_memory_a_picture_needs_follows_its_pixels_depth_alpha_and_file():
    margin = batch.MEMORY_MARGIN
    photo = info("bmp", 4000, 3000, 3, 8)
    assert batch.estimate_bytes(photo, 36_000_054, extend=False) == int(12e6 * 15 * margin)
    assert batch.estimate_bytes(photo, 36_000_054, extend=True) == int(12e6 * 38 * margin)
    # A compressed file is held whole while it is decoded, and its decoder needs buffers.
    jpeg = info("jpg", 4000, 3000, 3, 8)
    assert batch.estimate_bytes(jpeg, 2_000_000, extend=False) == \
        int((12e6 * 22 + 2_000_000) * margin)
    # Grey is filtered as three channels: it costs what colour does. Alpha is a plane more,
    # over grey as over colour.
    for channels, planes in ((1, 3), (2, 4), (3, 3), (4, 4)):
        assert batch.estimate_bytes(info("png", 4000, 3000, channels, 8), 0, False) == \
            int(12e6 * 22 * planes / 3 * margin), channels
    # Sixteen bits; linearised or extended, a plane of doubles more.
    deep = info("png", 4000, 3000, 4, 16)
    assert batch.estimate_bytes(deep, 50_000_000, extend=False) == \
        int((12e6 * 39 * 4 / 3 + 50_000_000) * margin)
    for extend, linearize in ((True, False), (False, True), (True, True)):
        assert batch.estimate_bytes(deep, 50_000_000, extend, linearize) == \
            int((12e6 * 52 * 4 / 3 + 50_000_000) * margin)
    grey_alpha = info("tif", 4000, 3000, 2, 16)
    assert batch.estimate_bytes(grey_alpha, 0, extend=False) == int(12e6 * 39 * 4 / 3 * margin)


def test_pictures_in_flight_fit_each_workers_memory_and_threads_share_each_machine():
    class Client:
        def scheduler_info(self):
            gb = 2**30
            return {"workers": {
                "tcp://a:1": dict(host="a", nthreads=1, resources={"MEMORY": 1 * gb}),
                "tcp://a:2": dict(host="a", nthreads=3, resources={"MEMORY": 1 * gb}),
                "tcp://b:1": dict(host="b", nthreads=2, resources={"MEMORY": 3 * gb}),
                "tcp://c:1": dict(host="c", nthreads=4, resources={}),  # no MEMORY yet
            }}

        def run(self, function):
            assert function is batch.machine_cores
            return {"tcp://a:1": 8, "tcp://a:2": 8, "tcp://b:1": 4, "tcp://c:1": 6}

    room = batch._Room(Client(), largest=2**30 * 3 // 4)
    # One picture at a time where a worker has room for one, two on b, c's threads until it
    # says what memory it has.
    assert room.pictures() == 1 + 1 + 2 + 4
    assert room.shares == (("a", 2), ("b", 2), ("c", 1))
    small = batch.Picture("p", "/p", "o", "/o", memory=100)
    huge = batch.Picture("p", "/p", "o", "/o", memory=2**40)
    assert room.need(small) == 100
    assert room.need(huge) == 3 * 2**30  # the largest worker, which it then has alone


def test_a_worker_the_shares_do_not_name_gets_its_machines_cores_over_its_threads(
        monkeypatch):
    import distributed

    class Worker:
        address = "tcp://10.0.0.7:4000"

        class state:
            nthreads = 3

    monkeypatch.setattr(distributed, "get_worker", lambda: Worker)
    monkeypatch.setattr(batch, "machine_cores", lambda: 16)
    assert batch._worker_threads((("10.0.0.7", 4), ("10.0.0.8", 2))) == 4
    assert batch._worker_threads((("10.0.0.8", 2),)) == 16 // 3
    assert batch._worker_threads(()) == 16 // 3


def test_a_task_reports_kavens_failures_and_clears_what_a_killed_worker_left(tmp_path, sprays,
                                                                            monkeypatch):
    kaven.write(tmp_path / "a.bmp", rocket_crop(5, 7))
    outputs = tuple(str(tmp_path / "out" / name) for name in ("k.bmp", "a.bmp", "r.bmp"))
    job = batch.Job(str(tmp_path / "a.bmp"), str(sprays), str(tmp_path / "out"), outputs, (),
                    threads=1)
    (tmp_path / "out").mkdir()
    # A temporary of an output, as a worker killed while writing it leaves it, and a file
    # that only looks like one.
    (tmp_path / "out" / "k.bmp.tmpAb12Cd").write_bytes(b"half")
    (tmp_path / "out" / "k.bmp.tmp-keep").write_bytes(b"mine")

    def starved(*args, **kwargs):
        raise MemoryError("not enough memory for a 4000 x 3000 picture")

    monkeypatch.setattr(kaven, "_correct_file", starved)
    record = batch.correct_picture(job)
    assert record["status"] == "failed" and record["worker"] is None
    assert record["error"] == "out of memory: not enough memory for a 4000 x 3000 picture"
    assert sorted(os.listdir(tmp_path / "out")) == ["k.bmp.tmp-keep"]
    monkeypatch.undo()
    (tmp_path / "a.bmp").write_bytes(b"BM and then nothing")
    record = batch.correct_picture(job)
    assert record["status"] == "failed"
    assert "truncated: the file holds 19 of the" in record["error"]  # kaven's own reason


# ---- what a run takes in ---------------------------------------------------------

def test_folders_are_mirrored_files_go_to_the_top_and_the_output_folder_is_left_out(
        tmp_path, monkeypatch):
    make_photos(tmp_path)
    monkeypatch.chdir(tmp_path)
    (tmp_path / "photos" / "out").mkdir()
    kaven.write(tmp_path / "photos" / "out" / "old.bmp", rocket_crop(3, 3))
    kaven.write(tmp_path / "single.bmp", rocket_crop(3, 3))
    (tmp_path / "named.txt").write_text("no picture, but named\n")
    (tmp_path / "photos" / "zeros.JPG").write_bytes(bytes(100))
    pictures, others, duplicates = batch.collect(
        ["photos", "single.bmp", "named.txt", "photos/sub/*.bmp"], "photos/out")
    assert [(p.shown, p.outdir_shown, p.reason) for p in pictures] == [
        ("photos/a.bmp", "photos/out", None),
        # A name that says picture, whatever its case: kaven's reason, not left alone.
        ("photos/zeros.JPG", "photos/out", NOT_A_PICTURE),
        ("photos/sub/b.bmp", "photos/out/sub", None),
        ("photos/sub/broken.bmp", "photos/out/sub",
         "an information header of 0 bytes; only 12-byte (OS/2) and 40-byte or larger headers "
         "are read"),
        ("photos/sub/deeper/c.bmp", "photos/out/sub/deeper", None),
        ("single.bmp", "photos/out", None),
        # Given by name: tried, so that kaven says what is wrong with it.
        ("named.txt", "photos/out", NOT_A_PICTURE),
    ]
    assert pictures[0].path == str(tmp_path / "photos" / "a.bmp")
    assert pictures[0].info == kaven.PictureInfo("bmp", 23, 17, 3, 8, 0)
    assert others == [("photos/notes.txt", NOT_A_PICTURE)]
    # The glob's matches were already there: each is said once.
    assert [(shown, first.shown, first.outdir_shown) for shown, first in duplicates] == [
        ("photos/sub/b.bmp", "photos/sub/b.bmp", "photos/out/sub"),
        ("photos/sub/broken.bmp", "photos/sub/broken.bmp", "photos/out/sub")]
    with pytest.raises(batch.UsageError, match="missing.bmp: no such file"):
        batch.collect(["missing.bmp"], "out")


def test_maxpixels_refuses_the_larger_pictures_with_kavens_reason(tmp_path, sprays,
                                                                   monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "photos").mkdir()
    kaven.write(tmp_path / "photos" / "small.bmp", rocket_crop(3, 3))
    kaven.write(tmp_path / "photos" / "large.png", rocket_crop(3, 4))
    pictures, _, _ = batch.collect(["photos"], "out", max_pixels=9)
    assert [(p.shown, p.reason) for p in pictures] == [
        ("photos/large.png", "4 x 3 pixels; at most 9 pixels (3 x 3) are read"),
        ("photos/small.bmp", None)]
    done = run_batch("photos", "-o", "out", "-sf", sprays, "-maxpixels", 9, cwd=tmp_path)
    assert done.returncode == 1, done.stderr
    lines = by_input(log_lines(tmp_path / "out"))
    assert lines["photos/small.bmp"]["status"] == "done"
    assert lines["photos/large.png"]["status"] == "failed"
    assert "4 x 3 pixels; at most 9 pixels (3 x 3) are read" in lines["photos/large.png"]["error"]
    assert "1 done, 0 skipped, 1 failed" in done.stderr


def test_two_pictures_with_the_same_outputs_stop_the_run_before_it_starts(tmp_path, sprays):
    for folder in ("one", "two"):
        (tmp_path / folder).mkdir()
        kaven.write(tmp_path / folder / "a.bmp", rocket_crop(3, 3))
    done = run_batch("one", "two", "-o", "out", "-sf", sprays, cwd=tmp_path)
    assert done.returncode == 2
    assert "one/a.bmp and two/a.bmp would have the same outputs in out" in done.stderr
    assert not (tmp_path / "out").exists()


def test_usage_errors_exit_2_before_any_cluster(tmp_path, sprays):
    kaven.write(tmp_path / "a.bmp", rocket_crop(3, 3))
    usage = "usage: kaven-batch [-h] -o DIR -sf FILE"
    cases = [
        # (arguments, what is said, whether the usage text goes with it)
        (["a.bmp", "-o", "out", "-sf", "missing.txt"], "missing.txt", False),
        (["missing/", "-o", "out", "-sf", sprays], "missing/: no such file", False),
        (["a.bmp", "-sf", sprays], "the following arguments are required: -o", True),
        (["a.bmp", "-o", "a.bmp", "-sf", sprays], "a.bmp: not a folder", False),
        # kaven's spellings are options whole, never a short option and its value.
        (["a.bmp", "-outdirs", "out", "-sf", sprays], "-outdirs: not an option of kaven-batch",
         True),
        (["a.bmp", "-ofpng", "-o", "out", "-sf", sprays], "-ofpng: not an option", True),
        (["a.bmp", "-o", "out", "-sf", sprays, "-x"], "-x: not an option", True),
        (["-if", "a.bmp", "-o", "out", "-sf", sprays],
         "-if: not an option of kaven-batch: the pictures are named without an option", True),
        (["a.bmp", "-o", "out", "-sf", sprays, "-overwrite"], "(did you mean --overwrite?)",
         True),
        # Numbers named as they were typed.
        (["a.bmp", "-o", "out", "-sf", sprays, "-spp", "abc"], "-spp: 'abc' is not a number",
         True),
        # The options the traditional tool never had take whole numbers in their ranges,
        # as kaven reads them.
        (["a.bmp", "-o", "out", "-sf", sprays, "-quality", "9x"],
         "-quality: '9x' is not a whole number from 1 to 100", True),
        (["a.bmp", "-o", "out", "-sf", sprays, "-quality", "0"],
         "-quality: '0' is not a whole number from 1 to 100", True),
        (["a.bmp", "-o", "out", "-sf", sprays, "-seed", "-1"],
         "-seed: '-1' is not a whole number from 0 to 4294967295", True),
        (["a.bmp", "-o", "out", "-sf", sprays, "-maxpixels", "0"],
         "-maxpixels: '0' is not a whole number from 1 to 4294967295", True),
        (["a.bmp", "-o", "out", "-sf", sprays, "-spp", "0"],
         "-spp: 0 sprays per pixel would only copy the pictures", True),
        (["a.bmp", "-o", "out", "-sf", sprays, "-pps", "-0"],
         "-pps: 0 points per spray would only copy the pictures", True),
        (["a.bmp", "-o", "out", "-sf", sprays, "-of", "gif"],
         "-of: 'gif' is not a format kaven writes (bmp, png, jpg or tif)", True),
        (["a.bmp", "-o", "out", "-sf", sprays, "-methods", "kaven,foo"],
         "-methods: 'foo' is not a method (KAVEN, ACE or RSR", True),
        (["a.bmp", "-o", "out", "-sf", sprays, "-methods", "ace,"],
         "-methods: 'ace,' names no method where a name is expected", True),
        (["a.bmp", "-o", "out", "-sf", sprays, "--workers", "0"],
         "--workers: 0 is too few: give 1 or more", True),
    ]
    for args, message, with_usage in cases:
        status, text = run_here(*args, cwd=tmp_path)
        assert (status, message in text, usage in text) == (2, True, with_usage), (args, text)
        assert not (tmp_path / "out").exists() and not (tmp_path / "utdirs").exists()
    # The command itself, as a user runs it.
    done = run_batch("a.bmp", "-outdirs", "out", "-sf", sprays, cwd=tmp_path)
    assert done.returncode == 2 and "-outdirs: not an option" in done.stderr


def test_a_scheduler_that_does_not_answer_is_named_with_the_reason(tmp_path, sprays):
    kaven.write(tmp_path / "a.bmp", rocket_crop(3, 3))
    with socket.socket() as unused:  # a port that nothing listens on
        unused.bind(("127.0.0.1", 0))
        address = f"tcp://127.0.0.1:{unused.getsockname()[1]}"
    started = time.monotonic()
    done = run_batch("a.bmp", "-o", "out", "-sf", sprays, "--scheduler", address, cwd=tmp_path)
    assert done.returncode == 2, done.stderr
    assert f"kaven-batch: cannot reach the scheduler at {address}: Connection refused" in \
        done.stderr
    assert time.monotonic() - started < batch.SCHEDULER_TIMEOUT + 30  # not Dask's minute


def test_help_tells_the_options_and_the_defaults(tmp_path):
    done = run_batch("--help", cwd=tmp_path,
                     command=[os.environ.get("KAVEN_BATCH_BINARY") or
                              str(REPO / "build" / "release" / "python" / "kaven-batch")])
    assert done.returncode == 0, done.stderr
    for text in ["-o DIR, -outdir DIR", "-sf FILE", "-spp N", "-noRegulator", "-linearize",
                 "-extend", "-of FORMAT", "-quality", "-methods LIST",
                 f"default {batch.DEFAULT_SEED}", "--overwrite", "--scheduler ADDRESS",
                 "--workers N", "--threads N", LOG, "Resuming:", "status started",
                 "Exit status"]:
        assert text in done.stdout, text


# ---- whole runs on a local cluster -----------------------------------------------

def png_without_pixels(width, height):
    """A PNG whose header claims width x height pixels of 16-bit RGBA and that holds none."""
    import zlib

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", width, height, 16, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", b"\x01\x02") +
            chunk(b"IEND", b""))


def test_a_folder_gives_the_command_line_files_a_log_and_status_1_for_broken_pictures(
        tmp_path, sprays):
    pictures = make_photos(tmp_path)
    (tmp_path / "photos" / "sub" / "empty.png").write_bytes(b"")
    # Its header claims 16,383 x 16,383 pixels (17 GB for kaven): the run plans for it, with
    # fewer workers, and kaven then finds no pixels.
    (tmp_path / "photos" / "huge.png").write_bytes(png_without_pixels(16383, 16383))
    done = run_batch("photos", "-o", "out", "-sf", "sprays.txt", "--workers", 64, cwd=tmp_path)
    assert done.returncode == 1, done.stderr
    assert files_in(tmp_path / "out") == expected_files(tmp_path, pictures, sprays)
    lines = by_input(log_lines(tmp_path / "out"))
    assert sorted(lines) == ["photos/a.bmp", "photos/huge.png", "photos/sub/b.bmp",
                             "photos/sub/broken.bmp", "photos/sub/deeper/c.bmp",
                             "photos/sub/empty.png"]
    b = lines["photos/sub/b.bmp"]
    assert b["status"] == "done" and b["worker"].startswith("tcp://127.0.0.1:")
    assert b["outputs"] == ["out/sub/b.bmp_sprays.txt_KAVEN__s_64_spp_20_pps_60_reg_ON.bmp",
                            "out/sub/b.bmp_sprays.txt_ACE__s_64_spp_20_pps_60.bmp",
                            "out/sub/b.bmp_sprays.txt_RSR__spp_20_pps_60.bmp"]
    assert b["error"] is None and b["seconds"] > 0
    # What the outputs were made with, and their sizes.
    assert {k: b["settings"][k] for k in ("spp", "pps", "slope", "regulator", "linearize",
                                           "extend", "seed", "format", "quality")} == dict(
        spp=20, pps=60, slope=64, regulator=True, linearize=False, extend=False, seed=1,
        format="bmp", quality=95)
    assert b["settings"]["methods"] == ["KAVEN", "ACE", "RSR"]
    assert b["settings"]["sprays_sha256"] == hashlib.sha256(sprays.read_bytes()).hexdigest()
    assert b["files"] == [
        dict(path=os.path.relpath(name, "out"),
             size=os.path.getsize(tmp_path / name)) for name in b["outputs"]]
    assert b["input_file"]["size"] == os.path.getsize(tmp_path / "photos/sub/b.bmp")
    # Broken pictures fail with kaven's reason, and the file that is none is named.
    for name, reason in [("photos/sub/broken.bmp", "an information header of 0 bytes"),
                         ("photos/sub/empty.png", "the file is empty"),
                         ("photos/huge.png", "PNG")]:
        assert lines[name]["status"] == "failed" and lines[name]["outputs"] == []
        assert reason in lines[name]["error"]
        assert f"failed: {name}: " + lines[name]["error"] in done.stderr
    assert [(line["input"], line["error"]) for line in log_lines(tmp_path / "out")
            if line["status"] == "not a picture"] == [("photos/notes.txt", NOT_A_PICTURE)]
    assert "1 file that is not a picture left alone" in done.stderr
    assert "3 done, 0 skipped, 3 failed" in done.stderr
    needs = batch.estimate_bytes(kaven.probe(tmp_path / "photos" / "huge.png"),
                                 os.path.getsize(tmp_path / "photos" / "huge.png"), False)
    assert f"(not 64: the largest picture needs {needs / 2**30:.1f} GB)" in done.stderr
    # Not a terminal: a plain line per picture, no bar.
    assert "done: photos/sub/deeper/c.bmp (" in done.stderr and "\r" not in done.stderr


def test_every_option_reaches_kaven_and_its_names_and_status_0_without_failures(tmp_path,
                                                                                sprays):
    pictures = make_photos(tmp_path, broken=False)
    # A seed beyond 31 bits is taken whole, as kaven takes it.
    common = ["-noRegulator", "-linearize", "-extend", "-seed", 3000000009]
    cases = [
        # (kaven-batch's options, kaven's, the KAVEN output's tag). spp and pps beyond the
        # file's are capped, the slope clamped, as the command line does; -1 is the largest
        # count, capped too.
        ([*common, "-spp", 7, "-pps", 1000, "-s", 300, "-of", "bmp", "-quality", 50],
         [*common, "-spp", 7, "-pps", 1000, "-s", 300, "-of", "bmp", "-quality", 50],
         "KAVEN__s_128_spp_7_pps_60_reg_OFF_lin_ext"),
        # Some of the methods only.
        (["-spp", -1, "-pps", -1, "-of", "JPEG", "-quality", 70, "-methods", "rsr,Kaven"],
         ["-spp", -1, "-pps", -1, "-of", "jpg", "-quality", 70, "-methods", "KAVEN,RSR"],
         "KAVEN__s_64_spp_30_pps_60_reg_ON"),
    ]
    for index, (options, cli_options, kaven_tag) in enumerate(cases):
        out = tmp_path / f"out{index}"
        done = run_batch("photos/a.bmp", "photos/sub", "-o", out, "-sf", sprays, *options,
                         "--workers", 1, cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        shutil.rmtree(tmp_path / "cli", ignore_errors=True)  # the last case's
        # A file given by name goes to the top of -o, a folder's pictures keep their place.
        expected = {}
        for name, where in pictures.items():
            where = "" if name == "a.bmp" else os.path.relpath(where, "sub")
            expected.update(cli_files(tmp_path, tmp_path / "photos" / name, sprays,
                                      cli_options, "" if where == "." else where))
        assert files_in(out) == expected
        assert any(f"a.bmp_sprays.txt_{kaven_tag}." in name for name in expected), expected
        lines = by_input(log_lines(out)).values()
        assert [line["status"] for line in lines] == ["done"] * 3
        assert {tuple(line["settings"]["methods"]) for line in lines} == \
            {("KAVEN", "RSR") if "-methods" in options else batch.METHODS}
        assert "1 local worker x" in done.stderr


def test_a_rerun_skips_only_what_was_made_with_its_settings(tmp_path, sprays):
    pictures = make_photos(tmp_path, broken=False)
    args = ["photos", "-o", "out", "-sf", "sprays.txt", "--workers", 1]
    out = tmp_path / "out"
    assert run_batch(*args, cwd=tmp_path).returncode == 0
    first = files_in(out)
    stamps = {p: os.stat(out / p).st_mtime_ns for p in first}
    missing = "sub/b.bmp_sprays.txt_ACE__s_64_spp_20_pps_60.bmp"
    (out / missing).unlink()

    def since(before):
        return {k: v["status"] for k, v in by_input(log_lines(out)[before:]).items()}

    # A missing output is made again, alone.
    before = len(log_lines(out))
    done = run_batch(*args, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert files_in(out) == first == expected_files(tmp_path, pictures, sprays)
    assert since(before) == {"photos/a.bmp": "skipped", "photos/sub/b.bmp": "done",
                             "photos/sub/deeper/c.bmp": "skipped"}
    assert "1 done, 2 skipped, 0 failed" in done.stderr
    for path, stamp in stamps.items():
        if path != missing:
            assert os.stat(out / path).st_mtime_ns == stamp, path

    # Other settings under the same names: said, and nothing is touched.
    before = len(log_lines(out))
    done = run_batch(*args, "-seed", 5, "-quality", 60, cwd=tmp_path)
    assert done.returncode == 2, done.stderr
    assert "9 outputs of 3 pictures exist and would be replaced, made otherwise:" in done.stderr
    assert f"out/{missing}: -seed 1 then, 5 now" in done.stderr
    assert "-quality" not in done.stderr  # it makes no difference to a bitmap
    assert "Run with --overwrite to replace them" in done.stderr
    assert "local worker" not in done.stderr
    assert files_in(out) == first and len(log_lines(out)) == before

    # --overwrite replaces them, and the same command again finds them done.
    assert run_batch(*args, "-seed", 5, "--overwrite", cwd=tmp_path).returncode == 0
    reseeded = files_in(out)
    assert reseeded == expected_files(tmp_path, pictures, sprays, ["-seed", 5])
    before = len(log_lines(out))
    done = run_batch(*args, "-seed", 5, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert set(since(before).values()) == {"skipped"} and "local worker" not in done.stderr

    # Another format is other outputs: made, then skipped in turn.
    for expected_status in ("done", "skipped"):
        before = len(log_lines(out))
        done = run_batch(*args, "-seed", 5, "-of", "png", cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        assert set(since(before).values()) == {expected_status}
    assert files_in(out) == {**reseeded, **expected_files(tmp_path, pictures, sprays,
                                                          ["-seed", 5, "-of", "png"])}


def test_what_made_an_output_is_read_from_the_log(tmp_path):
    """The settings and the state of the files each output's log lines record decide
    whether it was made with a run's settings."""
    out = tmp_path / "out"
    out.mkdir()
    picture = tmp_path / "a.bmp"
    kaven.write(picture, rocket_crop(3, 3))
    settings = dict(sprays="/s.txt", sprays_sha256="abc", spp=20, pps=60, slope=64,
                    regulator=True, linearize=False, extend=False, seed=1, quality=95,
                    kaven=kaven.__version__)
    made = dict(settings, format="jpg", methods=list(batch.METHODS))
    names = {m: out / f"a.bmp_{m}.jpg" for m in batch.METHODS}
    for path in names.values():
        path.write_bytes(b"made")
    source = dict(size=picture.stat().st_size, modified=picture.stat().st_mtime_ns)

    def done(**extra):
        return dict(dict(input="a.bmp", status="done", settings=made, input_file=source,
                         files=[dict(path=p.name, size=4) for p in names.values()]), **extra)

    def stale_after(lines, **now):
        (out / batch.LOG_NAME).write_text("".join(json.dumps(line) + "\n" for line in lines) +
                                          '{"a line cut short')
        p = batch.Picture("a.bmp", str(picture), "out", str(out), format="jpg",
                          outputs=tuple(names.items()))
        batch.plan([p], out, dict(settings, **now))
        return {pathlib.Path(shown).name: why for shown, why in p.stale}, p.todo

    assert stale_after([done()]) == ({}, ())
    # Each method's own settings: the regulator and -extend are KAVEN's, the slope not RSR's.
    assert stale_after([done()], regulator=False) == (
        {"a.bmp_KAVEN.jpg": "-noRegulator off then, on now"}, ("KAVEN",))
    assert stale_after([done()], slope=3, extend=True)[1] == ("KAVEN", "ACE")
    assert stale_after([done()], quality=60)[1] == batch.METHODS  # JPEGs
    assert stale_after([done()], sprays_sha256="def")[0]["a.bmp_RSR.jpg"] == "another spray file"
    # An output changed since, or never written by kaven-batch.
    names["ACE"].write_bytes(b"edited")
    assert stale_after([done()])[0] == {"a.bmp_ACE.jpg": "changed since kaven-batch wrote it"}
    names["ACE"].write_bytes(b"made")
    assert stale_after([]) == ({p.name: "not written by kaven-batch (it is not in the log)"
                                for p in names.values()}, batch.METHODS)
    # A run that ended before its picture came back made what is no longer the file
    # it replaced; one whose job failed made nothing.
    state = {p.name: dict(size=4, modified=p.stat().st_mtime_ns) for p in names.values()}
    started = dict(input="a.bmp", status="started", settings=dict(made, seed=7),
                   input_file=source, files=[dict(path=n, before=None) for n in state])
    assert stale_after([started], seed=7) == ({}, ())
    failed = dict(started, status="failed", files=[dict(path=n) for n in state])
    assert stale_after([started, failed], seed=7)[1] == batch.METHODS
    replacing = dict(started, files=[dict(path=n, before=s) for n, s in state.items()])
    assert stale_after([done(), replacing])[0] == {}  # still the first run's files
    # Another version of the picture; the same bytes, touched, are the same picture.
    os.utime(picture, ns=(source["modified"] + 10**9,) * 2)
    assert stale_after([done()])[0]["a.bmp_RSR.jpg"] == "made from another version of the picture"
    hashed = dict(source, sha256=hashlib.sha256(picture.read_bytes()).hexdigest())
    assert stale_after([done(input_file=hashed)]) == ({}, ())


# A launcher whose workers hold every picture but a.bmp until the run is interrupted:
# the interruption then comes mid-run, whatever the machine's speed.
HELD_RUN = """
import sys
import kaven.batch

def held(job):
    import os, time
    import kaven.batch
    if os.path.basename(job.image) != "a.bmp":
        time.sleep(600)
    return kaven.batch.correct_picture(job)

sys.exit(kaven.batch.run(sys.argv[1:], task=held))
"""


def wait_for(condition, what, process=None):
    deadline = time.monotonic() + TIMEOUT
    while not condition():
        if process is not None and process.poll() is not None:
            pytest.fail(f"the run ended before {what}: {process.communicate()}")
        if time.monotonic() > deadline:
            pytest.fail(f"no {what} after {TIMEOUT} s")
        time.sleep(0.1)


def test_ctrl_c_stops_the_run_cleanly_and_the_same_command_finishes_it(tmp_path, sprays):
    pictures = make_photos(tmp_path, broken=False)
    # Outputs made otherwise (by kaven itself, so not in the log), which the interrupted run
    # replaces: the same command then finishes it, without making again what it had made.
    made_by_hand = expected_files(tmp_path, pictures, sprays)
    for name, data in made_by_hand.items():
        (tmp_path / "out" / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / "out" / name).write_bytes(data)
    args = ["photos", "-o", "out", "-sf", "sprays.txt", "--workers", 2, "-seed", 3,
            "--overwrite"]
    # A session of its own, so that Ctrl-C can go to the whole process group, workers
    # included, as a terminal sends it.
    process = subprocess.Popen([sys.executable, "-c", HELD_RUN, *map(str, args)], cwd=tmp_path,
                               env=python_env(), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        wait_for(lambda: any(line["status"] == "done" and line["settings"]["seed"] == 3
                             for line in log_lines(tmp_path / "out")), "picture done", process)
        os.killpg(process.pid, signal.SIGINT)
        _, stderr = process.communicate(timeout=TIMEOUT)
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    assert process.returncode == 130, stderr
    assert "interrupted: 1 done, 0 skipped, 0 failed" in stderr
    assert "2 not done; run the same command again to finish" in stderr
    assert "Traceback" not in stderr
    # a.bmp's outputs are whole and new; the others are as they were, and no temporary is left.
    reseeded = expected_files(tmp_path, {"a.bmp": ""}, sprays, ["-seed", 3])
    assert files_in(tmp_path / "out") == {**made_by_hand, **reseeded}

    before = len(log_lines(tmp_path / "out"))
    done = run_batch(*args, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert files_in(tmp_path / "out") == expected_files(tmp_path, pictures, sprays, ["-seed", 3])
    statuses = {k: v["status"]
                for k, v in by_input(log_lines(tmp_path / "out")[before:]).items()}
    assert statuses == {"photos/a.bmp": "skipped", "photos/sub/b.bmp": "done",
                        "photos/sub/deeper/c.bmp": "done"}


def killing_task(record, victims):
    """A task that kills its worker process, once for each picture in victims that it has
    not killed one for yet, every time for those named doomed*; a file in record tells
    each death."""

    def killing(job):
        import os
        import signal
        import kaven.batch
        name = os.path.basename(job.image)
        tries = len([f for f in os.listdir(record) if f.startswith(name + ".")])
        if name.startswith("doomed") or (name in victims and tries == 0):
            open(os.path.join(record, f"{name}.{tries}"), "w").close()
            os.kill(os.getpid(), signal.SIGKILL)
        return kaven.batch.correct_picture(job)

    return killing


def test_a_killed_worker_is_replaced_and_its_picture_still_comes_out_exact(tmp_path, sprays):
    pictures = make_photos(tmp_path, broken=False)
    deaths = tmp_path / "deaths"
    deaths.mkdir()
    status, text = run_here("photos", "-o", "out", "-sf", sprays, "--workers", 2, cwd=tmp_path,
                            task=killing_task(str(deaths), ["b.bmp", "c.bmp"]))
    assert status == 0, text
    assert sorted(os.listdir(deaths)) == ["b.bmp.0", "c.bmp.0"]
    assert files_in(tmp_path / "out") == expected_files(tmp_path, pictures, sprays)
    assert [line["status"] for line in by_input(log_lines(tmp_path / "out")).values()] == \
        ["done"] * 3
    assert "3 done, 0 skipped, 0 failed" in text


def test_a_picture_that_kills_every_worker_fails_alone_and_the_others_go_on(tmp_path, sprays):
    # One worker: a picture waiting on a worker that another picture kills counts that as a
    # try of its own, which would make this test depend on the order of events.
    pictures = make_photos(tmp_path, broken=False)
    kaven.write(tmp_path / "photos" / "doomed.bmp", rocket_crop(5, 5))
    deaths = tmp_path / "deaths"
    deaths.mkdir()
    status, text = run_here("photos", "-o", "out", "-sf", sprays, "--workers", 1, cwd=tmp_path,
                            task=killing_task(str(deaths), []))
    assert status == 1, text
    assert sorted(os.listdir(deaths)) == [
        f"doomed.bmp.{i}" for i in range(batch.ALLOWED_FAILURES + 1)]
    assert files_in(tmp_path / "out") == expected_files(tmp_path, pictures, sprays)
    lines = by_input(log_lines(tmp_path / "out"))
    assert {k: v["status"] for k, v in lines.items()} == {
        "photos/a.bmp": "done", "photos/doomed.bmp": "failed", "photos/sub/b.bmp": "done",
        "photos/sub/deeper/c.bmp": "done"}
    assert lines["photos/doomed.bmp"]["error"].startswith(
        f"every worker that ran it died ({batch.ALLOWED_FAILURES + 1} tries")
    assert "3 done, 0 skipped, 1 failed" in text


def losing_task(record):
    """A task whose worker dies after its picture is done, while the runner fetches the
    record: once for each picture."""

    class SlowToSend:
        """Part of a record that takes a second to pickle: the worker that holds the record
        dies before it can hand it over."""

        def __reduce__(self):
            time.sleep(1)
            return (str, ("slow",))

    def losing(job):
        import os
        import signal
        import threading
        import kaven.batch
        result = kaven.batch.correct_picture(job)
        marker = os.path.join(record, os.path.basename(job.image))
        open(f"{marker}.{len(os.listdir(record))}.done", "w").close()
        if not os.path.exists(marker):
            open(marker, "w").close()
            threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGKILL)).start()
            result["held"] = SlowToSend()
        return result

    return losing


def test_a_record_lost_with_its_worker_after_the_picture_was_done_is_made_again(tmp_path,
                                                                               sprays):
    (tmp_path / "photos").mkdir()
    kaven.write(tmp_path / "photos" / "a.bmp", rocket_crop(17, 23))
    deaths = tmp_path / "deaths"
    deaths.mkdir()
    status, text = run_here("photos", "-o", "out", "-sf", sprays, "--workers", 1, cwd=tmp_path,
                            task=losing_task(str(deaths)))
    assert status == 0, text
    # Corrected, its worker killed with the record, then corrected again.
    assert sorted(os.listdir(deaths)) == ["a.bmp", "a.bmp.0.done", "a.bmp.2.done"]
    assert files_in(tmp_path / "out") == expected_files(tmp_path, {"a.bmp": ""}, sprays)
    assert [line["status"] for line in log_lines(tmp_path / "out")] == ["started", "done"]
    assert "1 done, 0 skipped, 0 failed" in text


def test_two_paths_to_one_picture_each_get_their_outputs_and_a_repeat_is_said(tmp_path,
                                                                            sprays):
    (tmp_path / "photos" / "real").mkdir(parents=True)
    (tmp_path / "photos" / "link").mkdir()
    kaven.write(tmp_path / "photos" / "real" / "a.bmp", rocket_crop(5, 6))
    (tmp_path / "photos" / "link" / "a.bmp").symlink_to("../real/a.bmp")
    # The folder, then one of its pictures again by name.
    done = run_batch("photos", "photos/real/a.bmp", "-o", "out", "-sf", sprays, "--workers", 1,
                     cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    one = cli_files(tmp_path, tmp_path / "photos" / "real" / "a.bmp", sprays, (), "")
    assert files_in(tmp_path / "out") == {f"{where}/{name}": data
                                          for where in ("link", "real")
                                          for name, data in one.items()}
    lines = log_lines(tmp_path / "out")
    assert [(line["input"], line["status"]) for line in lines if line["status"] != "started"] == [
        ("photos/real/a.bmp", "duplicate"), ("photos/link/a.bmp", "done"),
        ("photos/real/a.bmp", "done")]
    assert lines[0]["error"] == "named more than once: corrected once, as photos/real/a.bmp " \
                                "into out/real"
    assert "1 picture reached more than once, corrected once" in done.stderr


def test_a_terminal_gets_one_bar_redrawn_in_place(monkeypatch):
    monkeypatch.setenv("COLUMNS", "120")

    class Terminal(io.StringIO):
        def isatty(self):
            return True

    screen = Terminal()
    progress = batch.Progress(4, 0, screen)
    progress.settle(dict(status="skipped", seconds=0.0), "a.bmp")
    progress.settle(dict(status="done", seconds=1.0), "b.bmp")
    progress.settle(dict(status="failed", seconds=1.0, error="bad header"), "c.bmp")
    progress.close()
    text = screen.getvalue()
    assert text.count("\n") == 1 and "\r\x1b[Kfailed: c.bmp: bad header\n" in text
    bars = [frame for frame in text.split("\r") if frame.startswith("[")]
    assert [frame.split("] ")[1].split(" pictures")[0] for frame in bars] == \
        ["1/4", "2/4", "3/4"]
    assert " per minute, " in bars[-1] and bars[-1].endswith(" left, 1 failed\x1b[K")
    assert bars[-1].startswith("[" + "#" * 30 + "." * 10 + "]")
    assert "b.bmp" not in text  # a picture done is only counted on the bar
    assert text.endswith("\r\x1b[K")  # the bar is gone when the run ends


# ---- an existing cluster and the installed command -------------------------------------

def test_an_existing_cluster_given_by_its_address_does_the_same(tmp_path, sprays):
    pictures = make_photos(tmp_path, broken=False)
    address_file = tmp_path / "scheduler.json"
    common = ["--no-dashboard", "--host", "127.0.0.1"]
    scheduler = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler",
                                  "--port", "0", "--scheduler-file", address_file, *common],
                                 cwd=tmp_path, env=python_env(), stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
    worker = None
    try:
        wait_for(address_file.exists, "scheduler file", scheduler)
        # No MEMORY resource: the runner gives the worker one from its memory limit.
        worker = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker",
                                   "--scheduler-file", address_file, "--nthreads", "2",
                                   "--memory-limit", "2GB", *common],
                                  cwd=tmp_path / "photos", env=python_env(),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        address = json.loads(address_file.read_text())["address"]
        assert address.startswith("tcp://127.0.0.1:")
        done = run_batch("photos", "-o", "out", "-sf", "sprays.txt", "--scheduler", address,
                         cwd=tmp_path)
    finally:
        for process in (worker, scheduler):
            if process is not None:
                process.terminate()
                try:
                    process.wait(timeout=60)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
    assert done.returncode == 0, done.stderr
    assert f"workers of the cluster at {address}" in done.stderr
    assert files_in(tmp_path / "out") == expected_files(tmp_path, pictures, sprays)
    assert {line["worker"].startswith("tcp://127.0.0.1:") for line in
            by_input(log_lines(tmp_path / "out")).values()} == {True}


@pytest.mark.skipif("KAVEN_BUILD_DIR" not in os.environ, reason="ctest names the build folder")
def test_the_installed_kaven_batch_runs_the_installed_package(tmp_path, sprays):
    prefix = tmp_path / "prefix"
    subprocess.run([os.environ["KAVEN_CMAKE"], "--install", os.environ["KAVEN_BUILD_DIR"],
                    "--prefix", prefix], check=True, capture_output=True, timeout=TIMEOUT)
    pictures = make_photos(tmp_path, broken=False)
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    # Run through a link, as a user's ~/bin might hold it.
    (tmp_path / "bin").mkdir()
    (tmp_path / "bin" / "kaven-batch").symlink_to(prefix / "bin" / "kaven-batch")
    done = run_batch("photos", "-o", "out", "-sf", "sprays.txt", "--workers", 1, cwd=tmp_path,
                     command=[str(tmp_path / "bin" / "kaven-batch")], env=env)
    assert done.returncode == 0, done.stderr
    assert files_in(tmp_path / "out") == expected_files(tmp_path, pictures, sprays)
    # man kaven-batch and man kaven-sprays, beside man kaven.
    pages = prefix / "share" / "man" / "man1"
    assert {"kaven.1", "kaven-batch.1", "kaven-sprays.1"} <= set(os.listdir(pages))
    assert ".TH KAVEN-BATCH 1" in (pages / "kaven-batch.1").read_text()


def test_the_log_records_what_each_picture_left_out(tmp_path, sprays):
    """The lines kaven.correct_file would warn of, under "warnings" of a picture done,
    naming the picture as the log does."""
    from test_warnings import NOT_READ, REFUSED, write_photos

    (tmp_path / "in").mkdir()
    write_photos(tmp_path / "in")
    status, _ = run_here("in", "-sf", sprays, "-o", "out", "-of", "png", "-seed", 1,
                         "-methods", "kaven", cwd=tmp_path)
    assert status == 0
    done = {line["input"]: line["warnings"] for line in log_lines(tmp_path / "out")
            if line["status"] == "done"}
    assert done == {"in/cmyk.jpg": [f"the outputs of in/cmyk.jpg: {REFUSED}"],
                    "in/zero.jpg": [f"in/zero.jpg: {NOT_READ}"]}
