"""The package as it is imported: cmake --install puts one that the interpreter imports from
the prefix, and that gives the build tree's results; its namespace holds only its own names."""

import os
import subprocess
import sys

import pytest

import kaven
from support import SAMPLES

SCRIPT = """
import sys
import numpy as np
import kaven
image = np.ascontiguousarray(kaven.read(sys.argv[1])[:30, :40])
out = kaven.correct(image, kaven.load_sprays(sys.argv[2]), seed=1)
print(kaven.__file__)
print(kaven.__version__, out.kaven.tobytes().hex())
"""


@pytest.mark.skipif("KAVEN_BUILD_DIR" not in os.environ, reason="ctest names the build folder")
def test_the_installed_package_is_imported_from_the_prefix_and_works(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run([os.environ["KAVEN_CMAKE"], "--install", os.environ["KAVEN_BUILD_DIR"],
                    "--prefix", prefix], check=True, capture_output=True)
    site = prefix / os.environ["KAVEN_PYTHON_INSTALL_DIR"]
    assert sorted(p.name.split(".")[0] for p in (site / "kaven").iterdir()) == \
        ["__init__", "__init__", "_kaven", "batch", "py", "view"]
    env = dict(os.environ, PYTHONPATH=str(site))
    done = subprocess.run([sys.executable, "-c", SCRIPT, SAMPLES / "rocket.bmp",
                           SAMPLES / "sprays.txt"], cwd=tmp_path, env=env, capture_output=True,
                          text=True)
    assert done.returncode == 0, done.stderr
    where, result = done.stdout.splitlines()
    assert where == str(site / "kaven" / "__init__.py")
    image = kaven.read(SAMPLES / "rocket.bmp")[:30, :40]
    here = kaven.correct(image, kaven.load_sprays(SAMPLES / "sprays.txt"), seed=1).kaven
    assert result == f"{kaven.__version__} {here.tobytes().hex()}"


def test_the_namespace_holds_only_the_packages_own_names():
    """What the package imports to define itself (numpy, typing's NamedTuple) is not part of
    it; its submodules are."""
    public = {name for name in dir(kaven) if not name.startswith("_")}
    submodules = {name for name in public if type(getattr(kaven, name)).__name__ == "module"}
    assert submodules <= {"batch", "view"}
    assert public - submodules == set(kaven.__all__) - {"__version__"}
    assert not hasattr(kaven, "numpy") and not hasattr(kaven, "NamedTuple")
