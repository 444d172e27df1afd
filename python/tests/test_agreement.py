"""The module gives the command line's results: the same arrays, the same files, the same
sprays."""

import os

import numpy as np
import pytest

import kaven
from support import SAMPLES, TEST_IMAGES, cli_outputs, rocket_crop, run_kaven_sprays

# (command line options, the same for kaven.correct)
OPTION_SETS = [
    ([], {}),
    (["-spp", 7, "-pps", 25, "-s", 20], dict(spp=7, pps=25, slope=20)),
    (["-noRegulator", "-s", 1], dict(regulator=False, slope=1)),
    (["-linearize", "-extend", "-s", 128], dict(linearize=True, extend=True, slope=128)),
    (["-extend", "-spp", 1, "-pps", 1], dict(extend=True, spp=1, pps=1)),
    # Counts beyond the sprays' own are capped to them, by both.
    (["-spp", 1000, "-pps", 1000], dict(spp=1000, pps=1000)),
]


@pytest.mark.parametrize("seed", [1, 4000000])
@pytest.mark.parametrize("cli_options, options", OPTION_SETS)
def test_correct_gives_the_command_line_results(bmp_picture, small_sprays, cli_options, options,
                                                seed):
    folder = bmp_picture.parent
    files = cli_outputs(folder, "in.bmp", "sprays.txt", [*cli_options, "-seed", seed])
    results = kaven.correct(kaven.read(bmp_picture), small_sprays, seed=seed, **options)
    for result, file in zip(results, files):
        expected = kaven.read(file)
        assert result.dtype == expected.dtype == np.uint8
        np.testing.assert_array_equal(result, expected, err_msg=file.name)


@pytest.mark.parametrize("cli_options, options", OPTION_SETS[:4])
def test_correct_file_writes_the_command_line_files(bmp_picture, tmp_path, cli_options,
                                                    options):
    folder = bmp_picture.parent
    expected = cli_outputs(folder, "in.bmp", "sprays.txt", [*cli_options, "-seed", 3])
    out = tmp_path / "out"
    out.mkdir()
    written = kaven.correct_file(bmp_picture, folder / "sprays.txt", seed=3, outdir=out,
                                 **options)
    assert isinstance(written, kaven.OutputPaths)
    for path, file in zip(written, expected):
        assert path == str(out / file.name)
        assert open(path, "rb").read() == file.read_bytes(), file.name


@pytest.mark.parametrize("methods, chosen", [
    ("kaven", (0,)), ("RSR,ace", (1, 2)), (["Kaven", "rsr"], (0, 2)), (("ACE",), (1,)),
])
def test_correct_file_writes_only_the_methods_chosen(bmp_picture, tmp_path, methods, chosen):
    folder = bmp_picture.parent
    expected = cli_outputs(folder, "in.bmp", "sprays.txt", ["-seed", 3, "-extend"])
    out = tmp_path / "out"
    out.mkdir()
    written = kaven.correct_file(bmp_picture, folder / "sprays.txt", seed=3, extend=True,
                                 outdir=out, methods=methods)
    assert [i for i, path in enumerate(written) if path is not None] == list(chosen)
    assert sorted(os.listdir(out)) == sorted(expected[i].name for i in chosen)
    for i in chosen:
        assert written[i] == str(out / expected[i].name)
        assert open(written[i], "rb").read() == expected[i].read_bytes()


def test_correct_file_writes_beside_the_image_under_the_command_line_names(bmp_picture):
    written = kaven.correct_file(bmp_picture, bmp_picture.parent / "sprays.txt", seed=1,
                                 spp=1000)
    stem = f"{bmp_picture}_sprays.txt_"
    assert written == (stem + "KAVEN__s_64_spp_30_pps_60_reg_ON.bmp",
                       stem + "ACE__s_64_spp_30_pps_60.bmp", stem + "RSR__spp_30_pps_60.bmp")
    for path in written:
        assert kaven.read(path).shape == (17, 23, 3)


