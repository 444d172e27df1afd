# The kaven package's API, for editors and type checkers.
import os
from typing import Callable, Iterable, NamedTuple, Optional, Union

import numpy
import numpy.typing

_Path = Union[str, bytes, os.PathLike]
_Image = numpy.typing.ArrayLike  # H x W, H x W x 2, 3 or 4; uint8 or uint16
_Progress = Callable[[int, int], Optional[bool]]

__version__: str

class Sprays:
    """Sample offsets in units of the picture's diagonal: kaven.sprays(), kaven.load_sprays()
    or Sprays.from_array()."""

    @staticmethod
    def from_array(a: numpy.typing.ArrayLike) -> Sprays:
        """Sprays from an (n, pps, 2) float64 array of x, y offsets."""
    @property
    def count(self) -> int:
        """The number of sprays."""
    @property
    def pps(self) -> int:
        """The points in each spray."""
    @property
    def array(self) -> numpy.ndarray:
        """The offsets as a read-only (n, pps, 2) float64 array."""

class FileError(OSError):
    """A file that cannot be read, written or made sense of; filename names it."""

class KavenWarning(UserWarning):
    """Metadata that read(), write() or correct_file() left out, one item each."""

class Corrected(NamedTuple):
    """The three results of kaven.correct(), each an array like the input."""

    kaven: numpy.ndarray
    ace: numpy.ndarray
    rsr: numpy.ndarray

class OutputPaths(NamedTuple):
    """The files kaven.correct_file() wrote; None for a method left out."""

    kaven: Optional[str]
    ace: Optional[str]
    rsr: Optional[str]

class PictureInfo(NamedTuple):
    """What kaven.probe() reads in a picture file's header."""

    format: str
    width: int
    height: int
    channels: int
    bits: int
    orientation: int

def sprays(n: int = 100, pps: int = 400, radius: float = 1.0, seed: int = 1,
           uniform: bool = False) -> Sprays:
    """The sprays kaven-sprays writes for the same settings, bit for bit."""

def load_sprays(path: _Path) -> Sprays:
    """Sprays from a spray file."""

def correct(image: _Image, sprays: Sprays, *, spp: int = 20, pps: int = 400, slope: int = 64,
            regulator: bool = True, linearize: bool = False, extend: bool = False,
            seed: Optional[int] = None, threads: int = 0,
            dtype: Optional[numpy.typing.DTypeLike] = None,
            progress: Optional[_Progress] = None) -> Corrected:
    """Corrects a picture: the command line's KAVEN, ACE and RSR results, exactly."""

def correct_file(image_path: _Path, spray_path: _Path, *, spp: int = 20, pps: int = 400,
                 slope: int = 64, regulator: bool = True, linearize: bool = False,
                 extend: bool = False, seed: Optional[int] = None, threads: int = 0,
                 outdir: Optional[_Path] = None, format: Optional[str] = None,
                 quality: int = 95, methods: Union[None, str, Iterable[str]] = None,
                 max_pixels: int = 268402689,
                 progress: Optional[_Progress] = None) -> OutputPaths:
    """What kaven -if image_path -sf spray_path does; returns the output paths."""

def output_names(image_path: _Path, spray_path: _Path, *, sprays: Optional[Sprays] = None,
                 spp: int = 20, pps: int = 400, slope: int = 64, regulator: bool = True,
                 linearize: bool = False, extend: bool = False, seed: Optional[int] = None,
                 threads: int = 0, outdir: Optional[_Path] = None, format: Optional[str] = None,
                 quality: int = 95,
                 methods: Union[None, str, Iterable[str]] = None,
                 max_pixels: int = 268402689) -> OutputPaths:
    """The paths correct_file writes with these options, without writing anything."""

def probe(path: _Path, *, max_pixels: int = 268402689) -> PictureInfo:
    """A picture file's header (format, size, channels, depth, orientation), without its
    pixels."""

def read(path: _Path, *, max_pixels: int = 268402689) -> numpy.ndarray:
    """A picture file as an array: H x W, H x W x 2, 3 or 4; uint8 or uint16."""

def write(path: _Path, array: _Image, like: Optional[_Path] = None, *,
          quality: int = 95) -> None:
    """Writes a picture file in the format of path's extension."""
