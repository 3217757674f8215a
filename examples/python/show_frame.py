#!/usr/bin/env python3
"""Renders the distance and the gray image of a recording's first frame side by side into a
PNG with matplotlib.

    python3 show_frame.py out/sample.oni frame.png
"""

import sys

import matplotlib

matplotlib.use("Agg")  # files only, no display needed
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import veriviri  # noqa: E402


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: show_frame.py RECORDING OUT.png")
    with veriviri.open(sys.argv[1]) as dev:
        with dev.capture() as stream:
            frame = next(stream)
            dist, gray = frame.distance(), frame.gray()
    # Rejected and unusable pixels carry codes above 60 m: leave them blank.
    dist = np.where(dist < 60.0, dist, np.nan)
    fig, (left, right) = plt.subplots(1, 2, figsize=(10, 4))
    shown = left.imshow(dist, cmap="turbo")
    left.set_title(f"distance, frame {frame.index}")
    fig.colorbar(shown, ax=left, label="m")
    right.imshow(gray, cmap="gray", vmax=np.percentile(gray, 99))
    right.set_title("gray")
    for ax in (left, right):
        ax.axis("off")
    fig.tight_layout()
    fig.savefig(sys.argv[2], dpi=100)
    print(f"frame {frame.index} -> {sys.argv[2]}")


if __name__ == "__main__":
    main()
