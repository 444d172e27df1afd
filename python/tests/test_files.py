"""kaven.read and kaven.write over every format kaven reads, and the command line's results
for each format."""

import os
import struct

import numpy as np
import pytest

import kaven
from support import (TEST_IMAGES, cli_outputs, needs_16_bits, needs_format, random_picture,
                     rocket_crop)

PICTURES = {
    "grey": lambda dtype: _scaled(rocket_crop()[:, :, 0], dtype),
    "grey and alpha": lambda dtype: np.dstack([_scaled(rocket_crop()[:, :, 0], dtype),
                                               random_picture((17, 23), dtype, seed=2)]),
    "RGB": lambda dtype: _scaled(rocket_crop(), dtype),
    "RGBA": lambda dtype: np.dstack([_scaled(rocket_crop(), dtype),
                                     random_picture((17, 23), dtype, seed=1)]),
}


def _scaled(picture, dtype):
    """A picture at a depth, its 16 bits all in use."""
    if dtype == np.uint8:
        return np.ascontiguousarray(picture)
    noise = random_picture(picture.shape, np.uint8, seed=3)
    return picture.astype(np.uint16) * 256 + noise


# ---- bitmaps: what this build writes and reads now ----

@pytest.mark.parametrize("width", [1, 2, 3, 4, 5, 23])
def test_bitmaps_keep_rgb_bytes_exactly(tmp_path, width):
    picture = random_picture((3, width, 3), seed=width)
    kaven.write(tmp_path / "p.bmp", picture)
    np.testing.assert_array_equal(kaven.read(tmp_path / "p.bmp"), picture)


def test_a_bitmap_holds_grey_as_rgb_and_no_alpha(tmp_path):
    grey = PICTURES["grey"](np.uint8)
    kaven.write(tmp_path / "grey.bmp", grey)
    np.testing.assert_array_equal(kaven.read(tmp_path / "grey.bmp"), np.dstack([grey] * 3))
    rgba = PICTURES["RGBA"](np.uint8)
    kaven.write(tmp_path / "rgba.bmp", rgba)
    np.testing.assert_array_equal(kaven.read(tmp_path / "rgba.bmp"), rgba[:, :, :3])
    grey_alpha = PICTURES["grey and alpha"](np.uint8)
    kaven.write(tmp_path / "la.bmp", grey_alpha)
    np.testing.assert_array_equal(kaven.read(tmp_path / "la.bmp"),
                                  np.dstack([grey_alpha[:, :, 0]] * 3))


def test_16_bits_in_a_bitmap_are_quantised_from_their_values(tmp_path):
    """Not the top byte: floor(v / 65535 x 255), as the export quantises any value."""
    words = np.array([[[0, 65535, 257], [256, 65534, 32768]]], np.uint16)
    kaven.write(tmp_path / "w.bmp", words)
    np.testing.assert_array_equal(kaven.read(tmp_path / "w.bmp"),
                                  [[[0, 255, 1], [0, 254, 127]]])
    many = PICTURES["RGB"](np.uint16)
    kaven.write(tmp_path / "many.bmp", many)
    np.testing.assert_array_equal(kaven.read(tmp_path / "many.bmp"),
                                  np.floor(many / 65535 * 255).astype(np.uint8))


def test_a_view_is_written_as_its_values(tmp_path):
    picture = random_picture((10, 12, 3), seed=5)
    kaven.write(tmp_path / "v.bmp", picture[::-2, ::3, ::-1])
    np.testing.assert_array_equal(kaven.read(tmp_path / "v.bmp"), picture[::-2, ::3, ::-1])


def test_write_replaces_a_file_whole(tmp_path):
    path = tmp_path / "p.bmp"
    kaven.write(path, random_picture((40, 50, 3), seed=1))
    smaller = random_picture((3, 4, 3), seed=2)
    kaven.write(path, smaller)
    np.testing.assert_array_equal(kaven.read(path), smaller)
    assert os.listdir(tmp_path) == ["p.bmp"]


