"""Arrays in and out of kaven.correct: dtypes, shapes, layouts, and results that own their
memory without a copy."""

import gc
import pickle
import time

import numpy as np
import pytest

import kaven
from support import needs_16_bits, random_picture, rocket_crop, run_kaven

# Every dtype and shape correct takes: the results keep both.
ACCEPTED = [
    pytest.param(np.uint8, (9, 11), id="uint8 grey"),
    pytest.param(np.uint8, (9, 11, 2), id="uint8 grey and alpha"),
    pytest.param(np.uint8, (9, 11, 3), id="uint8 RGB"),
    pytest.param(np.uint8, (9, 11, 4), id="uint8 RGBA"),
    pytest.param(np.uint16, (9, 11), id="uint16 grey", marks=needs_16_bits),
    pytest.param(np.uint16, (9, 11, 2), id="uint16 grey and alpha", marks=needs_16_bits),
    pytest.param(np.uint16, (9, 11, 3), id="uint16 RGB", marks=needs_16_bits),
    pytest.param(np.uint16, (9, 11, 4), id="uint16 RGBA", marks=needs_16_bits),
]


@pytest.mark.parametrize("dtype, shape", ACCEPTED)
def test_results_have_the_image_shape_and_dtype(small_sprays, dtype, shape):
    image = random_picture(shape, dtype)
    results = kaven.correct(image, small_sprays, seed=1)
    assert isinstance(results, kaven.Corrected)
    for result in results:
        assert result.shape == shape and result.dtype == dtype
    floats = kaven.correct(image, small_sprays, seed=1, dtype=float)
    for result in floats:
        assert result.shape == shape and result.dtype == np.float64
        assert ((result >= 0) & (result <= 1)).all()


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int32, np.int16, np.int8,
                                   np.uint32, np.uint64, bool, object])
def test_other_dtypes_are_refused_naming_the_image(small_sprays, dtype):
    image = np.zeros((4, 5, 3), dtype)
    with pytest.raises(TypeError, match="^image must be an array of uint8 or uint16"):
        kaven.correct(image, small_sprays, seed=1)


def test_a_list_of_integers_is_refused_rather_than_guessed_at(small_sprays):
    with pytest.raises(TypeError, match="^image .*int64"):
        kaven.correct([[1, 2], [3, 4]], small_sprays, seed=1)


@pytest.mark.parametrize("shape", [(5,), (4, 5, 1), (4, 5, 5), (2, 4, 5, 3), (0, 5, 3),
                                   (4, 0), ()])
def test_other_shapes_are_refused_naming_the_image(small_sprays, shape):
    with pytest.raises(ValueError, match="^image must "):
        kaven.correct(np.zeros(shape, np.uint8), small_sprays, seed=1)


def packed_results(image, sprays, **options):
    """The results of the picture's packed copy in the machine's byte order."""
    native = np.ascontiguousarray(image, dtype=image.dtype.newbyteorder("="))
    assert native.dtype.isnative and native.flags.c_contiguous
    return kaven.correct(native, sprays, seed=3, **options)


# Views of a packed picture: some whose pixels or rows are not packed (which
# are copied), some whose rows are packed but lie apart or run backwards, and
# samples in the other byte order; each must give the results of its own
# packed copy.
LAYOUTS = {
    "every other row and third column": lambda a: a[::2, ::3],
    "channels reversed": lambda a: a[:, :, ::-1],
    "pixels with a gap after each": lambda a: np.dstack([a, a[:, :, :1]])[:, :, :3],
    "Fortran order": np.asfortranarray,
    "transposed": lambda a: a.transpose(1, 0, 2),
    "rows bottom up": lambda a: a[::-1],
    "rows bottom up with a gap after each":
        lambda a: np.pad(a, ((0, 0), (0, 2), (0, 0)))[::-1, :-2],
    "columns right to left": lambda a: a[:, ::-1],
    "a window with a long row stride": lambda a: a[3:12, 4:15],
    "one row": lambda a: a[5:6],
    "one column": lambda a: a[:, 7:8],
    "broadcast rows": lambda a: np.broadcast_to(a[:1], a.shape),
    "big-endian": lambda a: a.astype(a.dtype.newbyteorder(">")),
}


