"""Bad arguments and files: the Python exception that fits, naming the argument or the file,
and nothing printed."""

import errno
import os
import pathlib
import shutil
import subprocess
import sys

import numpy as np
import pytest

import kaven
from support import rocket_crop

# (keyword, value, exception, the start of its message)
BAD_OPTIONS = [
    ("slope", 0, ValueError, "slope must be 1 to 128, not 0"),
    ("slope", 129, ValueError, "slope must be 1 to 128, not 129"),
    ("slope", 2**40, ValueError, "slope must be 1 to 128"),
    ("slope", 64.0, TypeError, "slope must be an integer, not float"),
    ("slope", True, TypeError, "slope must be an integer, not bool"),
    ("spp", -1, ValueError, "spp must be 1 to 4294967295, not -1"),
    ("spp", 0, ValueError, "spp must be 1 to 4294967295, not 0: a pixel seen through no sprays"),
    ("pps", 0, ValueError, "pps must be 1 to 4294967295, not 0: sprays of no points see nothing"),
    ("pps", 2**32, ValueError, "pps must be 1 to 4294967295"),
    ("pps", "400", TypeError, "pps must be an integer, not str"),
    ("seed", -5, ValueError, "seed must be 0 to 4294967295, not -5"),
    ("seed", 1.5, TypeError, "seed must be an integer"),
    ("threads", -1, ValueError, "threads must be 0 to 4294967295"),
    ("progress", 3, TypeError, "progress must be None or a callable"),
]


@pytest.mark.parametrize("keyword, value, error, message", BAD_OPTIONS,
                         ids=[f"{k}={v!r}" for k, v, *_ in BAD_OPTIONS])
def test_bad_options_are_refused_naming_them(small_sprays, keyword, value, error, message):
    with pytest.raises(error) as raised:
        kaven.correct(rocket_crop(), small_sprays, **{keyword: value})
    assert str(raised.value).startswith(message)


@pytest.mark.parametrize("keyword, value, error, message", BAD_OPTIONS[:-1] + [
    ("quality", 0, ValueError, "quality must be 1 to 100, not 0"),
    ("quality", 101, ValueError, "quality must be 1 to 100, not 101"),
    ("format", "gif", ValueError,
     "format must be None, 'bmp', 'png', 'jpg' (or 'jpeg') or 'tif' (or 'tiff'), in any case, not"
     " 'gif'"),
    ("format", "tiff ", ValueError, "format must be None, 'bmp', 'png'"),
    ("format", 3, TypeError, "format must be None or a str"),
    ("outdir", 3, TypeError, "outdir must be a path"),
    ("methods", "kaven,foo", ValueError, "methods must name KAVEN, ACE or RSR, not 'foo'"),
    ("methods", ["ACE", ""], ValueError, "methods must name KAVEN, ACE or RSR, not ''"),
    ("methods", [], ValueError, "methods must name at least one of KAVEN, ACE and RSR"),
    ("methods", ["ace", 3], TypeError, "methods must be names of methods (str), not int"),
    ("methods", 3, TypeError, "methods must be None, a str or an iterable of str, not int"),
])
def test_correct_file_refuses_the_same_and_its_own(bmp_picture, keyword, value, error, message):
    with pytest.raises(error) as raised:
        kaven.correct_file(bmp_picture, bmp_picture.parent / "sprays.txt", **{keyword: value})
    assert str(raised.value).startswith(message)
    assert sorted(os.listdir(bmp_picture.parent)) == ["in.bmp", "sprays.txt"]


@pytest.mark.parametrize("shape, text", [((0, 4, 2), "0 4"), ((3, 0, 2), "3 0")])
def test_sprays_that_see_nothing_are_refused(bmp_picture, shape, text):
    # A window of no sprays, or of sprays of no points, could only give copies of the picture.
    with pytest.raises(ValueError, match="^the sprays must hold at least one spray of at least one"
                                         " point, not"):
        kaven.correct(rocket_crop(), kaven.Sprays.from_array(np.zeros(shape)))
    empty = bmp_picture.parent / "empty.txt"
    empty.write_text(text)
    with pytest.raises(kaven.FileError) as raised:
        kaven.correct_file(bmp_picture, empty)
    assert raised.value.filename == str(empty)
    assert str(raised.value).startswith(f"cannot correct {bmp_picture} through {empty}: the spray")
    assert sorted(os.listdir(bmp_picture.parent)) == ["empty.txt", "in.bmp", "sprays.txt"]


