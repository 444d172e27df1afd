"""kaven: spray-based colour correction of still images (RSR, ACE and KAVEN).

Pictures are numpy arrays as numpy, Pillow and scikit-image hold them: row 0
is the top, H x W (grey), H x W x 2 (grey and alpha, Pillow's "LA"), H x W x 3
(RGB) or H x W x 4 (RGBA), uint8 or uint16; alpha is carried through
unchanged. The results are exactly the bytes the ``kaven`` command line
writes for the same picture, sprays and seed.

    >>> import kaven
    >>> image = kaven.read("photo.png")
    >>> sprays = kaven.sprays(seed=1)               # kaven-sprays' defaults
    >>> out = kaven.correct(image, sprays, seed=1)
    >>> kaven.write("photo_kaven.png", out.kaven, like="photo.png")

The filter runs without the GIL on ``threads`` threads, and reading and
writing files and spray files without it too; Ctrl-C stops the filter
within a row and raises KeyboardInterrupt. Nothing is ever printed: what the
command line warns of on standard error (metadata that a file holds but kaven
could not read, or that an output's format refuses) is a kaven.KavenWarning,
through Python's warnings module, one per item.
"""

import warnings as _warnings
from typing import NamedTuple, Optional

import numpy

from ._kaven import Sprays, __version__
from . import _kaven

__all__ = [
    "Corrected",
    "FileError",
    "KavenWarning",
    "OutputPaths",
    "Sprays",
    "__version__",
    "correct",
    "PictureInfo",
    "correct_file",
    "load_sprays",
    "output_names",
    "probe",
    "read",
    "sprays",
    "write",
]


class FileError(OSError):
    """A file that cannot be read, written or made sense of. filename names it; the
    message says what is wrong, as the command line would. When the system refused (a full
    disk, a folder gone), errno and strerror say how, as for any OSError: errno.ENOSPC,
    "No space left on device"; otherwise errno is None.

        >>> try:
        ...     kaven.read("missing.png")
        ... except OSError as error:
        ...     print(error.filename)
        missing.png
    """

    def __str__(self):
        return str(self.args[0]) if len(self.args) == 1 else super().__str__()


class KavenWarning(UserWarning):
    """Metadata that kaven.read(), kaven.write() or kaven.correct_file() left out: a
    profile, EXIF, XMP or IPTC block that the file holds but kaven could not read, or
    that the output's format refuses for these pixels. The message is the line the
    command line prints after "WARNING: ", naming the file.

        >>> import warnings
        >>> with warnings.catch_warnings():
        ...     warnings.simplefilter("error", kaven.KavenWarning)  # refuse any loss
        ...     kaven.write("a.png", kaven.read("cmyk-profile.jpg"), like="cmyk-profile.jpg")
        Traceback (most recent call last):
        kaven.KavenWarning: a.png: ICC profile left out: ...
    """


def _warn(lines):
    # stacklevel 3: the caller of the public function, not this module.
    for line in lines:
        _warnings.warn(line, KavenWarning, stacklevel=3)


class Corrected(NamedTuple):
    """The three results of kaven.correct(), each an array like the input."""

    kaven: numpy.ndarray
    ace: numpy.ndarray
    rsr: numpy.ndarray


class OutputPaths(NamedTuple):
    """The files kaven.correct_file() wrote: None for a method it was not asked for."""

    kaven: Optional[str]
    ace: Optional[str]
    rsr: Optional[str]


class PictureInfo(NamedTuple):
    """What kaven.probe() reads in a picture file's header."""

    format: str  # "bmp", "png", "jpg" or "tif"
    width: int
    height: int
    channels: int  # 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA: the shape kaven.read() gives
    bits: int  # 8 or 16 per sample
    orientation: int  # 1 to 8 (EXIF/TIFF), 0 when the file gives none


def sprays(n=100, pps=400, radius=1.0, seed=1, uniform=False):
    """Sprays made exactly as ``kaven-sprays -n N -pps PPS -r RADIUS -seed SEED [-uniform]``
    makes them: the same offsets, bit for bit, as the file it writes.

    n and pps: 1 to 2147483647; radius: positive and finite, in units of the
    picture's diagonal; seed: 0 to 2**64 - 1; uniform spreads the points evenly
    over the disc instead of making them denser near its centre.

        >>> s = kaven.sprays(n=50, pps=200, seed=7)
        >>> s.array.shape
        (50, 200, 2)
    """
    return _kaven.sprays(n, pps, radius, seed, uniform)


