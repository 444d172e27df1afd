"""kaven-batch: folders corrected on local and existing Dask clusters into the command line's
exact files, with a log; resumed after Ctrl-C, a killed worker or a deleted output.

Every cluster here is on 127.0.0.1, with two worker processes at most, so that the suite
fits a two-core machine; the waits are for events (a log line, a process's end), each
bounded by a generous timeout."""

import io
import json
import os
import pathlib
import signal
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
    return {line["input"]: line for line in lines}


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


# ---- pictures and their headers ------------------------------------------------

def png_header(width, height, depth, colour):
    return (b"\x89PNG\r\n\x1a\n" + struct.pack(">I", 13) + b"IHDR" +
            struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, 0) + bytes(4))


def jpeg_header(width, height, channels, sof=0xC0):
    # APP0 and a long APP1 (as EXIF is) before the frame, as cameras write them.
    app0 = b"\xff\xe0" + struct.pack(">H", 16) + b"JFIF\x00" + bytes(9)
    app1 = b"\xff\xe1" + struct.pack(">H", 2 + 3000) + bytes(3000)
    frame = bytes([0xFF, sof]) + struct.pack(">HBHHB", 8 + 3 * channels, 8, height, width,
                                             channels) + bytes(3 * channels)
    return b"\xff\xd8" + app0 + app1 + b"\xff\xff" + frame + b"\xff\xda"


def tiff_header(order, width, height, bits, samples, long_sizes):
    o = "<" if order == b"II" else ">"
    entries = []
    size_kind = 4 if long_sizes else 3
    for tag, kind, count, value in [(256, size_kind, 1, width), (257, size_kind, 1, height),
                                    (258, 3, samples, bits), (277, 3, 1, samples)]:
        if kind == 3 and count <= 2:
            field = struct.pack(o + "HH", value, value if count == 2 else 0)
        elif kind == 3:
            field = struct.pack(o + "I", 200)  # the values are elsewhere in the file
        else:
            field = struct.pack(o + "I", value)
        entries.append(struct.pack(o + "HHI", tag, kind, count) + field)
    ifd = struct.pack(o + "H", len(entries)) + b"".join(entries) + bytes(4)
    head = order + struct.pack(o + "H", 42) + struct.pack(o + "I", 8) + ifd
    head += bytes(200 - len(head)) + struct.pack(o + "HHHH", bits, bits, bits, bits)
    return head


def bitmap(top_down=False):
    path = pathlib.Path(os.environ.get("TMPDIR", "/tmp")) / f"kaven-batch-{os.getpid()}.bmp"
    kaven.write(path, rocket_crop(17, 23))
    data = bytearray(path.read_bytes())
    path.unlink()
    if top_down:
        data[22:26] = struct.pack("<i", -17)
    return bytes(data)


HEADERS = [
    ("bitmap, bottom-up", bitmap(), batch.PictureInfo("bmp", 23, 17, 3, 8)),
    ("bitmap, top-down", bitmap(top_down=True), batch.PictureInfo("bmp", 23, 17, 3, 8)),
    ("bitmap, OS/2 header", (REPO / "tests/data/image/chelsea-7x5-os2.bmp").read_bytes(),
     batch.PictureInfo("bmp", 7, 5, 3, 8)),
    ("PNG, 16-bit RGBA", png_header(4000, 3000, 16, 6),
     batch.PictureInfo("png", 4000, 3000, 4, 16)),
    ("PNG, 8-bit grey", png_header(5, 9, 8, 0), batch.PictureInfo("png", 5, 9, 1, 8)),
    ("PNG, palette", png_header(5, 9, 4, 3), batch.PictureInfo("png", 5, 9, 3, 8)),
    ("JPEG, baseline", jpeg_header(4032, 3024, 3), batch.PictureInfo("jpg", 4032, 3024, 3, 8)),
    ("JPEG, progressive grey", jpeg_header(640, 480, 1, 0xC2),
     batch.PictureInfo("jpg", 640, 480, 1, 8)),
    ("TIFF, little-endian 16-bit", tiff_header(b"II", 300, 200, 16, 3, long_sizes=False),
     batch.PictureInfo("tif", 300, 200, 3, 16)),
    ("TIFF, big-endian, long sizes", tiff_header(b"MM", 70000, 5, 8, 4, long_sizes=True),
     batch.PictureInfo("tif", 70000, 5, 4, 8)),
    ("TIFF, grey", tiff_header(b"II", 3, 2, 8, 1, long_sizes=False),
     batch.PictureInfo("tif", 3, 2, 1, 8)),
    # Recognised, as kaven recognises them, but their sizes cannot be read: kaven will say why.
    ("bitmap cut short", b"BM" + bytes(6), batch.PictureInfo("bmp")),
    ("JPEG without a frame", b"\xff\xd8\xff\xe0\x00\x04ab", batch.PictureInfo("jpg")),
    ("TIFF pointing past its end", b"II*\x00" + struct.pack("<I", 10**6), batch.PictureInfo("tif")),
    # Not pictures.
    ("empty", b"", None),
    ("text", b"a BMP file\n", None),
    ("PNG signature cut short", b"\x89PNG\r\n", None),
    ("big-endian TIFF magic in little-endian order", b"II\x00*\x00\x00\x00\x08", None),
]


