#!/usr/bin/env python3
"""Writes the crafted recordings of the fuzz_oni and fuzz_replay seed corpora into OUT_DIR: each
a small, complete ONI file with a quirk the reader or the replay must handle (see the names).
The real recordings beside them come from the sample generator:
    veriviri_samplegen sample_1frame.oni --frames 1 --no-calib"""
import struct
import sys


def s(text):
    b = text.encode() + b"\0"
    return struct.pack("<I", len(b)) + b


class Rec:
    def __init__(self, max_node):
        self.b = bytearray(b"NI10" + bytes([1, 0]) + struct.pack("<HIQI", 1, 0, 2**64 - 1, max_node))

    def rec(self, rtype, node, fields=b"", payload=b"", undo=0):
        at = len(self.b)
        self.b += b"NIR\0" + struct.pack("<IIIIQ", rtype, node, 28 + len(fields), len(payload), undo)
        self.b += fields + payload
        return at

    def node(self, node, name, ntype, frames=0):
        at = self.rec(13, node, s(name) + struct.pack("<I", ntype) + b"NONE" +
                      struct.pack("<IQQQ", frames, 0, 2**64 - 1, 0))
        return at + 28 + len(s(name)) + 28  # offset of the seek table position

    def prop_int(self, node, name, v):
        self.rec(3, node, s(name) + struct.pack("<Iq", 8, v))

    def prop_str(self, node, name, v):
        self.rec(5, node, s(name) + s(v))

    def prop_gen(self, node, name, v):
        self.rec(6, node, s(name) + struct.pack("<I", len(v)) + v)

    def finish(self, node, seek_field, offsets):
        self.rec(7, node)
        table = b"\0" * 20 + b"".join(struct.pack("<QIQ", 0, 0, o) for o in offsets)
        at = self.rec(14, node, payload=table)
        self.b[seek_field:seek_field + 8] = struct.pack("<Q", at)
        self.b[seek_field - 24:seek_field - 20] = struct.pack("<I", len(offsets))


def frame_info(size, w, h, temp):
    return struct.pack("<IHHIIBBHhhII", size, 2, 0, w, h, size // (w * h), 0, 0, temp, temp + 3,
                       1700000000, 0)


def small_calib(r):
    """A calibration file of 600 bytes in two pieces: extracted, then refused by the driver."""
    r.prop_str(1, "QZ_FILENAME_CALIB", "tovix_param_1.bin")
    r.prop_gen(1, "QZ_FILEDATA_CALIB", pattern(400, 9))
    r.prop_gen(1, "QZ_FILEDATA_CALIB", pattern(200, 8))


def recording(frames, w=8, h=4, lens=True, settings=True, extra=None):
    r = Rec(2)
    dev = r.node(1, "Device", 1)
    r.prop_str(1, "QZ_VENDOR", "QZ")
    r.prop_str(1, "QZ_PRODUCT", "QZ-E2-SAMPLE")
    r.prop_int(1, "QZ_DEV_ID", 0x1234560000ABCDEF)
    r.prop_gen(1, "QZ_DEV_VER", bytes(range(8)))
    if lens:
        r.prop_gen(1, "QZ_LENS_PARAM", struct.pack("<9d2i", w / 2, h / 2, 20.0, 20.0, 0.1, 0, 0, 0, 0, w, h))
    if extra:
        extra(r)
    r.finish(1, dev, [])
    rep = r.node(2, "QZ_REPLAY", 2)
    r.prop_int(2, "QZ_FRAME_IMGW", w)
    r.prop_int(2, "QZ_FRAME_IMGH", h)
    r.prop_int(2, "QZ_FRAME_FMT", 2)
    r.prop_int(2, "QZ_FRAME_MOD_FREQ", 12000000)
    r.prop_int(2, "QZ_CONF_INTG1_US", 800)
    r.prop_int(2, "QZ_CONF_INTG2_US", 0)
    r.rec(8, 2, struct.pack("<IQ", 2**32 - 1, 2**64 - 1))
    offsets = []
    for i, data in enumerate(frames):
        if settings:
            if i == 1:
                r.prop_int(2, "QZ_FRAME_MOD_FREQ", 24000000)
            r.prop_gen(2, "QZ_FRAME_INFO", frame_info(len(frames[0]), w, h, 300 + 10 * i))
        offsets.append(r.rec(10, 2, struct.pack("<QI", 1000 * (i + 1), i + 1), data))
    r.finish(2, rep, offsets)
    r.rec(11, 0)
    return bytes(r.b)


def pattern(n, k):
    return bytes((i * 7 + k * 31) & 0xFF for i in range(n))


def main(out_dir):
    small = 8 * 4 * 2 * 4
    files = {
        "crafted_settings_per_frame.oni": recording([pattern(small, k) for k in range(3)]),
        "crafted_growing_frames.oni": recording([pattern(small, 0), pattern(3 * small, 1), pattern(small, 2)]),
        "crafted_no_lens.oni": recording([pattern(small, 0)], lens=False, settings=False),
        "crafted_small_calib.oni": recording([pattern(small, 0), pattern(small, 1)], extra=small_calib),
        "crafted_bad_lens.oni": recording([pattern(small, 0)], lens=False, extra=lambda r: r.prop_gen(1, "QZ_LENS_PARAM", b"\xff" * 80)),
        "crafted_long_strings.oni": recording([pattern(small, 0)], extra=lambda r: (
            r.prop_str(1, "QZ_PRODUCT", "QZ-E2-" + "P" * 200), r.prop_str(1, "QZ_VENDOR", "V" * 255))),
    }
    # A node name of 3000 bytes, longer than any string the reader takes.
    r = Rec(1)
    r.rec(13, 1, s("N" * 3000) + struct.pack("<I", 2) + b"NONE" + struct.pack("<IQQQ", 0, 0, 0, 0))
    files["crafted_node_name_3000.oni"] = bytes(r.b)
    for name, data in files.items():
        with open(f"{out_dir}/{name}", "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
