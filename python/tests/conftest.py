"""Fixtures of the Python tests: sprays and a small bitmap beside them."""

import pytest

import kaven
from support import rocket_crop, run_kaven_sprays


@pytest.fixture(scope="session")
def spray_file(tmp_path_factory):
    """A spray file written by kaven-sprays: 30 sprays of 60 points."""
    folder = tmp_path_factory.mktemp("sprays")
    run_kaven_sprays("-n", 30, "-pps", 60, "-seed", 5, "-o", "sprays.txt", cwd=folder)
    return folder / "sprays.txt"


@pytest.fixture(scope="session")
def small_sprays(spray_file):
    return kaven.load_sprays(spray_file)


@pytest.fixture
def bmp_picture(tmp_path, spray_file):
    """A folder holding in.bmp (the rocket crop) and the spray file; returns in.bmp's path."""
    path = tmp_path / "in.bmp"
    kaven.write(path, rocket_crop())
    (tmp_path / spray_file.name).write_bytes(spray_file.read_bytes())
    return path


