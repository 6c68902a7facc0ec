"""Checksums and values of a classic-format netCDF file read from its bytes,
without numpy or the netCDF library: the cycle steps that draw nothing read the
restart's valid time and checksums so. Values are taken big-endian, as the
classic formats store them; a value past the end of a file cut short reads as
zero, as the netCDF library reads it. Each reader returns None where the file
is not classic or the variable is not the plain case it reads (the caller then
reads the file with netCDF4)."""

import array
import itertools
import math
import mmap
import os
import sys
import zlib
from typing import Optional, Sequence

from .classicsize import CLASSIC_TYPESIZE, ClassicLayout, ClassicVariable, classiclayout

# Bytes read at a time: a large grid's field is checksummed in pieces.
CHUNK = 1 << 22
NC_INT, NC_FLOAT = 4, 5


class Classic:
    """A classic-format file opened for reading, with its header's layout."""

    def __init__(self, fd: int, layout: ClassicLayout) -> None:
        self.fd = fd
        self.layout = layout

    def __enter__(self) -> "Classic":
        return self

    def __exit__(self, *exc: object) -> None:
        os.close(self.fd)

    def read(self, at: int, size: int) -> bytes:
        """size bytes from at; what lies past the file's end reads as zeros."""
        data = os.pread(self.fd, size, at)
        while len(data) < size:
            more = os.pread(self.fd, size - len(data), at + len(data))
            if not more:
                return data + bytes(size - len(data))
            data += more
        return data

    def variable(self, name: str, kind: int, ndim: int) -> Optional[ClassicVariable]:
        """The variable of that type and number of dimensions with at least one record, or None."""
        v = self.layout.variables.get(name)
        if v is None or v.kind != kind or len(v.shape) != ndim or ndim == 0 or v.shape[0] < 1:
            return None
        return v

    def firstcrc(self, v: ClassicVariable, counts: Sequence[int], crc: int = 0) -> int:
        """CRC-32 (going on from crc) of v[0, :counts[0], :counts[1], ...] as stored, in file order."""
        size = CLASSIC_TYPESIZE[v.kind]
        inner = v.shape[1:]
        # The trailing dimensions read whole make one run with the last one read in part.
        k = len(inner)
        while k > 0 and counts[k - 1] == inner[k - 1]:
            k -= 1
        if k == 0:
            runs, run = [()], size * math.prod(inner)
        else:
            runs = itertools.product(*(range(n) for n in counts[: k - 1]))
            run = size * counts[k - 1] * math.prod(inner[k:])
        strides = [size * math.prod(inner[i + 1 :]) for i in range(len(inner))]
        for index in runs:
            at = v.begin + sum(i * s for i, s in zip(index, strides))
            for piece in range(0, run, CHUNK):
                crc = zlib.crc32(self.read(at + piece, min(CHUNK, run - piece)), crc)
        return crc


def openclassic(path: str) -> Optional[Classic]:
    """The file opened with its classic header read, or None for another format
    or a file that cannot be opened (netCDF4 then tells why)."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        if os.fstat(fd).st_size < 4:
            layout = None
        else:
            with mmap.mmap(fd, 0, access=mmap.ACCESS_READ) as data:
                layout = classiclayout(data)
    except (OSError, ValueError):
        layout = None
    if layout is None:
        os.close(fd)
        return None
    return Classic(fd, layout)


def statecrc(path: str) -> Optional[int]:
    """CRC-32 of NO2's first record as big-endian floats, then TFLAG's first record as big-endian integers."""
    f = openclassic(path)
    if f is None:
        return None
    with f:
        no2, tflag = f.variable("NO2", NC_FLOAT, 4), f.variable("TFLAG", NC_INT, 3)
        if no2 is None or tflag is None:
            return None
        return f.firstcrc(tflag, tflag.shape[1:], f.firstcrc(no2, no2.shape[1:]))


def regioncrc(path: str, variable: str, nx: int, ny: int, nz: int) -> Optional[int]:
    """CRC-32 of the float variable's lowest nz layers, ny rows and nx columns of its first record;
    None where this reader does not read it (the caller tells a missing region from netCDF4)."""
    f = openclassic(path)
    if f is None:
        return None
    with f:
        v = f.variable(variable, NC_FLOAT, 4)
        if v is None or min(nx, ny, nz) < 0 or v.shape[1] < nz or v.shape[2] < ny or v.shape[3] < nx:
            return None
        return f.firstcrc(v, (nz, ny, nx))


def firstdatetime(path: str) -> Optional[tuple[int, int]]:
    """TFLAG's first date and time (YYYYDDD, HHMMSS) of its first record and first variable."""
    f = openclassic(path)
    if f is None:
        return None
    with f:
        v = f.variable("TFLAG", NC_INT, 3)
        if v is None or v.shape[1] < 1 or v.shape[2] < 2:
            return None
        data = f.read(v.begin, 8)
    return int.from_bytes(data[:4], "big", signed=True), int.from_bytes(data[4:], "big", signed=True)


def firstlayer(path: str, variable: str) -> Optional["array.array[float]"]:
    """The float variable's first record's lowest layer, (row, column) flattened, in native floats."""
    f = openclassic(path)
    if f is None:
        return None
    with f:
        v = f.variable(variable, NC_FLOAT, 4)
        if v is None or min(v.shape[1:]) < 1:
            return None
        layer = array.array("f", f.read(v.begin, 4 * v.shape[2] * v.shape[3]))
    if sys.byteorder == "little":
        layer.byteswap()
    return layer
