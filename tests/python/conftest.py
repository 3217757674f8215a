"""Fixtures of the binding's tests: a generated sample recording and the library's data folder."""

import os
import subprocess

import pytest

import veriviri

SAMPLE_FRAMES = 8


@pytest.fixture(scope="session")
def data_dir(tmp_path_factory):
    """The library's folder of calibration files, set before any device opens."""
    d = tmp_path_factory.mktemp("data")
    veriviri.configure(data_dir=d)
    return d


@pytest.fixture(scope="session")
def sample(tmp_path_factory, data_dir):
    """Path of a recording of the virtual 320 x 240 camera, SAMPLE_FRAMES frames long."""
    path = tmp_path_factory.mktemp("rec") / "sample.oni"
    subprocess.run([os.environ["VERIVIRI_SAMPLEGEN"], str(path), "--frames", str(SAMPLE_FRAMES)],
                   check=True, stdout=subprocess.DEVNULL)
    return path
