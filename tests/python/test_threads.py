"""Two devices captured from two Python threads at once give what one thread gets alone."""

import threading

import numpy as np

import veriviri
from conftest import SAMPLE_FRAMES


def digest(path):
    out = []
    with veriviri.open(path) as dev:
        with dev.capture() as stream:
            for frame in stream:
                out.append((frame.index, frame.distance().tobytes(), frame.points().tobytes()))
    return out


def test_two_devices_from_two_threads(sample):
    alone = digest(sample)
    assert len(alone) == SAMPLE_FRAMES
    results = [None, None]
    errors = []

    def run(slot):
        try:
            for _ in range(3):
                got = digest(sample)
                assert got == alone
            results[slot] = got
        except BaseException as e:  # reported on the main thread
            errors.append(e)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    # The main thread keeps running Python while the others wait and decode without the GIL.
    ticks = 0
    while any(t.is_alive() for t in threads):
        ticks += 1
        np.add(1, 1)
        threads[0].join(0.001)
    for t in threads:
        t.join()
    assert not errors, errors
    assert results[0] == alone and results[1] == alone
    assert ticks > 0


def test_close_from_another_thread_ends_iteration(sample):
    with veriviri.open(sample) as dev:
        dev.rate = 5  # frames every 200 ms, so the reader waits most of the time
        seen = []
        with dev.capture(loop=True) as stream:
            timer = threading.Timer(0.5, dev.close)
            timer.start()
            for frame in stream:
                seen.append(frame.index)
            timer.join()
        assert dev.closed and 0 < len(seen) < 20


def test_one_frame_decoded_by_two_threads(sample):
    """Products of the same frames asked for by two threads at once (each decodes without the
    GIL) equal those of fresh frames taken alone."""
    with veriviri.open(sample) as dev:
        with dev.capture() as stream:
            expected = [(f.distance().tobytes(), f.points().tobytes()) for f in stream]
        with dev.capture() as stream:
            frames = list(stream)
        results = [[], []]

        def run(slot):
            order = frames if slot == 0 else frames[::-1]
            got = [(f.points().tobytes(), f.distance().tobytes()) for f in order]
            results[slot] = got if slot == 0 else got[::-1]

        threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    for got in results:
        assert [(d, p) for p, d in got] == expected


def test_waiting_retrieval_releases_the_gil(sample):
    """A read that waits 500 ms for each frame lets the main thread run meanwhile: the main
    thread's loop (each turn needs the GIL) keeps counting while the reader is inside a read.
    Holding the GIL through a read would leave at most a turn or two at its edges."""
    import time

    with veriviri.open(sample) as dev:
        dev.rate = 2
        done = threading.Event()
        turns = [0]
        during_reads = [0]

        def reader():
            with dev.capture() as stream:
                for _ in range(3):
                    before = turns[0]
                    stream.read()
                    during_reads[0] += turns[0] - before
            done.set()

        t = threading.Thread(target=reader)
        t.start()
        while not done.is_set():
            time.sleep(0.005)
            turns[0] += 1
        t.join()
    assert during_reads[0] >= 10, during_reads[0]