def load_sprays(path):
    """Sprays from a spray file, as the command line reads it (OSError when it cannot),
    without the GIL.

        >>> s = kaven.load_sprays("samples/sprays.txt")
        >>> s.count, s.pps
        (100, 400)
    """
    return _kaven.load_sprays(path)


def correct(image, sprays, *, spp=20, pps=400, slope=64, regulator=True, linearize=False,
            extend=False, seed=None, threads=0, dtype=None, progress=None):
    """Corrects a picture; returns Corrected(kaven, ace, rsr).

    image: H x W, H x W x 2, H x W x 3 or H x W x 4 array of uint8 or uint16
    (grey, grey and alpha, RGB, RGBA), row 0 at the top, any strides and
    either byte order (copied only when a row's pixels are not packed or not
    in the machine's byte order). sprays:
    a kaven.Sprays. The options are the command line's: spp sprays per pixel
    and pps points per spray (1 to 4294967295, both capped to the sprays' own;
    0, or sprays of no points, would see nothing and is refused), slope 1 to 128,
    regulator (-noRegulator when False), linearize, extend, seed (None: the
    clock, in whole seconds, as the command line without -seed), threads (0:
    one per CPU this process may use; the results do not depend on it).

    The results have the image's shape and dtype (grey stays grey, alpha is
    passed through), or are float64 in [0, 1] with dtype=float: the values the
    integer results are quantised from (floor(v * 255) for uint8). They own
    their memory through a capsule; nothing is copied.

    progress, when given, is called as progress(rows_done, rows) after each
    row, on another thread; returning False stops the correction with
    KeyboardInterrupt, and an exception it raises stops it and is raised here.

        >>> image = kaven.read("samples/rocket.bmp")
        >>> out = kaven.correct(image, kaven.load_sprays("samples/sprays.txt"), seed=1)
        >>> out.kaven.shape, out.kaven.dtype
        ((427, 640, 3), dtype('uint8'))
    """
    return Corrected(*_kaven.correct(image, sprays, spp, pps, slope, regulator, linearize, extend,
                                     seed, threads, dtype, progress))


def correct_file(image_path, spray_path, *, spp=20, pps=400, slope=64, regulator=True,
                 linearize=False, extend=False, seed=None, threads=0, outdir=None, format=None,
                 quality=95, methods=None, max_pixels=268402689, progress=None):
    """Does what ``kaven -if image_path -sf spray_path`` does with these options, without
    printing: writes the results under the command line's names, beside the
    image or in outdir (-outdir), as format (-of: "bmp", "png", "jpg" or
    "jpeg", "tif" or "tiff", in any case; None: the image's own) with JPEG
    quality (-quality), and returns their paths as OutputPaths(kaven, ace,
    rsr). methods (-methods) chooses which are written: None for all three,
    or names of KAVEN, ACE and RSR in any case, as a str ("kaven,ace") or a
    sequence (("kaven", "ace")); a method left out gets no file and None for
    its path. A picture of more than max_pixels pixels (-maxpixels, 1 to
    4294967295) is refused before it is read. Each file appears only when
    complete; nothing is written when the correction fails or is interrupted.

        >>> kaven.correct_file("photos/a.bmp", "sprays.txt", seed=1, outdir="corrected")
        OutputPaths(kaven='corrected/a.bmp_sprays.txt_KAVEN__s_64_spp_20_pps_400_reg_ON.bmp', ...)
        >>> kaven.correct_file("photos/a.bmp", "sprays.txt", seed=1, methods="kaven").ace is None
        True
    """
    paths, lines = _correct_file(image_path, spray_path, spp=spp, pps=pps, slope=slope,
                                 regulator=regulator, linearize=linearize, extend=extend,
                                 seed=seed, threads=threads, outdir=outdir, format=format,
                                 quality=quality, methods=methods, max_pixels=max_pixels,
                                 progress=progress)
    _warn(lines)
    return paths


