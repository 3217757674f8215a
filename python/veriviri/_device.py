"""Devices, captures and frames: the typed layer over the extension module."""

from __future__ import annotations

import os
import struct
from dataclasses import dataclass
from typing import Any, Callable, Dict, Iterator, Optional, Tuple, Union

import numpy as np

from . import _veriviri

TRANSPORT_USB = 0
TRANSPORT_ETH = 1
TRANSPORT_FILE = 2
_TRANSPORT_NAMES = {TRANSPORT_USB: "usb", TRANSPORT_ETH: "ethernet", TRANSPORT_FILE: "recording"}
_LENS_SOURCES = {-1: "unknown", 0: "none", 1: "default", 2: "file", 3: "recording"}

# Patience of a read: retrieval deadlines (each over 2 s) without a frame before a read gives up
# with TOVIX_ERR_CAP_TIMEOUT.
_READ_PATIENCE = 3


def _text(raw: bytes) -> str:
    return raw.split(b"\0", 1)[0].decode("latin-1")


def _calib_info(raw: bytes) -> Dict[str, int]:
    raw = raw.ljust(14, b"\0")
    return {"valid": raw[0] != 0, "time": struct.unpack_from("<I", raw, 6)[0],
            "size": struct.unpack_from("<I", raw, 10)[0]}


def _sys_calib(raw: bytes) -> Tuple[float, float, int]:
    raw = raw.ljust(17, b"\0")
    offset, gain = struct.unpack_from("<2f", raw, 4)
    return offset, gain, raw[16]


def _pack_sys_calib(value: Any) -> bytes:
    offset, gain, valid = (tuple(value) + (1,))[:3]
    return b"\0" * 4 + struct.pack("<2f", offset, gain) + b"\0" * 4 + bytes([int(valid)])


def _pack_roi(value: Any) -> bytes:
    r0, r1, c0, c1, binning = (tuple(value) + (1,))[:5]
    return struct.pack("<4HB", r0, r1, c0, c1, binning) + b"\0" * 4


@dataclass(frozen=True)
class _Param:
    id: int
    fmt: Optional[str]  # struct format of the value; None: decode/encode below
    writable: bool
    doc: str
    decode: Optional[Callable[[bytes], Any]] = None
    encode: Optional[Callable[[Any], bytes]] = None


# Device parameters by name (the names of the command-line tool, with "_" for "-").
PARAMS: Dict[str, _Param] = {
    "dev_mode": _Param(0, "<B", True, "device mode: 0 normal, 9 calibration upload"),
    "mod_freq": _Param(1, "<I", True, "modulation frequency, Hz"),
    "vendor": _Param(2, None, False, "vendor", _text),
    "product": _Param(3, None, False, "product", _text),
    "frame": _Param(4, "<5H", False, "frame width, height and three values"),
    "serial": _Param(5, "<3I", False, "three serial words"),
    "version": _Param(6, "<4H", False, "version words"),
    "sensor": _Param(7, "<3H", False, "sensor product, chip and wafer id"),
    "calib_info": _Param(8, None, False, "calibration held by the camera", _calib_info),
    "roi": _Param(9, "<4HB", True, "region of interest (row0, row1, col0, col1, binning)",
                  None, _pack_roi),
    "frame_format": _Param(10, "<I", True, "raw frame format"),
    "fps": _Param(12, "<I", True, "frame rate, frames per second (recordings: 0 = pull)"),
    "intg": _Param(13, "<H", True, "integration time, us"),
    "hdr_intg": _Param(16, "<H", True, "second integration time, us (0 off)"),
    "frame_check": _Param(17, "<H", True, "frame-check value"),
    "sys_calib": _Param(18, None, True, "system calibration (offset, gain, valid)",
                        _sys_calib, _pack_sys_calib),
    "dev_time": _Param(19, "<2I", True, "camera time (seconds, microseconds)"),
    "ir_div": _Param(20, "<H", True, "IR divisor"),
    "dual_mod_freq": _Param(21, "<2I", True, "two modulation frequencies, Hz"),
    "lens": _Param(22, "<4f", False, "lens cx, cy, fx, fy for the frame size"),
}


def _depth_param(level: Any) -> bytes:
    level = int(level)
    if not 0 <= level <= 100:
        raise ValueError("depth filter strength must be 0 ... 100")
    return bytes([240, level])


def _u16(value: Any) -> bytes:
    return struct.pack("<H", int(value))


@dataclass(frozen=True)
class _Filter:
    id: int
    encode: Optional[Callable[[Any], bytes]]  # None: the filter takes no parameter
    required: bool
    doc: str


