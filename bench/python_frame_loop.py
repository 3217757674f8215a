#!/usr/bin/env python3
"""Per-frame cost of the Python binding's frame loop against the same loop in C, in one run.

    PYTHONPATH=build/python python3 bench/python_frame_loop.py \
        --c-loop build/bench/bench_python_frame_loop --samplegen build/tools/samplegen/veriviri_samplegen

Makes a 320 x 240 sample recording, then alternates rounds of the C loop (a program calling
tovix_cap_get_frames, tovix_frame_get_dist_f32 and tovix_frame_get_points per frame) and of the
Python loop (iterating a capture and calling .distance() and .points() per frame), and prints
the median microseconds per frame of each and their ratio (goal: Python at most 1.10 x C).
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

import veriviri


def python_rounds(path, rounds):
    # One open for all rounds, as the C program does; the open is not part of a round.
    out = []
    with veriviri.open(path) as dev:
        for _ in range(rounds):
            frames = 0
            t0 = time.perf_counter()
            with dev.capture() as stream:
                for frame in stream:
                    frame.distance()
                    frame.points()
                    frames += 1
            out.append((frames, time.perf_counter() - t0))
    return out


def c_rounds(program, path, data_dir, rounds):
    text = subprocess.run([program, str(path), data_dir, str(rounds)], check=True,
                          capture_output=True, text=True).stdout
    return [(int(f), float(s)) for f, s in (line.split() for line in text.splitlines())]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--c-loop", required=True, help="the bench_python_frame_loop program")
    ap.add_argument("--samplegen", required=True, help="the veriviri_samplegen program")
    ap.add_argument("--frames", type=int, default=60, help="frames of the recording")
    ap.add_argument("--rounds", type=int, default=5, help="alternations of C and Python")
    ap.add_argument("--per-turn", type=int, default=3, help="rounds of each loop per turn")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        data_dir = os.path.join(tmp, "")
        veriviri.configure(data_dir=data_dir)
        rec = os.path.join(tmp, "bench.oni")
        subprocess.run([args.samplegen, rec, "--frames", str(args.frames)], check=True,
                       stdout=subprocess.DEVNULL)
        c_us, py_us = [], []
        for _ in range(args.rounds):
            for frames, secs in c_rounds(args.c_loop, rec, data_dir, args.per_turn):
                c_us.append(secs / frames * 1e6)
            for frames, secs in python_rounds(rec, args.per_turn):
                py_us.append(secs / frames * 1e6)
    c, py = statistics.median(c_us), statistics.median(py_us)
    print(f"frame loop, 320 x 240, {args.frames} frames, {len(c_us)} rounds each "
          f"(medians, us per frame):")
    print(f"  C       {c:9.1f}   (min {min(c_us):.1f})")
    print(f"  Python  {py:9.1f}   (min {min(py_us):.1f})")
    print(f"  ratio   {py / c:9.3f}   goal <= 1.10: {'met' if py / c <= 1.10 else 'NOT met'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
