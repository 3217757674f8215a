"""The Python binding on a generated recording: products equal to the C API's bit for bit,
identity and parameters, replay control, context managers, errors and array lifetimes."""

import gc
import os
import subprocess

import numpy as np
import pytest

import veriviri
from conftest import SAMPLE_FRAMES


def bits(a):
    """The array's bytes, so that NaN compares equal to the same NaN."""
    return np.ascontiguousarray(a).view(np.uint8)


def read_all(dev, **capture):
    with dev.capture(**capture) as stream:
        return list(stream)


def test_products_equal_the_c_api(sample, data_dir, tmp_path):
    out = tmp_path / "reference.bin"
    subprocess.run([os.environ["VERIVIRI_PY_REFERENCE"], str(sample), str(data_dir) + "/",
                    str(out), str(SAMPLE_FRAMES)], check=True)
    ref = out.read_bytes()
    n = 320 * 240
    record = np.dtype([("info", np.uint8, 32), ("dist", "<f4", n), ("gray", "<f4", n),
                       ("xyz", "<f4", 3 * n), ("pcl", "<f4", 3 * n)])
    expected = np.frombuffer(ref, dtype=record)
    assert len(expected) == SAMPLE_FRAMES
    with veriviri.open(sample) as dev:
        frames = read_all(dev)
        assert len(frames) == SAMPLE_FRAMES
        for frame, want in zip(frames, expected):
            info = want["info"]
            assert frame.index == int.from_bytes(info[6:8].tobytes(), "little")
            d = frame.distance()
            assert d.shape == (240, 320) and d.dtype == np.float32
            assert np.array_equal(bits(d), bits(want["dist"].reshape(240, 320)))
            assert np.array_equal(bits(frame.gray()), bits(want["gray"].reshape(240, 320)))
            p = frame.points()
            assert p.shape == (240, 320, 3) and p.dtype == np.float32
            assert np.array_equal(bits(p), bits(want["xyz"].reshape(240, 320, 3)))
            assert np.array_equal(bits(frame.points_pcl()), bits(want["pcl"].reshape(240, 320, 3)))
            # The millimetre image is the one the metres come from.
            mm = frame.distance_mm()
            assert mm.dtype == np.uint16
            assert np.array_equal(mm.astype(np.float32) * np.float32(0.001), d)
            # Points from a caller's distance image use that image.
            assert np.array_equal(bits(frame.points(d)), bits(p))
            assert not np.array_equal(frame.points(d * 2), p)


def test_identity_geometry_lens_and_params(sample):
    with veriviri.open(sample) as dev:
        assert dev.transport == "recording"
        assert dev.uri.endswith("sample.oni")
        assert dev.product.count("-") == 2 and dev.vendor and len(dev.serial) == 24
        assert dev.shape == (240, 320)
        assert dev.params["frame"][:2] == (320, 240)
        assert dev.mod_freq > 0 and dev.mod_freq == dev.params[1]
        lens = dev.lens
        assert lens["source"] == "recording"
        k = dev.camera_matrix
        assert k.shape == (3, 3)
        assert (k[0, 0], k[0, 2], k[1, 1], k[1, 2]) == pytest.approx(
            (lens["fx"], lens["cx"], lens["fy"], lens["cy"]))
        assert 0 < lens["cx"] < 320 and 0 < lens["cy"] < 240
        assert dev.params["product"] == dev.product
        assert "fps" in dev.params and "no-such" not in dev.params
        dev.params["intg"] = 321  # accepted; a recording keeps reporting what it recorded
        dev.rate = 25
        assert (dev.rate, dev.params["fps"], dev.params[12]) == (25, 25, 25)
        dev.rate = 0
        with pytest.raises(KeyError, match="read only"):
            dev.params["lens"] = (1, 2, 3, 4)
        with pytest.raises(KeyError, match="unknown parameter"):
            dev.params["no-such"]


def test_filters_by_name(sample):
    with veriviri.open(sample) as dev:
        dev.enable_filter("depth", 50)
        dev.disable_filter("depth")
        dev.enable_filter("offset", -20)
        offset = read_all(dev)[0].distance_mm()
        dev.disable_filter("offset")
        plain = read_all(dev)[0].distance_mm()
        valid = (plain > 100) & (plain < 60000)
        assert np.all(offset[valid].astype(int) - plain[valid].astype(int) == -20)
        with pytest.raises(KeyError):
            dev.enable_filter("no-such")
        with pytest.raises(ValueError):
            dev.enable_filter("hdr")
        with pytest.raises(ValueError):
            dev.enable_filter("depth", 101)


