#!/usr/bin/env python3
"""Captures ten frames of a recording and saves their point clouds as one binary PLY file,
with NumPy alone.

    python3 save_ply.py out/sample.oni cloud.ply
"""

import sys

import numpy as np

import veriviri


def write_ply(path, xyz):
    """Binary little-endian PLY of an N x 3 float32 array."""
    header = ("ply\nformat binary_little_endian 1.0\n"
              f"element vertex {len(xyz)}\n"
              "property float x\nproperty float y\nproperty float z\nend_header\n")
    with open(path, "wb") as f:
        f.write(header.encode("ascii"))
        f.write(np.ascontiguousarray(xyz, dtype="<f4").tobytes())


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: save_ply.py RECORDING OUT.ply")
    clouds = []
    with veriviri.open(sys.argv[1]) as dev:
        with dev.capture() as stream:
            for frame, _ in zip(stream, range(10)):
                xyz = frame.points().reshape(-1, 3)
                clouds.append(xyz[xyz[:, 2] > 0])  # pixels without a distance are (0, 0, 0)
    cloud = np.concatenate(clouds)
    write_ply(sys.argv[2], cloud)
    print(f"{len(clouds)} frames, {len(cloud)} points -> {sys.argv[2]}")


if __name__ == "__main__":
    main()
