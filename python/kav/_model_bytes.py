"""A fitted KAV model as bytes, through the binary model file codec.

`KAV.save` and `KAV.load` only speak file paths. `KAV.save` writes a new file beside its
target and renames it over the target, so it needs a directory: a model becomes bytes through
a private temporary directory that is removed before returning. Bytes become a model without
touching the disk where an anonymous in-memory file (memfd) can be handed to `KAV.load` under
its /proc/self/fd path, and through a private temporary directory elsewhere. Either way
nothing is left behind.
"""
from __future__ import annotations

import os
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
