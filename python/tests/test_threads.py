"""The filter runs without the GIL, tells its progress, and stops within a row or so when
asked to, by the progress callable or by Ctrl-C."""

import _thread
import concurrent.futures
import os
import signal
import threading
import time

import numpy as np
import pytest

import kaven
from support import SAMPLES, rocket_crop, run_kaven_sprays

# A correction of about 0.4 s on one thread of this project's build machine:
# 200 rows of about 2 ms each, so that the rows left when it is interrupted
# tell how quickly it stopped.
LONG_ROWS = 200


@pytest.fixture(scope="module")
def long_job():
    image = np.ascontiguousarray(kaven.read(SAMPLES / "rocket.bmp")[:LONG_ROWS, :200])
    return image, kaven.sprays()


class Rows:
    """A progress callable that records the rows it is told of, and can act at one of them."""

    def __init__(self, at=None, action=None):
        self.seen = []
        self.at = at
        self.action = action
        self.after_action = 0

    def __call__(self, done, rows):
        self.seen.append((done, rows))
        if self.at is not None and done > self.at:
            self.after_action += 1
        if done == self.at and self.action is not None:
            return self.action()
        return None


def _stamps_in_the_middle(call):
    """Runs call() while another Python thread counts and notes the time every few hundred
    counts; returns how many notes fell in the middle half of the call. Had the call held
    the GIL, the counter could have run only in a switch interval or two at either end (the
    main thread hands the GIL over before it reads the clock)."""
    stamps = []
    stop = threading.Event()

    def count():
        n = 0
        while not stop.is_set():
            n += 1
            if n % 200 == 0:
                stamps.append(time.perf_counter())

    counter = threading.Thread(target=count)
    counter.start()
    try:
        while not stamps:
            time.sleep(0.001)
        start = time.perf_counter()
        call()
        end = time.perf_counter()
    finally:
        stop.set()
        counter.join()
    quarter = (end - start) / 4
    return len([s for s in stamps if start + quarter < s < end - quarter])


def test_another_python_thread_runs_while_the_filter_does(long_job):
    image, sprays = long_job
    assert _stamps_in_the_middle(lambda: kaven.correct(image, sprays, seed=1, threads=1)) > 10


@pytest.fixture(scope="module")
def large_files(tmp_path_factory):
    """Files that take a tenth of a second or more to read or write here: a 16-bit TIFF of
    random pixels, the array it holds, and a spray file of 1000 x 400 points."""
    folder = tmp_path_factory.mktemp("large")
    array = np.random.default_rng(1).integers(0, 65535, (1500, 2000, 3), dtype=np.uint16)
    kaven.write(folder / "large.tif", array)
    run_kaven_sprays("-n", 1000, "-pps", 400, "-o", "sprays.txt", cwd=folder)
    return folder, array


@pytest.mark.parametrize("call", ["read", "write", "load_sprays"])
def test_files_are_read_and_written_without_the_gil(large_files, tmp_path, call):
    folder, array = large_files
    calls = {
        "read": lambda: kaven.read(folder / "large.tif"),
        "write": lambda: kaven.write(tmp_path / "out.tif", array),
        "load_sprays": lambda: kaven.load_sprays(folder / "sprays.txt"),
    }
    assert _stamps_in_the_middle(calls[call]) > 10


def test_progress_is_told_of_every_row_in_order(small_sprays):
    image = rocket_crop()
    rows = Rows()
    kaven.correct(image, small_sprays, seed=1, progress=rows)
    assert rows.seen == [(done, 17) for done in range(1, 18)]


def test_correct_file_tells_its_progress_too(bmp_picture):
    rows = Rows()
    kaven.correct_file(bmp_picture, bmp_picture.parent / "sprays.txt", seed=1, progress=rows,
                       outdir=bmp_picture.parent)
    assert rows.seen == [(done, 17) for done in range(1, 18)]


@pytest.mark.parametrize("answer", [None, True, 1])
def test_a_progress_answer_that_is_not_false_goes_on(small_sprays, answer):
    image = rocket_crop()
    expected = kaven.correct(image, small_sprays, seed=4)
    got = kaven.correct(image, small_sprays, seed=4, progress=lambda done, rows: answer)
    for a, b in zip(got, expected):
        np.testing.assert_array_equal(a, b)