# ---- PNG, JPEG and TIFF ----

LOSSLESS = [pytest.param("png", marks=needs_format("png")),
            pytest.param("tif", marks=needs_format("tif"))]
DEPTHS = [np.uint8, np.uint16]


@pytest.mark.parametrize("extension", LOSSLESS)
@pytest.mark.parametrize("dtype", DEPTHS)
@pytest.mark.parametrize("kind", list(PICTURES))
def test_png_and_tiff_keep_every_sample(tmp_path, extension, dtype, kind):
    picture = PICTURES[kind](dtype)
    path = tmp_path / f"p.{extension}"
    kaven.write(path, picture)
    back = kaven.read(path)
    assert back.dtype == picture.dtype and back.shape == picture.shape
    np.testing.assert_array_equal(back, picture)


@needs_format("jpg")
@pytest.mark.parametrize("kind", ["grey", "RGB"])
def test_jpeg_keeps_the_picture_near_and_quality_sets_the_size(tmp_path, kind):
    picture = PICTURES[kind](np.uint8)
    kaven.write(tmp_path / "fine.jpg", picture, quality=95)
    kaven.write(tmp_path / "coarse.jpeg", picture, quality=10)
    back = kaven.read(tmp_path / "fine.jpg")
    assert back.shape == picture.shape and back.dtype == np.uint8
    assert np.abs(back.astype(int) - picture).mean() < 4
    assert (tmp_path / "coarse.jpeg").stat().st_size < (tmp_path / "fine.jpg").stat().st_size


def _cli_agreement(tmp_path, spray_file, picture, extension, cli_options=()):
    name = f"in.{extension}"
    kaven.write(tmp_path / name, picture)
    (tmp_path / "sprays.txt").write_bytes(spray_file.read_bytes())
    files = cli_outputs(tmp_path, name, "sprays.txt", ["-seed", 4, "-linearize", *cli_options])
    results = kaven.correct(kaven.read(tmp_path / name), kaven.load_sprays(spray_file), seed=4,
                            linearize=True)
    for result, file in zip(results, files):
        expected = kaven.read(file)
        assert result.dtype == expected.dtype and result.shape == expected.shape, file.name
        np.testing.assert_array_equal(result, expected, err_msg=file.name)


@pytest.mark.parametrize("extension", LOSSLESS)
@pytest.mark.parametrize("kind", list(PICTURES))
def test_8_bit_png_and_tiff_give_the_command_line_results(tmp_path, spray_file, extension, kind):
    _cli_agreement(tmp_path, spray_file, PICTURES[kind](np.uint8), extension)


@needs_16_bits
@pytest.mark.parametrize("extension", LOSSLESS)
@pytest.mark.parametrize("kind", list(PICTURES))
def test_16_bit_png_and_tiff_give_the_command_line_results(tmp_path, spray_file, extension,
                                                           kind):
    _cli_agreement(tmp_path, spray_file, PICTURES[kind](np.uint16), extension)


@needs_format("jpg")
@needs_format("png")
@pytest.mark.parametrize("kind", ["grey", "RGB"])
def test_jpeg_input_gives_the_command_line_results(tmp_path, spray_file, kind):
    # Lossless outputs, so that the results themselves are compared.
    _cli_agreement(tmp_path, spray_file, PICTURES[kind](np.uint8), "jpg", ["-of", "png"])