# Processing filters by name (the command-line tool's names, with "_" for "-").
FILTERS: Dict[str, _Filter] = {
    "undistort": _Filter(0, None, False, "lens undistortion"),
    "pixel_calib": _Filter(1, None, False, "per-pixel calibration"),
    "depth": _Filter(2, _depth_param, True, "depth filters; value = strength 0 ... 100"),
    "min_amp": _Filter(4, _u16, True, "minimum amplitude; value = amplitude"),
    "auto_intg": _Filter(5, _u16, True, "automatic integration time; value = per mille"),
    "frame_check": _Filter(6, _u16, True, "frame check; value written to parameter 17"),
    "temp_monitor": _Filter(7, _u16, False, "temperature log"),
    "hdr": _Filter(8, lambda v: struct.pack("<2H", *v), True,
                   "two exposures; value = (intg1, intg2) in us"),
    "offset": _Filter(9, lambda v: struct.pack("<i", int(v)), True, "distance offset; value = mm"),
    "sport_mode": _Filter(10, lambda v: struct.pack("<B", int(v)), True, "sport mode 0, 1 or 2"),
    "sys_calib": _Filter(11, None, False, "system calibration from parameter 18"),
    "ir": _Filter(12, _u16, True, "IR frames; value = divisor"),
}


def _lookup(table: Dict[str, Any], name: str, what: str) -> Any:
    key = name.replace("-", "_")
    if key not in table:
        raise KeyError(f"unknown {what} {name!r}; known: {', '.join(table)}")
    return table[key]


def configure(log_file: str = "", console_level: int = 5, file_level: int = 2,
              data_dir: Optional[Union[str, os.PathLike]] = None) -> None:
    """(Re)starts the library before any device is opened.

    ``log_file``: log file path ("" for none). ``console_level`` / ``file_level``: the lowest
    level written (0 trace ... 4 error; 5 writes nothing). ``data_dir``: the folder of
    calibration and lens files (a replayed recording extracts its calibration file there); the
    default is the current directory. Without a call the library starts quietly on first use.
    """
    prefix = None
    if data_dir is not None:
        prefix = os.path.join(os.fspath(data_dir), "")
    _veriviri.configure(log_file, console_level, file_level, prefix)


@dataclass(frozen=True)
class DeviceInfo:
    """A camera found by :func:`devices`: pass ``uri`` to :func:`open`."""

    uri: str
    transport: str
    product: str
    vendor: str
    serial: str


def devices() -> list:
    """Lists the cameras on all transports as :class:`DeviceInfo` records."""
    return [DeviceInfo(d["uri"], _TRANSPORT_NAMES.get(d["transport"], "unknown"), d["product"],
                       d["vendor"], d["serial"]) for d in _veriviri.list_devices()]


def open(uri: Union[str, os.PathLike]) -> "Device":  # noqa: A001 - the package's verb
    """Opens the camera or recording ``uri`` names ("usb://BUS:PORT", "eth://ID@IP",
    "file://PATH" or a recording's path). Use the result as a context manager."""
    return Device(uri)


class Frame:
    """One raw frame with its information; products are decoded on request.

    The frame holds its own copy of the raw bytes. Products need the device open; each
    returns a new array (``distance()`` is decoded once and copied out, so changes to one
    result never reach another).
    """

    __slots__ = ("_f", "_info")

    def __init__(self, native: Any) -> None:
        self._f = native
        self._info = native.info

    @property
    def info(self) -> Dict[str, int]:
        """The frame information: index, format, size, width, height, pixel_bytes,
        temp_sensor and temp_illumination (0.1 degC), ts_sec and ts_usec."""
        return dict(self._info)

    @property
    def index(self) -> int:
        """Frame index from the stream."""
        return self._info["index"]

    @property
    def width(self) -> int:
        return self._info["width"]

    @property
    def height(self) -> int:
        return self._info["height"]

    @property
    def timestamp(self) -> float:
        """Capture time in seconds since 1970 UTC."""
        return self._info["ts_sec"] + self._info["ts_usec"] * 1e-6

    @property
    def temperatures(self) -> Tuple[float, float]:
        """Sensor board and illumination board temperatures in degC."""
        return self._info["temp_sensor"] / 10.0, self._info["temp_illumination"] / 10.0

    @property
    def raw(self) -> np.ndarray:
        """The raw bytes as a read-only uint8 array (a view of the frame's own copy)."""
        return self._f.raw

    def distance(self) -> np.ndarray:
        """Distance in metres, H x W float32 (65.3 rejected, 65.5 unusable pixels)."""
        return self._f.distance()

    def distance_mm(self) -> np.ndarray:
        """Distance in millimetres, H x W uint16 (65300 rejected, 65500 unusable pixels)."""
        return self._f.distance_mm()

    def gray(self, dtype: str = "float32") -> np.ndarray:
        """Gray (amplitude) image, H x W, ``dtype`` "float32" or "uint16"."""
        return self._f.gray(dtype)

    def points(self, distance: Optional[np.ndarray] = None) -> np.ndarray:
        """Point cloud in the camera's true pinhole geometry, H x W x 3 float32 (x right,
        y down, z along the optical axis; metres; (0, 0, 0) where there is no distance).
        ``distance``: an H x W image in metres to use instead of the frame's own."""
        return self._f.points(distance)

    def points_pcl(self, distance: Optional[np.ndarray] = None) -> np.ndarray:
        """Point cloud in the library's long-standing geometry (``tovix_frame_get_pcl``),
        H x W x 3 float32."""
        return self._f.points_pcl(distance)

    def colorize(self, range_m: Tuple[float, float] = (0.0, 4.0)) -> np.ndarray:
        """Distance painted with the library's colour map over ``range_m`` (metres),
        H x W x 3 uint8 RGB. The map is shared by the process: concurrent calls with other
        ranges may see either range."""
        return self._f.colorize(float(range_m[0]), float(range_m[1]))

    def __repr__(self) -> str:
        return f"<veriviri.Frame index={self.index} {self.width}x{self.height}>"


