"""A fitted KAV model as bytes, through the binary model file codec.

`KAV.save` and `KAV.load` only speak file paths. To turn a model into bytes without
touching the disk we hand them an anonymous in-memory file (memfd) under its
/proc/self/fd path; where that is unavailable, a private temporary directory that is
removed before returning. Either way nothing is left behind.
"""
from __future__ import annotations

import os
import tempfile
from collections.abc import Callable, Iterator
from contextlib import contextmanager

from kav._kavcore import KAV

_FILE_NAME = "model.kav"


def model_to_bytes(model: KAV) -> bytes:
    """The bytes `model.save` writes, bit for bit."""
    with _scratch_file() as (path, read, _):
        model.save(path)
        return read()


def model_from_bytes(data: bytes) -> KAV:
    """The model that `KAV.load` reads back from `data`."""
    with _scratch_file() as (path, _, write):
        write(data)
        return KAV.load(path)


_Reader = Callable[[], bytes]
_Writer = Callable[[bytes], None]


@contextmanager
def _scratch_file() -> Iterator[tuple[str, _Reader, _Writer]]:
    fd = _memfd()
    if fd is None:
        with tempfile.TemporaryDirectory(prefix="kav-") as folder:
            path = os.path.join(folder, _FILE_NAME)
            yield path, lambda: _read_path(path), lambda data: _write_path(path, data)
        return
    try:
        yield f"/proc/self/fd/{fd}", lambda: _read_fd(fd), lambda data: _write_fd(fd, data)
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


def _read_fd(fd: int) -> bytes:
    size = os.fstat(fd).st_size
    chunks = []
    offset = 0
    while offset < size:
        chunk = os.pread(fd, size - offset, offset)
        if not chunk:
            break
        chunks.append(chunk)
        offset += len(chunk)
    return b"".join(chunks)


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
