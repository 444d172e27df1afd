"""The pictures kaven-view may read and the folder it may write, and the copies it shows.

Every name a request carries is checked here before anything is opened: it must be
one of the pictures found at start, relative, free of "..", and its real path (every
symbolic link followed) must lie inside the picture or folder given on the command
line. Writing goes only to folders whose real path lies inside the output folder.
"""

import io
import os

import numpy
from PIL import Image

import kaven
from kaven.batch import PICTURE_EXTENSIONS


def is_picture(path):
    """Whether a file found in the folder is shown: every file kaven reads, and one whose
    name says picture but that kaven cannot read, so that its reason is seen, as
    kaven-batch counts it."""
    try:
        kaven.probe(path)
        return True
    except (OSError, ValueError):
        return path.lower().endswith(PICTURE_EXTENSIONS)


class Refused(Exception):
    """A name from a request that does not lead to a picture the viewer may read, or to
    a folder it may write. The message says why, without revealing the file system."""


def is_inside(path, root):
    """Whether the real path path lies in (or is) the real folder root."""
    return path == root or path.startswith(root.rstrip(os.sep) + os.sep)


def _relative_parts(name):
    """The components of a relative name from a request, refused when it could lead out."""
    if not isinstance(name, str) or not name:
        raise Refused("no picture named")
    if "\0" in name or "\\" in name:
        raise Refused(f"{name!r} is not a picture name")
    if os.path.isabs(name):
        raise Refused(f"{name}: absolute paths are refused")
    parts = name.split("/")
    if any(part in ("", ".", "..") for part in parts):
        raise Refused(f"{name}: only plain names inside the folder are accepted")
    return parts


class Source:
    """The picture or folder given at start: the pictures in it, by their names relative
    to it, and the real paths they may be read from.

    A folder is searched recursively; a file is listed when its first bytes are those
    of a format kaven reads (as kaven-batch takes them), and a symbolic link that leads
    out of the folder is listed with that reason, so that the page can say why it is
    not shown. The output folder, when it lies inside, is not searched."""

    def __init__(self, given, output=None):
        self.given = given
        real = os.path.realpath(given)
        if os.path.isdir(real):
            self.kind = "folder"
            self.root = real
            self.names, self.outside, self.ignored = self._search(real, output)
        elif os.path.isfile(real):
            # Named as given: the outputs are named after the name, as kaven names them.
            self.kind = "picture"
            self.root = os.path.dirname(os.path.abspath(given))
            self.names = [os.path.basename(os.path.abspath(given))]
            self.outside = []
            self.ignored = 0
            self._picture = real
        elif os.path.exists(real):
            raise FileNotFoundError(f"{given}: neither a picture file nor a folder")
        else:
            raise FileNotFoundError(f"{given}: no such file or folder")
        self._listed = set(self.names)

    def _search(self, root, output):
        exclude = os.path.realpath(output) if output else None
        names, outside, ignored = [], [], 0
        for top, folders, files in os.walk(root):
            folders[:] = sorted(f for f in folders
                                if os.path.realpath(os.path.join(top, f)) != exclude
                                and is_inside(os.path.realpath(os.path.join(top, f)), root))
            for file in sorted(files):
                path = os.path.join(top, file)
                name = os.path.relpath(path, root).replace(os.sep, "/")
                if not is_inside(os.path.realpath(path), root):
                    outside.append(name)
                    continue
                if is_picture(path):
                    names.append(name)
                else:
                    ignored += 1
        return names, outside, ignored

    def path_of(self, name):
        """The absolute path of the picture called name, after every check (Refused
        otherwise). Links inside the folder are kept in it, since kaven names its outputs
        after the name it is given; where they lead has been checked."""
        parts = _relative_parts(name)
        if name not in self._listed:
            if name in self.outside:
                raise Refused(f"{name}: leads outside the folder")
            raise Refused(f"{name}: not one of the pictures shown")
        path = os.path.join(self.root, *parts)
        real = os.path.realpath(path)
        if self.kind == "picture":
            if real != self._picture:
                raise Refused(f"{name}: no longer the picture given")
        elif not is_inside(real, self.root):
            raise Refused(f"{name}: leads outside the folder")
        return path

    def folder_of(self, name):
        """The folder of a picture relative to the source: "" for one at its top."""
        return os.path.dirname(name) if self.kind == "folder" else ""

    def read(self, name):
        """The picture's pixels (as kaven.read gives them). kaven.FileError when kaven
        cannot read it, with the name as the page knows it in place of the real path."""
        path = self.path_of(name)
        try:
            return kaven.read(path)
        except kaven.FileError as error:
            raise kaven.FileError(str(error).replace(path, name)) from None