def test_results_written_like_the_input_bitmap_are_the_command_line_files(bmp_picture,
                                                                          tmp_path):
    folder = bmp_picture.parent
    files = cli_outputs(folder, "in.bmp", "sprays.txt", ["-seed", 9, "-linearize"])
    results = kaven.correct(kaven.read(bmp_picture), kaven.load_sprays(folder / "sprays.txt"),
                            seed=9, linearize=True)
    for result, file in zip(results, files):
        mine = tmp_path / ("mine_" + file.name)
        kaven.write(mine, result, like=bmp_picture)
        assert mine.read_bytes() == file.read_bytes(), file.name


@pytest.mark.parametrize("name", ["chelsea-7x5-bmp3.bmp", "chelsea-7x5-os2.bmp",
                                  "chelsea-7x5-v5.bmp"])
def test_every_bitmap_layout_gives_the_command_line_results(tmp_path, spray_file, name):
    (tmp_path / name).write_bytes((TEST_IMAGES / name).read_bytes())
    (tmp_path / "sprays.txt").write_bytes(spray_file.read_bytes())
    files = cli_outputs(tmp_path, name, "sprays.txt", ["-seed", 2])
    results = kaven.correct(kaven.read(tmp_path / name), kaven.load_sprays(spray_file), seed=2)
    for result, file in zip(results, files):
        np.testing.assert_array_equal(result, kaven.read(file), err_msg=file.name)


def test_row_0_is_the_top_of_the_picture(tmp_path, small_sprays):
    """A bitmap stores its bottom row first; read gives the top first, as numpy does, and
    correct takes it so (the agreement with the command line above holds only then). The
    sprays are not symmetric, so a picture turned upside down is corrected differently."""
    PIL = pytest.importorskip("PIL.Image")
    picture = rocket_crop()
    path = tmp_path / "in.bmp"
    kaven.write(path, picture)
    np.testing.assert_array_equal(np.asarray(PIL.open(path).convert("RGB")), picture)
    np.testing.assert_array_equal(kaven.read(path), picture)
    upright = kaven.correct(picture, small_sprays, seed=1).kaven
    flipped = kaven.correct(picture[::-1].copy(), small_sprays, seed=1).kaven
    assert not np.array_equal(flipped[::-1], upright)


def test_the_bitmap_layouts_read_as_the_same_picture():
    PIL = pytest.importorskip("PIL.Image")
    reference = np.asarray(PIL.open(TEST_IMAGES / "chelsea-7x5-bmp3.bmp").convert("RGB"))
    for name in ["chelsea-7x5-bmp3.bmp", "chelsea-7x5-os2.bmp", "chelsea-7x5-v5.bmp"]:
        np.testing.assert_array_equal(kaven.read(TEST_IMAGES / name), reference, err_msg=name)


@pytest.mark.parametrize("n, pps, radius, seed, uniform", [
    (100, 400, 1.0, 1, False),  # kaven-sprays' defaults
    (7, 13, 0.25, 18446744073709551615, True),
    (1, 1, 3.5, 0, False),
])
def test_sprays_are_the_ones_kaven_sprays_writes(tmp_path, n, pps, radius, seed, uniform):
    args = ["-n", n, "-pps", pps, "-r", radius, "-seed", seed, "-o", "s.txt"]
    run_kaven_sprays(*args, *(["-uniform"] if uniform else []), cwd=tmp_path)
    expected = kaven.load_sprays(tmp_path / "s.txt")
    made = kaven.sprays(n=n, pps=pps, radius=radius, seed=seed, uniform=uniform)
    assert (made.count, made.pps) == (expected.count, expected.pps) == (n, pps)
    assert made.array.tobytes() == expected.array.tobytes()


def test_the_default_sprays_are_the_bundled_file():
    bundled = kaven.load_sprays(SAMPLES / "sprays.txt")
    assert kaven.sprays().array.tobytes() == bundled.array.tobytes()


def test_sprays_from_their_own_array_correct_alike(small_sprays):
    again = kaven.Sprays.from_array(small_sprays.array)
    picture = rocket_crop()
    first = kaven.correct(picture, small_sprays, seed=5, dtype=float)
    second = kaven.correct(picture, again, seed=5, dtype=float)
    for a, b in zip(first, second):
        assert a.tobytes() == b.tobytes()