def test_numpy_integers_are_integers(small_sprays):
    image = rocket_crop()
    expected = kaven.correct(image, small_sprays, seed=3, spp=5, slope=30).kaven
    got = kaven.correct(image, small_sprays, seed=np.uint32(3), spp=np.int64(5),
                        slope=np.int8(30)).kaven
    np.testing.assert_array_equal(got, expected)


def test_sprays_must_be_sprays():
    with pytest.raises(TypeError, match="^sprays must be a kaven.Sprays .* not ndarray"):
        kaven.correct(rocket_crop(), np.zeros((3, 4, 2)))


@pytest.mark.parametrize("a, error, message", [
    (np.zeros((3, 4)), ValueError, "a must be an (n, pps, 2) array"),
    (np.zeros((3, 4, 3)), ValueError, "a must be an (n, pps, 2) array"),
    (np.zeros((3, 4, 2), np.int32), TypeError, "a must be an array of float64"),
    (np.zeros((3, 4, 2), np.complex128), TypeError, "a must be an array of float64"),
    ("not offsets", TypeError, "a must be an array of float64"),
])
def test_bad_sprays_arrays_are_refused(a, error, message):
    with pytest.raises(error) as raised:
        kaven.Sprays.from_array(a)
    assert message in str(raised.value)


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_sprays_offsets_must_be_finite_and_the_message_says_where(bad):
    a = np.zeros((3, 4, 2))
    a[2, 1, 1] = bad
    with pytest.raises(ValueError, match=r"a\[2, 1\] is not finite"):
        kaven.Sprays.from_array(a)


@pytest.mark.parametrize("keyword, value, error, message", [
    ("n", 0, ValueError, "n must be 1 to 2147483647, not 0"),
    ("n", 2**31, ValueError, "n must be 1 to 2147483647"),
    ("pps", -3, ValueError, "pps must be 1 to 2147483647, not -3"),
    ("radius", 0.0, ValueError, "radius must be a positive finite number, not 0.0"),
    ("radius", float("inf"), ValueError, "radius must be a positive finite number, not inf"),
    ("radius", float("nan"), ValueError, "radius must be a positive finite number"),
    ("radius", "1", TypeError, "radius must be a number, not str"),
    ("seed", -1, ValueError, "seed must be 0 to 18446744073709551615, not -1"),
    ("seed", 2**64, ValueError, "seed must be 0 to 18446744073709551615"),
])
def test_bad_spray_settings_are_refused_naming_them(keyword, value, error, message):
    with pytest.raises(error) as raised:
        kaven.sprays(**{keyword: value})
    assert str(raised.value).startswith(message)


def test_missing_files_raise_os_error_with_the_file_name(tmp_path, spray_file):
    missing = tmp_path / "missing.bmp"
    with pytest.raises(OSError) as raised:
        kaven.read(missing)
    assert raised.value.filename == str(missing) and str(missing) in str(raised.value)
    with pytest.raises(OSError) as raised:
        kaven.load_sprays(tmp_path / "missing.txt")
    assert raised.value.filename == str(tmp_path / "missing.txt")
    with pytest.raises(OSError) as raised:
        kaven.correct_file(missing, spray_file, seed=1)
    assert raised.value.filename == str(missing)
    with pytest.raises(OSError) as raised:
        kaven.correct_file(spray_file, tmp_path / "missing.txt", seed=1)
    assert raised.value.filename == str(tmp_path / "missing.txt")
    with pytest.raises(OSError) as raised:
        kaven.write(tmp_path / "out.bmp", rocket_crop(), like=missing)
    assert raised.value.filename == str(missing)
    assert os.listdir(tmp_path) == []


def test_a_file_that_is_not_a_picture_says_why(tmp_path):
    text = tmp_path / "notes.bmp"
    text.write_text("not a bitmap")
    with pytest.raises(OSError) as raised:
        kaven.read(text)
    assert raised.value.filename == str(text)
    assert "could not read" in str(raised.value)


@pytest.mark.parametrize("text, reason", [
    ("2 2\n0 0 0.1\n", "the file ends after 3 of the 8 numbers its counts ask for"),
    ("1 1\n\n0 abc\n", "line 3: 'abc' is not a number"),
])
def test_a_spray_file_that_is_not_one_says_why(bmp_picture, text, reason):
    bad = bmp_picture.parent / "bad.txt"
    bad.write_text(text)
    for call in (lambda: kaven.load_sprays(bad), lambda: kaven.correct_file(bmp_picture, bad)):
        with pytest.raises(OSError) as raised:
            call()
        assert raised.value.filename == str(bad)
        assert str(raised.value) == f"could not load the spray file {bad}: {reason}"