class Stream:
    """A running capture: iterate it for frames. Made by :meth:`Device.capture`.

    Iteration ends at the end of a recording (unless the device loops) and when the capture
    is stopped; capture errors raise :class:`veriviri.Error`.
    """

    def __init__(self, device: "Device") -> None:
        self._device = device
        self._open = True

    def read(self) -> Optional[Frame]:
        """The next frame, or None when the capture ended."""
        native = self._device._native.read(_READ_PATIENCE)
        return None if native is None else Frame(native)

    def __iter__(self) -> Iterator[Frame]:
        return self

    def __next__(self) -> Frame:
        frame = self.read()
        if frame is None:
            raise StopIteration
        return frame

    def seek(self, pos: int, whence: int = 0) -> int:
        """Same as :meth:`Device.seek`."""
        return self._device.seek(pos, whence)

    def stop(self) -> None:
        """Stops the capture (the context manager does it on exit)."""
        if self._open:
            self._open = False
            self._device._native.stop()

    def __enter__(self) -> "Stream":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.stop()


class Device:
    """An open camera or recording. Use it as a context manager: it is closed on exit, also
    when the block raises.

    ``params`` reads and writes device parameters by name (see ``veriviri.PARAMS``),
    :meth:`enable_filter` and :meth:`disable_filter` switch processing filters by name (see
    ``veriviri.FILTERS``), :meth:`capture` starts a capture. For recordings ``len(dev)`` is the
    number of frames, :meth:`seek` moves the playback position, ``loop`` plays them over and
    over and ``rate`` sets the frame rate (0: as fast as frames are read).
    """

    def __init__(self, uri: Union[str, os.PathLike]) -> None:
        self._native = _veriviri.Device(os.fspath(uri))
        self._identity = self._native.identity()
        self.loop = False
        self.params = _Params(self)

    # ---- lifecycle ----
    def close(self) -> None:
        """Stops any capture and closes the device; later calls are ignored. Arrays already
        returned stay valid."""
        self._native.close()

    @property
    def closed(self) -> bool:
        return self._native.closed

    def __enter__(self) -> "Device":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return f"<veriviri.Device {self.uri!r} {self.product} {state}>"

    # ---- identity and geometry ----
    @property
    def uri(self) -> str:
        return self._identity["uri"]

    @property
    def transport(self) -> str:
        """"usb", "ethernet" or "recording"."""
        return _TRANSPORT_NAMES.get(self._identity["transport"], "unknown")

    @property
    def product(self) -> str:
        return self._identity["product"]

    @property
    def vendor(self) -> str:
        return self._identity["vendor"]

    @property
    def serial(self) -> str:
        return self._identity["serial"]

    @property
    def version(self) -> Tuple[int, int, int, int]:
        """Hardware, software, boot loader and fourth version word."""
        return self._identity["version"]

    @property
    def dev_id(self) -> int:
        return self._identity["dev_id"]

    @property
    def width(self) -> int:
        return self._identity["width"]

    @property
    def height(self) -> int:
        return self._identity["height"]

    @property
    def shape(self) -> Tuple[int, int]:
        """(height, width) of the images."""
        return self.height, self.width

    @property
    def mod_freq(self) -> int:
        """Modulation frequency in Hz."""
        return self.params["mod_freq"]

    @property
    def lens(self) -> Dict[str, Any]:
        """The lens used for point clouds: cx, cy, fx, fy (pixels, for the frame size),
        width, height and source ("recording", "file", "default" or "none")."""
        cx, cy, fx, fy = self.params["lens"]
        return {"cx": cx, "cy": cy, "fx": fx, "fy": fy, "width": self.width,
                "height": self.height,
                "source": _LENS_SOURCES.get(self._identity["lens_source"], "unknown")}

    @property
    def camera_matrix(self) -> np.ndarray:
        """The 3 x 3 camera matrix [[fx, 0, cx], [0, fy, cy], [0, 0, 1]] (float64)."""
        lens = self.lens
        return np.array([[lens["fx"], 0.0, lens["cx"]], [0.0, lens["fy"], lens["cy"]],
                         [0.0, 0.0, 1.0]])

    # ---- filters ----
    def enable_filter(self, name: str, value: Any = None) -> None:
        """Switches filter ``name`` on (see ``veriviri.FILTERS`` for names and values)."""
        f = _lookup(FILTERS, name, "filter")
        if f.encode is None:
            param = b""
        elif value is None:
            if f.required:
                raise ValueError(f"filter {name!r} needs a value: {f.doc}")
            param = b""
        else:
            param = f.encode(value)
        self._native.filter(f.id, True, param)

    def disable_filter(self, name: str) -> None:
        """Switches filter ``name`` off."""
        self._native.filter(_lookup(FILTERS, name, "filter").id, False, b"")

    # ---- capture and replay ----
    def capture(self, record: Optional[Union[str, os.PathLike]] = None, *,
                loop: Optional[bool] = None, save_dist: bool = False, save_gray: bool = False,
                ring: int = 10) -> Stream:
        """Starts a capture and returns its :class:`Stream` (a context manager that stops it).

        ``record``: a recording file to write the raw stream to (with ``save_dist`` /
        ``save_gray`` also the distance and gray images decoded meanwhile). ``loop``: replay
        from the start again at the end (default: the device's ``loop``). ``ring``: frames
        the device buffers. A new capture of a recording plays from its first frame.
        """
        loop = self.loop if loop is None else loop
        path = "" if record is None else os.fspath(record)
        self._native.start(path, bool(loop), save_dist, save_gray, ring)
        return Stream(self)

    @property
    def capturing(self) -> bool:
        return self._native.capturing

    def seek(self, pos: int, whence: int = 0) -> int:
        """Moves a recording's playback position (``whence`` 0 absolute, 1 relative, 2 from
        the end) and returns the new position. Raises for cameras."""
        return self._native.seek(pos, whence)

    def __len__(self) -> int:
        """Frames of a recording (0 for cameras)."""
        return self._native.frame_count()

    @property
    def rate(self) -> int:
        """Frame rate (parameter fps); for recordings 0 delivers frames as fast as they are
        read."""
        return self.params["fps"]

    @rate.setter
    def rate(self, fps: int) -> None:
        self.params["fps"] = fps