def test_a_picture_is_recognised_by_its_first_bytes_and_sized_from_its_header(tmp_path):
    for name, content, expected in HEADERS:
        path = tmp_path / "file"
        path.write_bytes(content)
        assert batch.probe(path) == expected, name
    assert batch.probe(tmp_path / "missing") is None


@pytest.mark.parametrize("extension, shape, dtype", [
    pytest.param("png", (17, 23, 4), "uint16", marks=needs_format("png")),
    pytest.param("png", (17, 23), "uint8", marks=needs_format("png")),
    pytest.param("tif", (17, 23, 3), "uint16", marks=needs_format("tif")),
    pytest.param("jpg", (17, 23, 3), "uint8", marks=needs_format("jpg")),
])
def test_the_header_of_a_file_kaven_wrote_gives_what_kaven_reads(tmp_path, extension, shape,
                                                                 dtype):
    import numpy as np

    kaven.write(tmp_path / f"p.{extension}", np.zeros(shape, dtype))
    back = kaven.read(tmp_path / f"p.{extension}")
    height, width = back.shape[:2]
    channels = back.shape[2] if back.ndim == 3 else 1
    assert batch.probe(tmp_path / f"p.{extension}") == batch.PictureInfo(
        extension, width, height, channels, back.itemsize * 8)


def test_the_memory_a_picture_needs_follows_its_pixels_depth_and_file():
    margin = batch.MEMORY_MARGIN
    photo = batch.PictureInfo("bmp", 4000, 3000, 3, 8)
    assert batch.estimate_bytes(photo, 36_000_054, extend=False) == int(12e6 * 15 * margin)
    assert batch.estimate_bytes(photo, 36_000_054, extend=True) == int(12e6 * 38 * margin)
    # A compressed file is held whole while it is decoded, and its decoder needs buffers.
    jpeg = batch.PictureInfo("jpg", 4000, 3000, 3, 8)
    assert batch.estimate_bytes(jpeg, 2_000_000, extend=False) == \
        int((12e6 * 22 + 2_000_000) * margin)
    # Sixteen bits, alpha a fourth channel; linearised or extended, a plane of doubles more.
    deep = batch.PictureInfo("png", 4000, 3000, 4, 16)
    assert batch.estimate_bytes(deep, 50_000_000, extend=False) == \
        int((12e6 * 39 * 4 / 3 + 50_000_000) * margin)
    for extend, linearize in ((True, False), (False, True), (True, True)):
        assert batch.estimate_bytes(deep, 50_000_000, extend, linearize) == \
            int((12e6 * 52 * 4 / 3 + 50_000_000) * margin)
    assert batch.estimate_bytes(batch.PictureInfo("jpg"), 10, False) == \
        batch.UNKNOWN_PICTURE_BYTES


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
    small = batch.Picture("p", "/p", "o", "/o", batch.PictureInfo("bmp"), 0, memory=100)
    huge = batch.Picture("p", "/p", "o", "/o", batch.PictureInfo("bmp"), 0, memory=2**40)
    assert room.need(small) == 100
    assert room.need(huge) == 3 * 2**30  # the largest worker, which it then has alone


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

    monkeypatch.setattr(kaven, "correct_file", starved)
    record = batch.correct_picture(job)
    assert record["status"] == "failed" and record["worker"] is None
    assert record["error"] == "out of memory: not enough memory for a 4000 x 3000 picture"
    assert sorted(os.listdir(tmp_path / "out")) == ["k.bmp.tmp-keep"]
    monkeypatch.undo()
    (tmp_path / "a.bmp").write_bytes(b"BM and then nothing")
    record = batch.correct_picture(job)
    assert record["status"] == "failed" and record["outputs"] == list(outputs)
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
    pictures, ignored = batch.collect(["photos", "single.bmp", "named.txt", "photos/sub/*.bmp"],
                                      "photos/out")
    assert [(p.shown, p.outdir_shown) for p in pictures] == [
        ("photos/a.bmp", "photos/out"),
        ("photos/sub/b.bmp", "photos/out/sub"),
        ("photos/sub/broken.bmp", "photos/out/sub"),
        ("photos/sub/deeper/c.bmp", "photos/out/sub/deeper"),
        ("single.bmp", "photos/out"),
        ("named.txt", "photos/out"),  # tried, so that kaven says what is wrong with it
    ]  # the glob's matches are already there
    assert ignored == 1  # notes.txt
    assert pictures[0].path == str(tmp_path / "photos" / "a.bmp")
    with pytest.raises(batch.UsageError, match="missing.bmp: no such file"):
        batch.collect(["missing.bmp"], "out")
    # A glob's matches that are not pictures are left alone like a folder's.
    pictures, ignored = batch.collect(["photos/*"], "photos/out")
    assert [p.shown for p in pictures] == ["photos/a.bmp", "photos/sub/b.bmp",
                                           "photos/sub/broken.bmp", "photos/sub/deeper/c.bmp"]
    assert ignored == 1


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
    cases = [
        (["a.bmp", "-o", "out", "-sf", "missing.txt"], "missing.txt"),
        (["missing/", "-o", "out", "-sf", sprays], "missing/: no such file"),
        (["a.bmp", "-sf", sprays], "the following arguments are required: -o"),
        (["a.bmp", "-o", "a.bmp", "-sf", sprays], "a.bmp: not a folder"),
        (["a.bmp", "-o", "out", "-sf", sprays, "-of", "gif"], "invalid choice: 'gif'"),
        (["a.bmp", "-o", "out", "-sf", sprays, "--workers", "0"], "must be at least 1"),
    ]
    for args, message in cases:
        done = run_batch(*args, cwd=tmp_path)
        assert (done.returncode, message in done.stderr) == (2, True), (args, done.stderr)


