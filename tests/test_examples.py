"""The runnable examples keep working: each runs to its end without touching the network."""

import pathlib
import subprocess
import sys

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"


@pytest.mark.parametrize("script, expected", [
    ("demo.py", "maybe_compact: True"),
    ("agents_demo.py", "compacted: True"),
    ("web_demo_server.py", "High water at 06:42"),
])
def test_example_runs(script, expected, tmp_path):
    out = subprocess.run([sys.executable, str(EXAMPLES / script)], capture_output=True, text=True, timeout=120,
                         cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    assert expected in out.stdout