def test_a_folder_that_cannot_be_written_is_an_os_error(tmp_path):
    target = tmp_path / "no such folder" / "out.bmp"
    with pytest.raises(OSError) as raised:
        kaven.write(target, rocket_crop())
    assert raised.value.filename == str(target)


def test_correct_file_into_a_missing_folder_writes_nothing(bmp_picture, tmp_path):
    with pytest.raises(OSError):
        kaven.correct_file(bmp_picture, bmp_picture.parent / "sprays.txt", seed=1,
                           outdir=tmp_path / "missing")
    assert sorted(os.listdir(bmp_picture.parent)) == ["in.bmp", "sprays.txt"]


def test_a_write_that_fails_after_filtering_raises_once_with_errno(bmp_picture, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    names = kaven.output_names(bmp_picture, bmp_picture.parent / "sprays.txt", seed=1,
                               outdir=out)

    # The outputs are begun while the filter goes on: their temporaries go
    # with the folder, and each output fails as it is put in place.
    def remove_the_folder(done, rows):
        if done == rows:
            shutil.rmtree(out)

    with pytest.raises(kaven.FileError) as raised:
        kaven.correct_file(bmp_picture, bmp_picture.parent / "sprays.txt", seed=1, outdir=out,
                           progress=remove_the_folder)
    error = raised.value
    assert isinstance(error, OSError)
    assert (error.errno, error.strerror) == (errno.ENOENT, os.strerror(errno.ENOENT))
    assert error.filename == str(names.kaven)
    assert str(error) == f"could not write {names.kaven}: {os.strerror(errno.ENOENT)}"
    assert sorted(os.listdir(tmp_path)) == ["in.bmp", "sprays.txt"]


@pytest.mark.parametrize("name", ["out.gif", "out", "out.bmp.txt"])
def test_write_needs_a_known_extension(tmp_path, name):
    with pytest.raises(ValueError, match="cannot tell the format"):
        kaven.write(tmp_path / name, rocket_crop())
    assert os.listdir(tmp_path) == []


def test_write_refuses_bad_arrays_naming_them(tmp_path):
    with pytest.raises(TypeError, match="^array must be an array of uint8 or uint16"):
        kaven.write(tmp_path / "out.bmp", np.zeros((3, 4, 3)))
    with pytest.raises(ValueError, match="^array must be H x W"):
        kaven.write(tmp_path / "out.bmp", np.zeros((3, 4, 5), np.uint8))
    with pytest.raises(ValueError, match="^quality must be 1 to 100"):
        kaven.write(tmp_path / "out.jpg", rocket_crop(), quality=0)


@pytest.mark.parametrize("path, error", [(3, TypeError), (None, TypeError), ("", ValueError),
                                         ("a\0b.bmp", ValueError)])
def test_paths_must_be_paths(path, error):
    with pytest.raises(error, match="^path must"):
        kaven.read(path)


def test_paths_may_be_str_bytes_or_path_like(bmp_picture):
    expected = kaven.read(bmp_picture)
    for path in (str(bmp_picture), os.fsencode(bmp_picture), pathlib.PurePosixPath(bmp_picture)):
        np.testing.assert_array_equal(kaven.read(path), expected)


def test_nothing_is_printed(bmp_picture, small_sprays, capfd):
    kaven.correct(kaven.read(bmp_picture), small_sprays, seed=1)
    kaven.correct_file(bmp_picture, bmp_picture.parent / "sprays.txt", seed=1)
    with pytest.raises(OSError):
        kaven.correct_file(bmp_picture, bmp_picture.parent / "missing.txt", seed=1)
    with pytest.raises(OSError):
        kaven.read(bmp_picture.parent / "missing.bmp")
    assert capfd.readouterr() == ("", "")


OUT_OF_MEMORY = """
import resource
import numpy as np
import kaven

image = np.full((6000, 6000, 3), 100, np.uint8)
sprays = kaven.sprays(n=2, pps=2)
with open("/proc/self/status") as status:
    size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize"))
# Room for a few copies of the picture, not for the correction's 15 bytes a pixel.
resource.setrlimit(resource.RLIMIT_AS, (size + 300 * 2**20, resource.RLIM_INFINITY))
try:
    kaven.correct(image, sprays, seed=1, threads=1)
except MemoryError as error:
    print("MemoryError:", error)
"""


@pytest.mark.skipif("LD_PRELOAD" in os.environ,
                    reason="a sanitizer's shadow memory cannot live under an address-space cap")
def test_running_out_of_memory_raises_memory_error(tmp_path):
    done = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY], cwd=tmp_path, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("MemoryError: not enough memory"), done.stdout