@pytest.mark.parametrize("extension, options, cli_options", [
    pytest.param("png", dict(format="tif"), ["-of", "tif"],
                 marks=[needs_format("png"), needs_format("tif")]),
    pytest.param("jpg", dict(quality=60), ["-quality", 60], marks=needs_format("jpg")),
    pytest.param("tif", dict(format="jpg", quality=80), ["-of", "jpg", "-quality", 80],
                 marks=[needs_format("tif"), needs_format("jpg")]),
    pytest.param("bmp", dict(format="png"), ["-of", "png"], marks=needs_format("png")),
    # The other names of a format, in any case, as file names end.
    pytest.param("bmp", dict(format="TIFF"), ["-of", "Tif"], marks=needs_format("tif")),
    pytest.param("png", dict(format="Jpeg"), ["-of", "JPEG"],
                 marks=[needs_format("png"), needs_format("jpg")]),
])
def test_correct_file_writes_the_command_line_files_in_every_format(tmp_path, spray_file,
                                                                    extension, options,
                                                                    cli_options):
    name = f"in.{extension}"
    kaven.write(tmp_path / name, PICTURES["RGB"](np.uint8))
    (tmp_path / "sprays.txt").write_bytes(spray_file.read_bytes())
    expected = cli_outputs(tmp_path, name, "sprays.txt", ["-seed", 6, *cli_options])
    out = tmp_path / "out"
    out.mkdir()
    written = kaven.correct_file(tmp_path / name, spray_file, seed=6, outdir=out, **options)
    for path, file in zip(written, expected):
        assert os.path.basename(path) == file.name
        assert open(path, "rb").read() == file.read_bytes(), file.name


@pytest.mark.parametrize("like_extension, extension", [
    pytest.param("png", "png", marks=needs_format("png")),
    pytest.param("jpg", "png", marks=[needs_format("jpg"), needs_format("png")]),
    pytest.param("jpg", "jpg", marks=needs_format("jpg")),
    pytest.param("png", "tif", marks=[needs_format("png"), needs_format("tif")]),
])
def test_written_like_a_file_the_output_carries_its_metadata(tmp_path, like_extension,
                                                            extension):
    PIL = pytest.importorskip("PIL.Image")
    ImageCms = pytest.importorskip("PIL.ImageCms")
    profile = ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()
    exif = PIL.Exif()
    exif[0x0112] = 6  # orientation: turned a quarter to the right
    source = tmp_path / f"source.{like_extension}"
    PIL.fromarray(PICTURES["RGB"](np.uint8)).save(source, icc_profile=profile, exif=exif.tobytes(),
                                                  dpi=(300, 300))
    out = tmp_path / f"out.{extension}"
    kaven.write(out, kaven.read(source), like=source)
    with PIL.open(out) as written:
        assert written.info.get("icc_profile") == profile
        assert written.getexif().get(0x0112) == 6
        assert tuple(round(d) for d in written.info["dpi"]) == (300, 300)
    plain = tmp_path / f"plain.{extension}"
    kaven.write(plain, kaven.read(source))
    with PIL.open(plain) as written:
        assert not written.info.get("icc_profile")


# ---- a TIFF's associated alpha ----

ASSOCIATED = TEST_IMAGES / "tiff" / "rgba8-associated-pillow.tif"


def _as_stored(path, folder):
    """A copy of a TIFF whose alpha is marked unassociated, so that a reader gives its
    colours as the file stores them."""
    data = bytearray(open(path, "rb").read())
    order = "<" if data[:2] == b"II" else ">"
    directory = struct.unpack(order + "I", data[4:8])[0]
    for i in range(struct.unpack(order + "H", data[directory:directory + 2])[0]):
        entry = directory + 2 + 12 * i
        if struct.unpack(order + "H", data[entry:entry + 2])[0] == 338:  # ExtraSamples
            data[entry + 8:entry + 10] = struct.pack(order + "H", 2)
            copy = folder / f"stored-{os.path.basename(path)}"
            copy.write_bytes(data)
            return copy
    raise AssertionError(f"{path} has no ExtraSamples")


def _extra_samples(path):
    PIL = pytest.importorskip("PIL.Image")
    with PIL.open(path) as picture:
        kind = picture.tag_v2.get(338)
    return kind[0] if isinstance(kind, tuple) else kind


def _pillow_samples(path):
    PIL = pytest.importorskip("PIL.Image")
    with PIL.open(path) as picture:
        return np.asarray(picture.convert("RGBA")).astype(np.int64)


