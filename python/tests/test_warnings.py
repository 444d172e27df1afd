"""Metadata that kaven.read, kaven.write and kaven.correct_file leave out is a
kaven.KavenWarning, one per item, worded as the command line's warning."""

import warnings

import pytest

import kaven
from support import TEST_IMAGES

NOT_READ = ("ICC profile left out: its segments are numbered wrongly (a part missing, "
            "repeated or out of sequence), so it cannot be put together")
REFUSED = ("ICC profile left out: libpng refuses it for colour pixels (profile 'ICC profile': "
           "'CMYK': invalid ICC profile color space)")


def write_photos(folder):
    """zero.jpg, whose profile segment is numbered 0, and cmyk.jpg, whose profile says
    CMYK, in folder."""
    photo = (TEST_IMAGES / "jpeg" / "metadata.jpg").read_bytes()
    at = photo.index(b"ICC_PROFILE\0")
    zero = bytearray(photo)
    zero[at + 12] = 0
    cmyk = bytearray(photo)
    cmyk[at + 14 + 16:at + 14 + 20] = b"CMYK"
    (folder / "zero.jpg").write_bytes(zero)
    (folder / "cmyk.jpg").write_bytes(cmyk)


@pytest.fixture
def photos(tmp_path, spray_file):
    """The two photos beside the spray file."""
    write_photos(tmp_path)
    (tmp_path / "s.txt").write_bytes(spray_file.read_bytes())
    return tmp_path


def messages(caught):
    assert all(w.category is kaven.KavenWarning for w in caught)
    assert all(w.filename == __file__ for w in caught), "told at the caller's line"
    return [str(w.message) for w in caught]


def test_read_write_and_correct_file_warn_of_each_item_left_out(photos):
    zero, cmyk = str(photos / "zero.jpg"), str(photos / "cmyk.jpg")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        picture = kaven.read(zero)
        assert messages(caught) == [f"{zero}: {NOT_READ}"]
        caught.clear()
        kaven.read(cmyk)
        kaven.write(photos / "a.tif", picture, like=cmyk)
        assert messages(caught) == []
        kaven.write(photos / "a.png", picture, like=cmyk)
        assert messages(caught) == [f"{photos / 'a.png'}: {REFUSED}"]
        caught.clear()
        kaven.write(photos / "b.png", picture, like=zero)  # like's loss reaches the file
        assert messages(caught) == [f"{zero}: {NOT_READ}"]
        caught.clear()
        paths = kaven.correct_file(cmyk, photos / "s.txt", seed=1, methods="kaven", format="png")
        assert messages(caught) == [f"the outputs of {cmyk}: {REFUSED}"]
        assert paths.kaven.endswith(".png")


def test_a_caller_can_refuse_any_loss(photos):
    with warnings.catch_warnings():
        warnings.simplefilter("error", kaven.KavenWarning)
        with pytest.raises(kaven.KavenWarning, match="numbered wrongly"):
            kaven.read(photos / "zero.jpg")
