"""The exception raised by every failing veriviri call."""


class Error(Exception):
    """A library call failed.

    ``code`` is the library's result code: a capture error code for capture failures
    (``TOVIX_ERR_CAP_EOF`` -9, ``TOVIX_ERR_CAP_TIMEOUT`` -5, ...) and -1 for calls that report
    failure only (an open that found nothing, a refused parameter). ``name`` is the library's
    name of the code (``"TOVIX_ERR_CAP_TIMEOUT"``; ``"**UNKNOWN**"`` for -1).
    """

    def __init__(self, code: int, name: str, message: str) -> None:
        super().__init__(f"{message} ({name}, {code})")
        self.code = code
        self.name = name
        self.message = message
