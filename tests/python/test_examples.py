"""The examples under examples/python run on the sample recording and write valid files."""

import os
import subprocess
import sys

import numpy as np

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "python")


def run(script, cwd, *args):
    # The examples keep the library's default data folder, the current one: the test's own.
    return subprocess.run([sys.executable, os.path.abspath(os.path.join(EXAMPLES, script)),
                           *map(str, args)], check=True, capture_output=True, text=True, cwd=cwd)


def test_save_ply(sample, tmp_path):
    out = tmp_path / "cloud.ply"
    run("save_ply.py", tmp_path, sample, out)
    data = out.read_bytes()
    end = data.index(b"end_header\n") + len(b"end_header\n")
    header = data[:end].decode("ascii").splitlines()
    count = int(next(line for line in header if line.startswith("element vertex")).split()[2])
    xyz = np.frombuffer(data[end:], dtype="<f4").reshape(-1, 3)
    assert len(xyz) == count > 0 and np.all(xyz[:, 2] > 0)


def test_show_frame(sample, tmp_path):
    out = tmp_path / "frame.png"
    run("show_frame.py", tmp_path, sample, out)
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