class _Params:
    """Device parameters by name: ``dev.params["fps"]``, ``dev.params["intg"] = 400``.
    Integers 0 ... 255 name any parameter by id as raw bytes."""

    def __init__(self, device: Device) -> None:
        self._device = device

    def _def(self, key: Union[str, int]) -> _Param:
        if isinstance(key, int):
            for p in PARAMS.values():
                if p.id == key:
                    return p
            if not 0 <= key <= 255:
                raise KeyError(f"parameter id {key} is not 0 ... 255")
            return _Param(key, None, True, "raw bytes")
        return _lookup(PARAMS, key, "parameter")

    def __getitem__(self, key: Union[str, int]) -> Any:
        p = self._def(key)
        raw = self._device._native.param_get(p.id)
        if p.decode is not None:
            return p.decode(raw)
        if p.fmt is None:
            return raw
        size = struct.calcsize(p.fmt)
        values = struct.unpack_from(p.fmt, raw.ljust(size, b"\0"))
        return values[0] if len(values) == 1 else values

    def __setitem__(self, key: Union[str, int], value: Any) -> None:
        p = self._def(key)
        if not p.writable:
            raise KeyError(f"parameter {key!r} is read only")
        if p.encode is not None:
            raw = p.encode(value)
        elif p.fmt is None:
            raw = bytes(value)
        elif isinstance(value, (tuple, list)):
            raw = struct.pack(p.fmt, *value)
        else:
            raw = struct.pack(p.fmt, value)
        self._device._native.param_set(p.id, raw)

    def keys(self) -> list:
        return list(PARAMS)

    def __iter__(self) -> Iterator[str]:
        return iter(PARAMS)

    def __contains__(self, key: object) -> bool:
        return isinstance(key, str) and key.replace("-", "_") in PARAMS
