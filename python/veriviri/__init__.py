"""Time-of-flight depth cameras and their recordings, with frames as NumPy arrays.

    import veriviri
    with veriviri.open("file:///data/sample.oni") as dev:
        print(dev.product, dev.width, dev.height, len(dev))
        with dev.capture() as stream:
            for frame in stream:
                d = frame.distance()     # H x W float32, metres
                xyz = frame.points()     # H x W x 3 float32, metres

Every array returned owns its memory (or is a read-only view of a frame's own copy of the raw
bytes), so arrays stay valid after the device is closed. Frame products need the device open:
calling them after the close raises ``Error``. Failures raise ``veriviri.Error`` with the
library's code and its name. Calls that wait or decode release the GIL.
"""

from ._errors import Error
from ._device import (
    Device,
    DeviceInfo,
    Frame,
    Stream,
    configure,
    devices,
    open,
    FILTERS,
    PARAMS,
    TRANSPORT_USB,
    TRANSPORT_ETH,
    TRANSPORT_FILE,
)
from . import _veriviri

__version__ = _veriviri.version()

__all__ = [
    "Device",
    "DeviceInfo",
    "Error",
    "Frame",
    "Stream",
    "configure",
    "devices",
    "open",
    "FILTERS",
    "PARAMS",
    "TRANSPORT_USB",
    "TRANSPORT_ETH",
    "TRANSPORT_FILE",
]