def test_help_tells_the_options_and_the_defaults(tmp_path):
    done = run_batch("--help", cwd=tmp_path,
                     command=[os.environ.get("KAVEN_BATCH_BINARY") or
                              str(REPO / "build" / "release" / "python" / "kaven-batch")])
    assert done.returncode == 0, done.stderr
    for text in ["-sf FILE", "-spp N", "-noRegulator", "-linearize", "-extend", "-of", "-quality",
                 f"default {batch.DEFAULT_SEED}", "--overwrite", "--scheduler ADDRESS",
                 "--workers N", LOG, "Exit status"]:
        assert text in done.stdout, text


# ---- whole runs on a local cluster -----------------------------------------------

def test_a_folder_gives_the_command_line_files_a_log_and_status_1_for_a_broken_picture(
        tmp_path, sprays):
    pictures = make_photos(tmp_path)
    done = run_batch("photos", "-o", "out", "-sf", "sprays.txt", "--workers", 2, cwd=tmp_path)
    assert done.returncode == 1, done.stderr
    assert files_in(tmp_path / "out") == expected_files(tmp_path, pictures, sprays)
    lines = by_input(log_lines(tmp_path / "out"))
    assert sorted(lines) == ["photos/a.bmp", "photos/sub/b.bmp", "photos/sub/broken.bmp",
                             "photos/sub/deeper/c.bmp"]
    b = lines["photos/sub/b.bmp"]
    assert b["status"] == "done" and b["worker"].startswith("tcp://127.0.0.1:")
    assert b["outputs"] == ["out/sub/b.bmp_sprays.txt_KAVEN__s_64_spp_20_pps_60_reg_ON.bmp",
                            "out/sub/b.bmp_sprays.txt_ACE__s_64_spp_20_pps_60.bmp",
                            "out/sub/b.bmp_sprays.txt_RSR__spp_20_pps_60.bmp"]
    assert b["error"] is None and b["seconds"] > 0
    broken = lines["photos/sub/broken.bmp"]
    assert broken["status"] == "failed" and broken["outputs"] == []
    assert "header" in broken["error"]  # kaven's reason, word for word
    assert "failed: photos/sub/broken.bmp: " + broken["error"] in done.stderr
    assert "1 file that is not pictures left alone" in done.stderr
    assert "3 done, 0 skipped, 1 failed" in done.stderr
    # Not a terminal: a plain line per picture, no bar.
    assert "done: photos/sub/deeper/c.bmp (" in done.stderr and "\r" not in done.stderr