def test_a_progress_answer_of_false_cancels_with_keyboard_interrupt(long_job):
    image, sprays = long_job
    rows = Rows(at=3, action=lambda: False)
    with pytest.raises(KeyboardInterrupt, match="cancelled"):
        kaven.correct(image, sprays, seed=1, threads=1, progress=rows)
    assert rows.seen[-1] == (3, LONG_ROWS)


def test_what_progress_raises_stops_the_filter_and_is_raised(long_job):
    image, sprays = long_job

    class Stop(Exception):
        pass

    def fail():
        raise Stop("enough")

    rows = Rows(at=5, action=fail)
    with pytest.raises(Stop, match="enough"):
        kaven.correct(image, sprays, seed=1, threads=2, progress=rows)
    assert rows.seen[-1] == (5, LONG_ROWS)


def interrupt_after(rows, at, interrupt):
    """Interrupts from another thread once the filter has reached row `at`, as a user
    pressing Ctrl-C would; returns the thread."""
    reached = threading.Event()
    rows.at, rows.action = at, reached.set

    def wait_and_interrupt():
        if reached.wait(timeout=60):
            interrupt()

    thread = threading.Thread(target=wait_and_interrupt)
    thread.start()
    return thread


@pytest.mark.parametrize("interrupt", [
    _thread.interrupt_main,
    lambda: signal.raise_signal(signal.SIGINT),
    lambda: os.kill(os.getpid(), signal.SIGINT),
], ids=["interrupt_main", "raise_signal", "kill"])
def test_ctrl_c_stops_the_filter_within_a_few_rows(long_job, interrupt):
    image, sprays = long_job
    rows = Rows()
    thread = interrupt_after(rows, 10, interrupt)
    try:
        with pytest.raises(KeyboardInterrupt):
            kaven.correct(image, sprays, seed=1, threads=1, progress=rows)
    finally:
        thread.join()
    # Signals are looked for every 10 ms, about five rows here.
    assert rows.after_action < LONG_ROWS // 3, rows.seen[-1]


def test_ctrl_c_stops_a_correction_without_a_progress_callable(long_job):
    image, sprays = long_job
    start = time.perf_counter()
    kaven.correct(image, sprays, seed=1, threads=1)
    whole = time.perf_counter() - start
    timer = threading.Timer(whole / 10, _thread.interrupt_main)
    start = time.perf_counter()
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            kaven.correct(image, sprays, seed=1, threads=1)
    finally:
        timer.join()
    assert time.perf_counter() - start < whole / 2


def test_an_interrupted_correct_file_writes_nothing_and_a_rerun_everything(tmp_path, long_job):
    image, sprays = long_job
    picture = tmp_path / "long.bmp"
    kaven.write(picture, image)
    spray_file = SAMPLES / "sprays.txt"
    out = tmp_path / "out"
    out.mkdir()
    rows = Rows()
    thread = interrupt_after(rows, 10, _thread.interrupt_main)
    try:
        with pytest.raises(KeyboardInterrupt):
            kaven.correct_file(picture, spray_file, seed=1, threads=1, outdir=out, progress=rows)
    finally:
        thread.join()
    assert os.listdir(out) == []
    written = kaven.correct_file(picture, spray_file, seed=1, outdir=out)
    assert sorted(os.listdir(out)) == sorted(os.path.basename(p) for p in written)


def test_the_module_works_on_after_an_interruption(small_sprays, long_job):
    image, sprays = long_job
    with pytest.raises(KeyboardInterrupt):
        kaven.correct(image, sprays, seed=1, threads=1, progress=lambda done, rows: done < 2)
    picture = rocket_crop()
    first = kaven.correct(picture, small_sprays, seed=2)
    second = kaven.correct(picture, small_sprays, seed=2)
    for a, b in zip(first, second):
        np.testing.assert_array_equal(a, b)


def test_python_threads_may_correct_at_the_same_time(small_sprays):
    pictures = [np.ascontiguousarray(kaven.read(SAMPLES / "rocket.bmp")[y:y + 30, y:y + 40])
                for y in range(0, 240, 30)]
    expected = [kaven.correct(p, small_sprays, seed=7, threads=1, dtype=float) for p in pictures]
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        got = list(pool.map(
            lambda p: kaven.correct(p, small_sprays, seed=7, threads=2, dtype=float), pictures))
    for g, e in zip(got, expected):
        for a, b in zip(g, e):
            assert a.tobytes() == b.tobytes()