def _correct_file(image_path, spray_path, *, spp=20, pps=400, slope=64, regulator=True,
                  linearize=False, extend=False, seed=None, threads=0, outdir=None, format=None,
                  quality=95, methods=None, max_pixels=268402689, progress=None):
    """correct_file's paths and its warnings' messages, unwarned (for kaven.batch's log)."""
    paths, lines = _kaven.correct_file(image_path, spray_path, spp, pps, slope, regulator,
                                       linearize, extend, seed, threads, outdir, format, quality,
                                       methods, max_pixels, progress)
    return OutputPaths(*paths), lines


def output_names(image_path, spray_path, *, sprays=None, spp=20, pps=400, slope=64,
                 regulator=True, linearize=False, extend=False, seed=None, threads=0, outdir=None,
                 format=None, quality=95, methods=None, max_pixels=268402689):
    """The paths kaven.correct_file(image_path, spray_path, ...) writes with the same
    options, as OutputPaths(kaven, ace, rsr) (None for a method left out), without
    correcting or writing anything. The names are the command line's, built where
    it builds them, with spp and pps capped to the spray file's counts: from
    sprays when given (the kaven.Sprays read from spray_path, so that the file is
    not read again), else from the file. With format None the picture's own
    format is read from its header, which max_pixels limits as in
    correct_file. seed, threads and quality do not change
    names; they are taken, and checked, so that the same options as
    correct_file's can be passed.

        >>> kaven.output_names("photos/a.jpg", "sprays.txt", outdir="corrected", methods="kaven")
        OutputPaths(kaven='corrected/a.jpg_sprays.txt_KAVEN__s_64_spp_20_pps_400_reg_ON.jpg', ...)
    """
    return OutputPaths(*_kaven.output_names(image_path, spray_path, sprays, spp, pps, slope,
                                            regulator, linearize, extend, seed, threads, outdir,
                                            format, quality, methods, max_pixels))


def probe(path, *, max_pixels=268402689):
    """A picture file's header as kaven reads it, without decoding the pixels: a
    PictureInfo(format, width, height, channels, bits, orientation), in a moment
    whatever the picture's size. kaven.FileError with kaven's reason when the file
    is no picture kaven reads or its header is refused, a picture of more than
    max_pixels pixels (1 to 4294967295) too (a picture that passes may still fail
    to read if its pixel data is damaged).

        >>> kaven.probe("samples/rocket.bmp")
        PictureInfo(format='bmp', width=640, height=427, channels=3, bits=8, orientation=0)
    """
    return PictureInfo(*_kaven.probe(path, max_pixels))


def read(path, *, max_pixels=268402689):
    """Reads a picture file of any format kaven reads (BMP, PNG, JPEG, TIFF), recognised by
    its content: H x W (grey), H x W x 2 (grey and alpha), H x W x 3 or
    H x W x 4 (with alpha), uint8 or uint16, row 0 at the top, the pixels as
    the file stores them (its orientation is not applied), with straight
    alpha: a TIFF's associated (premultiplied) alpha is divided out, rounded.
    OSError, with the file name, when it cannot, or when the picture has more
    than max_pixels pixels (1 to 4294967295), refused before it is read. The
    GIL is released while the file is read.

        >>> a = kaven.read("samples/rocket.bmp")
        >>> a.shape, a.dtype
        ((427, 640, 3), dtype('uint8'))
    """
    array, lines = _kaven.read(path, max_pixels)
    _warn(lines)
    return array


def write(path, array, like=None, *, quality=95):
    """Writes array (as kaven.correct takes it) to path, in the format of its extension
    (.bmp, .png, .jpg or .jpeg, .tif or .tiff), whole or not at all. like: a
    picture file whose metadata the new file carries where its format holds
    it: ICC profile, EXIF (camera, dates, exposure, GPS, ...), XMP, IPTC,
    resolution and orientation, without the file's thumbnail; a .bmp, which
    holds no orientation, gets the pixels turned as like's orientation shows
    them; a .tif written like a TIFF of associated alpha stores the array's
    straight colours premultiplied again, and alpha is otherwise stored
    straight. quality: of JPEG files, 1 to 100. OSError, with the file name,
    when the format cannot hold the picture (a .jpg like a file whose ICC
    profile is longer than a JPEG holds). The GIL is released while the
    file is written.

        >>> out = kaven.correct(kaven.read("a.png"), kaven.sprays(), seed=1)
        >>> kaven.write("a_kaven.png", out.kaven, like="a.png")
    """
    _warn(_kaven.write(path, array, like, quality))


# The names the classes above needed are not the package's own.
del NamedTuple, Optional, numpy