def test_every_option_reaches_kaven_and_its_names_and_status_0_without_failures(tmp_path,
                                                                                sprays):
    pictures = make_photos(tmp_path, broken=False)
    # spp and pps beyond the file's are capped, the slope clamped, as the command line does.
    options = ["-spp", 7, "-pps", 1000, "-s", 300, "-noRegulator", "-linearize", "-extend",
               "-seed", 9, "-of", "bmp", "-quality", 50]
    done = run_batch("photos/a.bmp", "photos/sub", "-o", "out", "-sf", sprays, *options,
                     "--workers", 1, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    # A file given by name goes to the top of -o, a folder's pictures keep their place under it.
    expected = {}
    for name, where in pictures.items():
        where = "" if name == "a.bmp" else os.path.relpath(where, "sub")
        expected.update(cli_files(tmp_path, tmp_path / "photos" / name, sprays, options,
                                  "" if where == "." else where))
    assert files_in(tmp_path / "out") == expected
    assert "a.bmp_sprays.txt_KAVEN__s_128_spp_7_pps_60_reg_OFF_lin_ext.bmp" in expected
    assert {line["status"] for line in log_lines(tmp_path / "out")} == {"done"}


def test_a_rerun_redoes_only_missing_outputs_and_overwrite_redoes_all(tmp_path, sprays):
    pictures = make_photos(tmp_path)
    args = ["photos", "-o", "out", "-sf", "sprays.txt", "--workers", 2]
    assert run_batch(*args, cwd=tmp_path).returncode == 1
    first = files_in(tmp_path / "out")
    stamps = {p: os.stat(tmp_path / "out" / p).st_mtime_ns for p in first}
    missing = "sub/b.bmp_sprays.txt_ACE__s_64_spp_20_pps_60.bmp"
    (tmp_path / "out" / missing).unlink()
    before = len(log_lines(tmp_path / "out"))

    done = run_batch(*args, cwd=tmp_path)
    assert done.returncode == 1  # the broken picture is tried again, and fails again
    assert files_in(tmp_path / "out") == first == expected_files(tmp_path, pictures, sprays)
    statuses = {k: v["status"] for k, v in by_input(log_lines(tmp_path / "out")[before:]).items()}
    assert statuses == {"photos/a.bmp": "skipped", "photos/sub/b.bmp": "done",
                        "photos/sub/broken.bmp": "failed", "photos/sub/deeper/c.bmp": "skipped"}
    assert "1 done, 2 skipped, 1 failed" in done.stderr
    for path, stamp in stamps.items():
        if not path.startswith("sub/b.bmp"):
            assert os.stat(tmp_path / "out" / path).st_mtime_ns == stamp, path

    # Nothing left to do: no cluster is started, and the pictures are all skipped.
    (tmp_path / "photos" / "sub" / "broken.bmp").unlink()
    before = len(log_lines(tmp_path / "out"))
    done = run_batch(*args, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "local workers" not in done.stderr and "0 done, 3 skipped, 0 failed" in done.stderr

    before = len(log_lines(tmp_path / "out"))
    done = run_batch(*args, "--overwrite", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert [line["status"] for line in log_lines(tmp_path / "out")[before:]] == ["done"] * 3
    assert files_in(tmp_path / "out") == first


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
    args = ["photos", "-o", "out", "-sf", "sprays.txt", "--workers", 2]
    # A session of its own, so that Ctrl-C can go to the whole process group, workers
    # included, as a terminal sends it.
    process = subprocess.Popen([sys.executable, "-c", HELD_RUN, *map(str, args)], cwd=tmp_path,
                               env=python_env(), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        wait_for(lambda: any(line["status"] == "done" for line in log_lines(tmp_path / "out")),
                 "picture done", process)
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
    # a.bmp's outputs are whole; nothing else was written, not even a temporary.
    assert sorted(files_in(tmp_path / "out")) == sorted(
        name for name in expected_files(tmp_path, {"a.bmp": ""}, sprays))
    assert [line["input"] for line in log_lines(tmp_path / "out")] == ["photos/a.bmp"]

    done = run_batch(*args, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert files_in(tmp_path / "out") == expected_files(tmp_path, pictures, sprays)
    statuses = {k: v["status"] for k, v in by_input(log_lines(tmp_path / "out")[1:]).items()}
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
    assert {line["status"] for line in log_lines(tmp_path / "out")} == {"done"}
    assert len(log_lines(tmp_path / "out")) == 3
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
        if not os.path.exists(marker):
            open(marker, "w").close()
            threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGKILL)).start()
            result["held"] = SlowToSend()
        return result

    return losing


def test_a_record_lost_with_its_worker_after_the_picture_was_done_is_made_again(tmp_path,
                                                                               sprays):
    pictures = make_photos(tmp_path, broken=False)
    deaths = tmp_path / "deaths"
    deaths.mkdir()
    status, text = run_here("photos", "-o", "out", "-sf", sprays, "--workers", 2, cwd=tmp_path,
                            task=losing_task(str(deaths)))
    assert status == 0, text
    assert sorted(os.listdir(deaths)) == ["a.bmp", "b.bmp", "c.bmp"]
    assert files_in(tmp_path / "out") == expected_files(tmp_path, pictures, sprays)
    assert [line["status"] for line in log_lines(tmp_path / "out")] == ["done"] * 3
    assert "3 done, 0 skipped, 0 failed" in text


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
            log_lines(tmp_path / "out")} == {True}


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