@pytest.mark.parametrize("layout", list(LAYOUTS), ids=list(LAYOUTS))
@pytest.mark.parametrize("dtype", [np.uint8, pytest.param(np.uint16, marks=needs_16_bits)])
def test_any_layout_gives_the_results_of_its_packed_copy(small_sprays, layout, dtype):
    base = random_picture((17, 23, 3), dtype, seed=2)
    view = LAYOUTS[layout](base)
    results = kaven.correct(view, small_sprays, seed=3)
    for result, expected in zip(results, packed_results(view, small_sprays)):
        assert result.shape == view.shape
        np.testing.assert_array_equal(result, expected)


@pytest.mark.parametrize("dtype", [np.uint8, pytest.param(np.uint16, marks=needs_16_bits)])
def test_packed_rows_that_run_backwards_are_read_where_they_are(small_sprays, dtype):
    """The view of a packed picture's rows bottom up has a negative row stride and packed
    pixels: it is read in place, from its last row in memory, and not copied first (the
    layouts above that are copied never reach that reading)."""
    base = random_picture((17, 23, 3), dtype, seed=5)
    view = base[::-1]
    item = view.dtype.itemsize
    assert view.strides == (-23 * 3 * item, 3 * item, item) and np.shares_memory(view, base)
    flipped = kaven.correct(view, small_sprays, seed=3)
    for result, expected in zip(flipped, kaven.correct(base[::-1].copy(), small_sprays, seed=3)):
        np.testing.assert_array_equal(result, expected)


@needs_16_bits
@pytest.mark.parametrize("shape", [(9, 11), (9, 11, 2), (9, 11, 3), (9, 11, 4)])
def test_big_endian_samples_give_the_results_of_native_ones(small_sprays, shape):
    native = random_picture(shape, np.uint16, seed=6)
    big = native.astype(">u2")
    assert big.dtype.byteorder == ">" and big.tobytes() != native.tobytes()
    for result, expected in zip(kaven.correct(big, small_sprays, seed=3),
                                kaven.correct(native, small_sprays, seed=3)):
        assert result.dtype == np.uint16 and result.dtype.isnative
        np.testing.assert_array_equal(result, expected)


def test_pillows_grey_and_alpha_pictures_are_taken(small_sprays):
    """Pillow's "LA" pictures as numpy has them: the grey's results, the alpha carried."""
    Image = pytest.importorskip("PIL.Image")
    grey = rocket_crop()[:, :, 1]
    alpha = random_picture(grey.shape, seed=9)
    la = np.asarray(Image.merge("LA", [Image.fromarray(grey), Image.fromarray(alpha)]))
    assert la.shape == grey.shape + (2,) and la.dtype == np.uint8
    for with_alpha, without in zip(kaven.correct(la, small_sprays, seed=4),
                                   kaven.correct(np.ascontiguousarray(grey), small_sprays, seed=4)):
        assert with_alpha.shape == la.shape
        np.testing.assert_array_equal(with_alpha[:, :, 0], without)
        np.testing.assert_array_equal(with_alpha[:, :, 1], alpha)


@pytest.mark.parametrize("channels", [None, 3, 4])
def test_a_grey_view_and_an_rgba_view_are_taken_too(small_sprays, channels):
    shape = (20, 30) if channels is None else (20, 30, channels)
    view = random_picture(shape, seed=4)[::-2, 1::3]
    for result, expected in zip(kaven.correct(view, small_sprays, seed=3),
                                packed_results(view, small_sprays)):
        np.testing.assert_array_equal(result, expected)


def test_read_only_arrays_are_taken_and_left_alone(small_sprays):
    image = rocket_crop()
    before = image.copy()
    image.setflags(write=False)
    results = kaven.correct(image, small_sprays, seed=1)
    np.testing.assert_array_equal(image, before)
    for result, expected in zip(results, kaven.correct(before, small_sprays, seed=1)):
        np.testing.assert_array_equal(result, expected)


