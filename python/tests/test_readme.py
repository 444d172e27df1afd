"""The README's Python example runs as a user would copy it, and does what it says."""

import os
import re
import subprocess
import sys

import kaven
from support import REPO, SAMPLES, cli_outputs, rocket_crop


def readme_example():
    text = (REPO / "README.md").read_text()
    section = text.split("\n## From Python\n", 1)[1].split("\n## ", 1)[0]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def test_the_readme_example_writes_the_command_line_files(tmp_path):
    # A crop of the rocket keeps it quick; the sprays are the bundled ones.
    (tmp_path / "samples").mkdir()
    kaven.write(tmp_path / "samples" / "rocket.bmp", rocket_crop(40, 60))
    (tmp_path / "samples" / "sprays.txt").write_bytes((SAMPLES / "sprays.txt").read_bytes())
    done = subprocess.run([sys.executable, "-c", readme_example()], cwd=tmp_path,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout == ""
    expected = cli_outputs(tmp_path / "samples", "rocket.bmp", "sprays.txt", ["-seed", 1])
    assert (tmp_path / "rocket_kaven.bmp").read_bytes() == expected[0].read_bytes()
    assert sorted(os.listdir(tmp_path / "corrected")) == sorted(f.name for f in expected)
    for file in expected:
        assert (tmp_path / "corrected" / file.name).read_bytes() == file.read_bytes()