def test_replay_is_repeatable_and_controllable(sample):
    with veriviri.open(sample) as dev:
        assert len(dev) == SAMPLE_FRAMES
        first = [(f.index, f.raw.tobytes(), f.distance()) for f in read_all(dev)]
        second = [(f.index, f.raw.tobytes(), f.distance()) for f in read_all(dev)]
        assert [f[0] for f in first] == [f[0] for f in second]
        assert len({f[0] for f in first}) == SAMPLE_FRAMES
        for a, b in zip(first, second):
            assert a[1] == b[1] and np.array_equal(bits(a[2]), bits(b[2]))
        # Seeking within a capture; the next capture starts from the beginning again.
        with dev.capture() as stream:
            assert stream.seek(5) == 5
            assert next(stream).raw.tobytes() == first[5][1]
            assert dev.seek(-2, 2) == SAMPLE_FRAMES - 2
            assert [f.raw.tobytes() for f in stream] == [f[1] for f in first[-2:]]
        # Looping plays the recording again after its end.
        with dev.capture(loop=True) as stream:
            looped = [next(stream).raw.tobytes() for _ in range(SAMPLE_FRAMES + 3)]
        assert looped[SAMPLE_FRAMES:] == [f[1] for f in first[:3]]
        assert not dev.capturing


def test_recording_a_capture(sample, tmp_path):
    copy = tmp_path / "copy.oni"
    with veriviri.open(sample) as dev:
        original = [f.distance() for f in read_all(dev, record=copy)]
    with veriviri.open(copy) as dev:
        assert len(dev) == SAMPLE_FRAMES
        again = [f.distance() for f in read_all(dev)]
    assert all(np.array_equal(bits(a), bits(b)) for a, b in zip(original, again))


def test_context_managers_close_on_exceptions(sample):
    with pytest.raises(RuntimeError, match="inside"):
        with veriviri.open(sample) as dev:
            with dev.capture() as stream:
                next(stream)
                raise RuntimeError("inside")
    assert dev.closed
    with veriviri.open(sample) as dev:
        with pytest.raises(RuntimeError):
            with dev.capture() as stream:
                next(stream)
                assert dev.capturing
                raise RuntimeError("inside")
        assert not dev.capturing and not dev.closed
        # The device captures again after the failed block.
        assert len(read_all(dev)) == SAMPLE_FRAMES


@pytest.mark.parametrize("call", [
    lambda dev, frame: frame.distance(),
    lambda dev, frame: frame.points(),
    lambda dev, frame: dev.params["fps"],
    lambda dev, frame: dev.seek(0),
    lambda dev, frame: dev.capture(),
])
def test_calls_after_close_raise(sample, call):
    dev = veriviri.open(sample)
    with dev.capture() as stream:
        frame = next(stream)
    dev.close()
    dev.close()
    with pytest.raises(veriviri.Error) as err:
        call(dev, frame)
    assert err.value.code == -1 and "closed" in str(err.value)


def test_errors_carry_code_and_name(sample, tmp_path):
    with pytest.raises(veriviri.Error) as err:
        veriviri.open(tmp_path / "missing.oni")
    assert (err.value.code, err.value.name) == (-1, "**UNKNOWN**")
    assert "missing.oni" in err.value.message
    with veriviri.open(sample) as dev:
        assert dev.seek(SAMPLE_FRAMES + 5) == SAMPLE_FRAMES  # clamped to the end
    # A recording cut in the middle of a frame ends its capture with the library's error.
    cut = tmp_path / "cut.oni"
    data = sample.read_bytes()
    cut.write_bytes(data[: len(data) * 2 // 3])
    with veriviri.open(cut) as dev:
        with pytest.raises(veriviri.Error) as err:
            read_all(dev)
    assert (err.value.code, err.value.name) == (-8, "TOVIX_ERR_CAP_ERROR")


def test_arrays_survive_the_close(sample):
    with veriviri.open(sample) as dev:
        with dev.capture() as stream:
            frame = next(stream)
            raw, dist, xyz = frame.raw, frame.distance(), frame.points()
            color, gray = frame.colorize((0.5, 3.5)), frame.gray("uint16")
            kept = [a.copy() for a in (raw, dist, xyz, color, gray)]
    del frame, stream, dev
    gc.collect()
    for a, b in zip((raw, dist, xyz, color, gray), kept):
        assert np.array_equal(bits(a), bits(b))
    assert not raw.flags.writeable and dist.flags.writeable
    assert color.shape == (240, 320, 3) and color.dtype == np.uint8
    assert len(np.unique(color.reshape(-1, 3), axis=0)) > 10


def test_products_are_independent(sample):
    with veriviri.open(sample) as dev:
        with dev.capture() as stream:
            frame = next(stream)
            d = frame.distance()
            d[:] = 1.0
            assert not np.array_equal(frame.distance(), d)
            assert not np.all(frame.points()[..., 2] == frame.points(d)[..., 2])


def test_devices_lists_records():
    found = veriviri.devices()
    assert isinstance(found, list)
    assert all(isinstance(d, veriviri.DeviceInfo) and d.uri for d in found)