def test_grey_is_corrected_as_a_picture_whose_three_channels_are_that_grey(small_sprays):
    grey = rocket_crop()[:, :, 1].copy()
    grey_results = kaven.correct(grey, small_sprays, seed=6, linearize=True)
    colour_results = kaven.correct(np.dstack([grey] * 3), small_sprays, seed=6, linearize=True)
    for g, c in zip(grey_results, colour_results):
        for channel in range(3):
            np.testing.assert_array_equal(g, c[:, :, channel])


@pytest.mark.parametrize("dtype", [np.uint8, pytest.param(np.uint16, marks=needs_16_bits)])
def test_alpha_is_passed_through_and_does_not_change_the_colours(small_sprays, dtype):
    rgba = random_picture((12, 14, 4), dtype, seed=7)
    with_alpha = kaven.correct(rgba, small_sprays, seed=2)
    without = kaven.correct(rgba[:, :, :3].copy(), small_sprays, seed=2)
    for a, b in zip(with_alpha, without):
        np.testing.assert_array_equal(a[:, :, :3], b)
        np.testing.assert_array_equal(a[:, :, 3], rgba[:, :, 3])
    top = np.iinfo(dtype).max
    for result in kaven.correct(rgba, small_sprays, seed=2, dtype=float):
        assert (result[:, :, 3] == rgba[:, :, 3] / top).all()


@pytest.mark.parametrize("options", [{}, dict(linearize=True), dict(extend=True),
                                     dict(linearize=True, extend=True, regulator=False)])
def test_float_results_are_the_values_the_bytes_are_quantised_from(small_sprays, options):
    image = rocket_crop()
    integers = kaven.correct(image, small_sprays, seed=8, **options)
    floats = kaven.correct(image, small_sprays, seed=8, dtype=float, **options)
    for i, f in zip(integers, floats):
        np.testing.assert_array_equal(np.floor(np.clip(f, 0, 1) * 255).astype(np.uint8), i)
    assert kaven.correct(image, small_sprays, seed=8, dtype=np.float64, **options).ace.tobytes() \
        == floats.ace.tobytes()


@needs_16_bits
@pytest.mark.parametrize("options", [{}, dict(linearize=True, extend=True)])
def test_16_bit_results_are_quantised_with_65535(small_sprays, options):
    image = random_picture((10, 13, 3), np.uint16, seed=9)
    integers = kaven.correct(image, small_sprays, seed=8, **options)
    floats = kaven.correct(image, small_sprays, seed=8, dtype=float, **options)
    for i, f in zip(integers, floats):
        np.testing.assert_array_equal(np.floor(np.clip(f, 0, 1) * 65535).astype(np.uint16), i)


@needs_16_bits
def test_16_bits_holding_8_bit_values_are_the_same_picture(small_sprays):
    """b / 255 and 257 b / 65535 are the same double: the filter sees the same picture."""
    image = rocket_crop()
    eight = kaven.correct(image, small_sprays, seed=4, dtype=float, linearize=True)
    sixteen = kaven.correct(image.astype(np.uint16) * 257, small_sprays, seed=4, dtype=float,
                            linearize=True)
    for a, b in zip(eight, sixteen):
        assert a.tobytes() == b.tobytes()


def test_dtype_must_be_float_or_the_image_own(small_sprays):
    image = rocket_crop()
    same = kaven.correct(image, small_sprays, seed=1, dtype=np.uint8)
    np.testing.assert_array_equal(same.rsr, kaven.correct(image, small_sprays, seed=1).rsr)
    with pytest.raises(ValueError, match="^dtype must be .*not uint16"):
        kaven.correct(image, small_sprays, seed=1, dtype=np.uint16)
    with pytest.raises(ValueError, match="^dtype .*not float32"):
        kaven.correct(image, small_sprays, seed=1, dtype=np.float32)
    with pytest.raises(TypeError, match="^dtype must be"):
        kaven.correct(image, small_sprays, seed=1, dtype="no such type")