def output_folder(root, relative):
    """The real path of the folder relative (a picture's folder inside the source, "" for
    the top) under the output folder root, made where missing. Every part that exists
    must stay inside root once its links are followed: Refused when one leads out, and
    then nothing is made outside."""
    root = os.path.realpath(root)
    os.makedirs(root, exist_ok=True)
    here = root
    for part in (relative.split("/") if relative else []):
        if part in ("", ".", ".."):
            raise Refused(f"{relative}: not a folder inside the output folder")
        here = os.path.join(here, part)
        if os.path.lexists(here):
            here = os.path.realpath(here)
            if not is_inside(here, root):
                raise Refused(f"{relative}: leads outside the output folder")
            if not os.path.isdir(here):
                raise Refused(f"{relative}: not a folder in the output folder")
        else:
            os.mkdir(here)
    return here


def check_no_link_out(folder, prefix, root):
    """Refuses when a file of folder whose name starts with prefix (an output's name
    begins with the picture's and the spray file's names) is a symbolic link leading out
    of root: kaven writes through such a link, onto its target."""
    root = os.path.realpath(root)
    for entry in os.scandir(folder):
        if entry.name.startswith(prefix) and entry.is_symlink():
            if not is_inside(os.path.realpath(entry.path), root):
                raise Refused(f"{entry.name}: a link out of the output folder is in the way")


# ---- copies at the page's size ----------------------------------------------


def scaled_size(height, width, longest):
    """The size of a copy whose long side is longest (the picture's own when smaller), the
    other side rounded to the nearest pixel and at least 1."""
    if max(height, width) <= longest:
        return height, width
    if width >= height:
        return max(1, (height * longest + width // 2) // width), longest
    return longest, max(1, (width * longest + height // 2) // height)


# Each output cell's sum weighs every input sample by how much of the cell it covers, in
# units where an input sample is size long and an output cell n (the input's count) long:
# the weights are whole numbers, each cell's add up to n, and the sums are exact. Cell a
# begins inside sample first[a], at part[a] of its size units; the sum is size times
# its whole samples, less the part of the first one that lies before the cell, plus the
# part of the next one that lies inside it.
def _cells(n, size):
    return numpy.divmod(numpy.arange(size + 1, dtype=numpy.int64) * n, size)


def _row_sums(image, size):
    """Cell sums down the rows, one output row at a time, so that no wide copy of a large
    picture is ever held."""
    first, part = _cells(image.shape[0], size)
    out = numpy.empty((size,) + image.shape[1:], numpy.int64)
    for a in range(size):
        begin, end = first[a], first[a + 1]
        row = image[begin:end].sum(axis=0, dtype=numpy.int64) * size
        row -= part[a] * image[begin].astype(numpy.int64)
        if part[a + 1]:
            row += part[a + 1] * image[end].astype(numpy.int64)
        out[a] = row
    return out


def _column_sums(values, size):
    """Cell sums across the columns of int64 values (already reduced to the output's rows)."""
    n = values.shape[1]
    first, part = _cells(n, size)
    whole = numpy.add.reduceat(values, first[:-1], axis=1)
    shape = (1, size) + (1,) * (values.ndim - 2)
    before = values[:, first[:-1]] * part[:-1].reshape(shape)
    after = values[:, numpy.minimum(first[1:], n - 1)] * part[1:].reshape(shape)
    return size * whole - before + after


def area_average(image, height, width):
    """image (H x W or H x W x C, uint8 or uint16) reduced to height x width by an exact area
    average: each output pixel is the mean of the input area it covers, input pixels cut
    by its edges counted in proportion, every channel (alpha too) on its own. Computed in
    integers and rounded half up, so the same picture always gives the same copy."""
    rows, columns = image.shape[:2]
    if (rows, columns) == (height, width):
        return image.copy()
    if not (0 < height <= rows and 0 < width <= columns):
        raise ValueError("area_average only reduces")
    # A sum is at most about rows x columns x 65535: below 2**45 for the largest picture
    # kaven reads, far from int64's limit.
    sums = _column_sums(_row_sums(image, height), width)
    total = rows * columns
    return ((sums + total // 2) // total).astype(image.dtype)


def preview_copy(image, longest):
    """The copy kaven-view corrects for a preview of image at the long side longest: the
    picture itself when it is no larger, an exact area average otherwise."""
    height, width = scaled_size(image.shape[0], image.shape[1], longest)
    if (height, width) == image.shape[:2]:
        return image
    return area_average(image, height, width)


# ---- what the page shows ------------------------------------------------------


def display_rgb(image):
    """The 8-bit RGB pixels the page shows of a picture or a result: grey is shown as grey,
    alpha is left out, and 16-bit samples are rounded to the nearest of 8 bits."""
    if image.dtype == numpy.uint16:
        image = ((image.astype(numpy.uint32) * 255 + 32767) // 65535).astype(numpy.uint8)
    if image.ndim == 2:
        return numpy.repeat(image[:, :, None], 3, axis=2)
    return numpy.ascontiguousarray(image[:, :, :3])


def png_bytes(rgb):
    """A lossless PNG of 8-bit RGB pixels, without gamma or colour-profile chunks: the
    browser draws it onto a canvas as it is, sample for sample."""
    stream = io.BytesIO()
    Image.fromarray(rgb, "RGB").save(stream, "PNG", compress_level=1)
    return stream.getvalue()