@needs_format("tif")
def test_read_gives_the_straight_colours_of_associated_alpha(tmp_path):
    stored = _pillow_samples(_as_stored(ASSOCIATED, tmp_path))
    alpha = stored[..., 3:]
    straight = kaven.read(ASSOCIATED).astype(np.int64)
    np.testing.assert_array_equal(straight[..., 3:], alpha)
    # The stored colour times 255 over alpha, rounded (halves up); nothing at alpha 0.
    expected = np.where(alpha == 0, 0,
                        np.minimum(255, np.floor(stored[..., :3] * 255 / np.maximum(alpha, 1)
                                                 + 0.5)))
    np.testing.assert_array_equal(straight[..., :3], expected)
    # Pillow divides too, but truncates.
    difference = straight[..., :3] - _pillow_samples(ASSOCIATED)[..., :3]
    assert difference.min() == 0 and difference.max() == 1


@needs_format("tif")
@needs_format("png")
def test_write_stores_straight_alpha_unless_like_an_associated_tiff(tmp_path, small_sprays):
    picture = kaven.read(ASSOCIATED)
    kaven.write(tmp_path / "plain.tif", picture)
    assert _extra_samples(tmp_path / "plain.tif") == 2
    np.testing.assert_array_equal(_pillow_samples(tmp_path / "plain.tif"), picture)
    kaven.write(tmp_path / "like.png", picture, like=ASSOCIATED)
    np.testing.assert_array_equal(_pillow_samples(tmp_path / "like.png"), picture)

    # Like the associated file: scaled by alpha again, which gives its own samples back.
    kaven.write(tmp_path / "like.tif", picture, like=ASSOCIATED)
    assert _extra_samples(tmp_path / "like.tif") == 1
    np.testing.assert_array_equal(_pillow_samples(_as_stored(tmp_path / "like.tif", tmp_path)),
                                  _pillow_samples(_as_stored(ASSOCIATED, tmp_path)))

    corrected = kaven.correct(picture, small_sprays, seed=2).kaven.astype(np.int64)
    kaven.write(tmp_path / "corrected.tif", corrected.astype(np.uint8), like=ASSOCIATED)
    stored = _pillow_samples(_as_stored(tmp_path / "corrected.tif", tmp_path))
    alpha = corrected[..., 3:]
    np.testing.assert_array_equal(stored[..., 3:], alpha)
    np.testing.assert_array_equal(stored[..., :3],
                                  np.floor(corrected[..., :3] * alpha / 255 + 0.5))
    assert (stored[..., :3] <= alpha).all()


@needs_format("tif")
@needs_format("jpg")
def test_a_profile_a_jpeg_cannot_hold_is_refused_before_any_work(tmp_path, spray_file):
    PIL = pytest.importorskip("PIL.Image")
    tagged = tmp_path / "tagged.tif"
    PIL.fromarray(rocket_crop()).save(tagged, icc_profile=bytes(16_707_346))
    why = "an ICC profile of 16,707,346 bytes; a JPEG holds at most 16,707,345"
    rows = []
    with pytest.raises(kaven.FileError) as raised:
        kaven.correct_file(tagged, spray_file, format="jpg",
                           progress=lambda done, total: rows.append(done) or True)
    assert str(raised.value).endswith(": " + why)
    assert raised.value.filename.endswith(".jpg")
    assert rows == []
    with pytest.raises(kaven.FileError) as raised:
        kaven.write(tmp_path / "out.jpg", kaven.read(tagged), like=tagged)
    assert str(raised.value) == f"cannot write {tmp_path / 'out.jpg'}: {why}"
    assert sorted(os.listdir(tmp_path)) == ["tagged.tif"]


# ---- headers and names without pictures' pixels ----