def test_results_own_their_memory_through_a_capsule_without_a_copy(small_sprays, tmp_path):
    image = rocket_crop()
    for options in ({}, dict(dtype=float)):
        for result in kaven.correct(image, small_sprays, seed=1, **options):
            assert not result.flags.owndata
            assert type(result.base).__name__ == "PyCapsule"
            assert result.flags.c_contiguous and result.flags.writeable
            assert not np.shares_memory(result, image)
    kaven.write(tmp_path / "picture.bmp", image)
    read = kaven.read(tmp_path / "picture.bmp")
    assert type(read.base).__name__ == "PyCapsule" and not read.flags.owndata
    assert read.flags.c_contiguous and read.flags.writeable


def test_results_outlive_everything_they_came_from(small_sprays):
    results = kaven.correct(rocket_crop(), kaven.Sprays.from_array(small_sprays.array.copy()),
                            seed=1)
    expected = [r.copy() for r in results]
    kaven_result = results.kaven
    del results
    gc.collect()
    np.testing.assert_array_equal(kaven_result, expected[0])


@pytest.mark.parametrize("threads", [1, 2, 5, 64])
def test_the_thread_count_does_not_change_the_results(small_sprays, threads):
    image = rocket_crop()
    expected = kaven.correct(image, small_sprays, seed=11, threads=1, dtype=float)
    for a, b in zip(kaven.correct(image, small_sprays, seed=11, threads=threads, dtype=float),
                    expected):
        assert a.tobytes() == b.tobytes()


def test_without_a_seed_the_clock_seeds_the_run(small_sprays):
    """Seeded from the clock in whole seconds: two runs within one second agree with the
    run seeded with that second, unless the second changed between them."""
    image = rocket_crop()
    for _ in range(5):
        before = int(time.time())
        unseeded = kaven.correct(image, small_sprays).kaven
        after = int(time.time())
        if before == after:
            break
    assert before == after, "the clock ticked over during every run"
    np.testing.assert_array_equal(unseeded, kaven.correct(image, small_sprays, seed=before).kaven)


def test_the_seed_changes_the_results(small_sprays):
    image = rocket_crop()
    first = kaven.correct(image, small_sprays, seed=1).kaven
    assert not np.array_equal(first, kaven.correct(image, small_sprays, seed=2).kaven)
    np.testing.assert_array_equal(first, kaven.correct(image, small_sprays, seed=1).kaven)


def test_sprays_array_is_a_read_only_view(small_sprays):
    a = small_sprays.array
    assert a.shape == (small_sprays.count, small_sprays.pps, 2) and a.dtype == np.float64
    assert not a.flags.writeable
    with pytest.raises(ValueError):
        a[0, 0, 0] = 1.0
    assert np.shares_memory(a, small_sprays.array)


def test_sprays_from_float32_and_lists_widen_exactly():
    a = np.random.default_rng(0).uniform(-1, 1, size=(3, 4, 2)).astype(np.float32)
    assert kaven.Sprays.from_array(a).array.tobytes() == a.astype(np.float64).tobytes()
    listed = kaven.Sprays.from_array(a.astype(np.float64).tolist())
    assert listed.array.tobytes() == a.astype(np.float64).tobytes()
    # A view that is not packed is taken as its values.
    wide = np.zeros((3, 8, 2))
    wide[:, ::2] = a
    assert kaven.Sprays.from_array(wide[:, ::2]).array.tobytes() == a.astype(np.float64).tobytes()


def test_sprays_pickle_bit_for_bit(small_sprays):
    again = pickle.loads(pickle.dumps(small_sprays))
    assert repr(again) == repr(small_sprays) == "kaven.Sprays(count=30, pps=60)"
    assert again.array.tobytes() == small_sprays.array.tobytes()


def test_version_is_the_command_line_version(tmp_path):
    assert run_kaven("--version", cwd=tmp_path).split() == ["kaven", kaven.__version__]
