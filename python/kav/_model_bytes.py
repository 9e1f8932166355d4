"""A fitted KAV model as bytes, through the binary model file codec.

`KAV.save` and `KAV.load` only speak file paths. `KAV.save` writes a new file beside its
target and renames it over the target, so it needs a directory: a model becomes bytes through
a private temporary directory that is removed before returning. Bytes become a model without
touching the disk where an anonymous in-memory file (memfd) can be handed to `KAV.load` under
its /proc/self/fd path, and through a private temporary directory elsewhere. Either way
nothing is left behind.
"""
from __future__ import annotations

import math
import os
import struct
import tempfile
from collections.abc import Iterator
from contextlib import contextmanager

from kav._kavcore import KAV

_FILE_NAME = "model.kav"


def model_to_bytes(model: KAV) -> bytes:
    """The bytes `model.save` writes, bit for bit."""
    with tempfile.TemporaryDirectory(prefix="kav-") as folder:
        path = os.path.join(folder, _FILE_NAME)
        model.save(path)
        return _read_path(path)


def model_from_bytes(data: bytes) -> KAV:
    """The model that `KAV.load` reads back from `data`."""
    with _file_holding(data) as path:
        return KAV.load(path)


@contextmanager
def _file_holding(data: bytes) -> Iterator[str]:
    fd = _memfd()
    if fd is None:
        with tempfile.TemporaryDirectory(prefix="kav-") as folder:
            path = os.path.join(folder, _FILE_NAME)
            _write_path(path, data)
            yield path
        return
    try:
        _write_fd(fd, data)
        yield f"/proc/self/fd/{fd}"
    finally:
        os.close(fd)


def _memfd() -> int | None:
    create = getattr(os, "memfd_create", None)
    if create is None or not os.path.isdir("/proc/self/fd"):
        return None
    try:
        fd: int = create("kav-model", getattr(os, "MFD_CLOEXEC", 0))
    except OSError:
        return None
    return fd


def _write_fd(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def _read_path(path: str) -> bytes:
    with open(path, "rb") as file:
        return file.read()


def _write_path(path: str, data: bytes) -> None:
    with open(path, "wb") as file:
        file.write(data)


def scale_stage_weights(data: bytes, exponent: int) -> bytes:
    """The model file `data` with every stage's weights multiplied by 2**exponent.

    Both weights of a stage multiply its whole prediction, so the model then predicts
    exactly 2**exponent times what it did: scaling by a power of two is exact in floating
    point. An absent positive weight (read as 1.0) becomes present, an absent negative
    weight (read as 0.0) stays absent. The grids, energies and everything else are copied
    unchanged. A weight that would overflow is a ValueError.
    """
    reader = _ModelFileWalker(data)
    out = bytearray()
    n_stages = reader.count()
    out += data[:reader.pos]
    for stage in range(n_stages):
        start = reader.pos
        for _ in range(reader.count()):  # the stage's trees
            reader.skip_grid_tensor()
        reader.skip_grid_tensor()  # the stage's aggregate
        if reader.byte():  # candidate indices
            reader.skip(8 * reader.count())
        reader.skip(4)  # aggregation method
        out += data[start:reader.pos]
        plus = reader.optional_float()
        out += _scaled_weight(1.0 if plus is None else plus, exponent, stage)
        minus = reader.optional_float()
        out += b"\x00" if minus is None else _scaled_weight(minus, exponent, stage)
        start = reader.pos
        if reader.byte():  # energy
            reader.skip(8)
        out += data[start:reader.pos]
    out += data[reader.pos:]
    return bytes(out)


_COUNT = struct.Struct("<Q")
_FLOAT = struct.Struct("<d")


def _scaled_weight(weight: float, exponent: int, stage: int) -> bytes:
    """The optional float64 field of weight * 2**exponent, present."""
    try:
        return b"\x01" + _FLOAT.pack(math.ldexp(weight, exponent))
    except OverflowError:
        raise ValueError(f"stage {stage}: its weight {weight!r} times 2**{exponent} is beyond "
                         "the floating-point range") from None


class _ModelFileWalker:
    """Walks the fields of a model file (the layout `KAV.save` writes)."""

    def __init__(self, data: bytes) -> None:
        self.data = data
        self.pos = 0

    def skip(self, size: int) -> None:
        if size > len(self.data) - self.pos:
            raise ValueError("the model file ends inside a field")
        self.pos += size

    def count(self) -> int:
        start = self.pos
        self.skip(8)
        value: int = _COUNT.unpack_from(self.data, start)[0]
        return value

    def byte(self) -> int:
        self.skip(1)
        return self.data[self.pos - 1]

    def optional_float(self) -> float | None:
        if not self.byte():
            return None
        start = self.pos
        self.skip(8)
        value: float = _FLOAT.unpack_from(self.data, start)[0]
        return value

    def skip_float_lists(self) -> None:
        for _ in range(self.count()):
            self.skip(8 * self.count())

    def skip_grid_tensor(self) -> None:
        self.skip_float_lists()  # splits
        self.skip_float_lists()  # interval counts (8-byte integers)
        for _ in range(self.count()):  # intervals, per feature
            for _ in range(self.count()):  # per interval: its optional bounds
                for _ in range(self.count()):
                    if self.byte():
                        self.skip(8)
        self.skip(8)  # scaling
        self.skip_float_lists()  # backbone values
        self.skip_float_lists()  # tilt values
        self.skip(16)  # lambda plus, lambda minus