@pytest.mark.parametrize("extension, picture, dtype", [
    ("bmp", "RGB", np.uint8),
    pytest.param("png", "grey", np.uint16, marks=needs_format("png")),
    pytest.param("png", "RGBA", np.uint8, marks=needs_format("png")),
    pytest.param("tif", "RGBA", np.uint16, marks=needs_format("tif")),
    pytest.param("jpg", "grey", np.uint8, marks=needs_format("jpg")),
])
def test_probe_reads_the_header_of_what_read_gives(tmp_path, extension, picture, dtype):
    path = tmp_path / f"p.{extension}"
    kaven.write(path, PICTURES[picture](dtype))
    array = kaven.read(path)
    info = kaven.probe(path)
    assert isinstance(info, kaven.PictureInfo)
    assert info == (extension, array.shape[1], array.shape[0],
                    array.shape[2] if array.ndim == 3 else 1, array.itemsize * 8, 0)


def test_probe_refuses_what_read_refuses_with_its_reason(tmp_path):
    (tmp_path / "notes.jpg").write_text("not a picture\n")
    for path in (tmp_path / "notes.jpg", tmp_path / "missing.png"):
        with pytest.raises(kaven.FileError) as probed:
            kaven.probe(path)
        with pytest.raises(kaven.FileError) as read:
            kaven.read(path)
        assert str(probed.value) == str(read.value)
        assert probed.value.filename == str(path)


@pytest.mark.parametrize("extension", [
    "bmp",
    pytest.param("png", marks=needs_format("png")),
    pytest.param("jpg", marks=needs_format("jpg")),
    pytest.param("tif", marks=needs_format("tif")),
])
def test_max_pixels_limits_every_call_that_reads_a_picture(tmp_path, spray_file, extension):
    path = tmp_path / f"p.{extension}"
    kaven.write(path, rocket_crop())  # 23 x 17: 391 pixels
    assert kaven.read(path, max_pixels=391).shape[:2] == (17, 23)
    assert kaven.probe(path, max_pixels=391).width == 23
    refusal = "23 x 17 pixels; at most 390 pixels are read"
    calls = [lambda: kaven.read(path, max_pixels=390),
             lambda: kaven.probe(path, max_pixels=390),
             lambda: kaven.output_names(path, spray_file, max_pixels=390),
             lambda: kaven.correct_file(path, spray_file, seed=1, max_pixels=390)]
    for call in calls:
        with pytest.raises(kaven.FileError, match=refusal):
            call()
    assert sorted(os.listdir(tmp_path)) == [path.name]
    assert kaven.correct_file(path, spray_file, seed=1, spp=1, pps=5, max_pixels=391).kaven
    for value, error in [(0, ValueError), (2**32, ValueError), (-1, ValueError),
                         ("9", TypeError)]:
        with pytest.raises(error, match="max_pixels"):
            kaven.read(path, max_pixels=value)


def test_output_names_are_the_files_correct_file_writes(bmp_picture, tmp_path, small_sprays):
    sprays = bmp_picture.parent / "sprays.txt"
    out = tmp_path / "out"
    out.mkdir()
    for options in [dict(), dict(spp=1000, pps=7, outdir=out), dict(format="png", seed=5),
                    dict(methods="ace", slope=3, regulator=False, extend=True, outdir=out)]:
        named = kaven.output_names(bmp_picture, sprays, **options)
        assert isinstance(named, kaven.OutputPaths)
        assert kaven.output_names(bmp_picture, sprays, sprays=small_sprays, **options) == named
        assert not any(os.path.exists(path) for path in named if path is not None)
        assert kaven.correct_file(bmp_picture, sprays, **options) == named
    with pytest.raises(ValueError, match="slope must be 1 to 128"):
        kaven.output_names(bmp_picture, sprays, slope=0)
    with pytest.raises(TypeError, match="sprays must be a kaven.Sprays"):
        kaven.output_names(bmp_picture, sprays, sprays="sprays.txt")
    with pytest.raises(kaven.FileError):
        kaven.output_names(sprays, sprays, sprays=small_sprays)
