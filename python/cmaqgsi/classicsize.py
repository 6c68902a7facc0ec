"""The size a netCDF file's header declares for it, and where a classic file holds each variable.

netCDF reads the missing part of a classic file cut short as zeros, without an
error, so the quick look compares the file's size with what its header declares
before it reads anything, and the runner so checks an analysis. Only the
header's counts and sizes are walked; names and attribute values are skipped.
A netCDF-4 (HDF5) file declares its end in its superblock.
"""

import math
import mmap
import os
from dataclasses import dataclass
from typing import Dict, List, Optional, Tuple, Union

# Bytes per value of the classic formats' types, by type code.
CLASSIC_TYPESIZE = {1: 1, 2: 1, 3: 2, 4: 4, 5: 4, 6: 8, 7: 1, 8: 2, 9: 4, 10: 8, 11: 8}


@dataclass(frozen=True)
class ClassicVariable:
    """Where a classic file holds a variable: its first record (or, without a
    record dimension, all of it) lies whole from begin."""

    kind: int  # the netCDF type code
    shape: Tuple[int, ...]  # a record variable's first length is the number of records
    begin: int
    vsize: int  # the header's size of one record (or of all of it)
    record: bool


@dataclass(frozen=True)
class ClassicLayout:
    numrecs: int
    recsize: int  # bytes from one record of a record variable to its next
    variables: Dict[str, ClassicVariable]


def classiclayout(data: Union[bytes, mmap.mmap]) -> Optional[ClassicLayout]:
    """The variables a classic-format header declares, or None for another format
    or a header netCDF itself refuses. Attribute values are skipped."""
    if data[:3] != b"CDF" or data[3:4] not in (b"\x01", b"\x02", b"\x05"):
        return None
    version = data[3]
    count = 8 if version == 5 else 4  # counts, lengths and dimension ids
    offset = 4 if version == 1 else 8  # where each variable's data begins
    at = 4

    def number(size: int) -> int:
        nonlocal at
        at += size
        if at > len(data):
            raise IndexError
        return int.from_bytes(data[at - size : at], "big")

    def skip(nbytes: int) -> None:
        nonlocal at
        at += -(-nbytes // 4) * 4

    def name() -> str:
        n = number(count)
        if at + n > len(data):
            raise IndexError
        text = bytes(data[at : at + n]).decode("utf-8", errors="replace")
        skip(n)
        return text

    def skipattributes() -> None:
        number(4)
        for _ in range(number(count)):
            skip(number(count))
            kind = number(4)
            skip(number(count) * CLASSIC_TYPESIZE.get(kind, 1))

    try:
        numrecs = number(count)
        number(4)
        lengths: List[int] = []
        for _ in range(number(count)):
            skip(number(count))
            lengths.append(number(count))
        skipattributes()
        variables: Dict[str, ClassicVariable] = {}
        number(4)
        for _ in range(number(count)):
            vname = name()
            shape = [lengths[number(count)] for _ in range(number(count))]
            skipattributes()
            kind = number(4)
            vsize, begin = number(count), number(offset)
            record = bool(shape) and shape[0] == 0
            if record:
                shape[0] = numrecs
            variables[vname] = ClassicVariable(kind, tuple(shape), begin, vsize, record)
    except (IndexError, KeyError):
        return None
    records = [v for v in variables.values() if v.record]
    # A file of one record variable packs its records without padding.
    recsize = slabsize(records[0]) if len(records) == 1 else sum(v.vsize for v in records)
    return ClassicLayout(numrecs, recsize, variables)


def slabsize(v: ClassicVariable) -> int:
    """Bytes of one record of a record variable, or of the whole of another."""
    return CLASSIC_TYPESIZE.get(v.kind, 1) * math.prod(v.shape[1:] if v.record else v.shape)


def classicdeclaredsize(data: Union[bytes, mmap.mmap]) -> Optional[int]:
    """The end of data that a classic-format header declares, or None for another format.
    netCDF reads the missing part of a classic file cut short as zeros, without an error."""
    layout = classiclayout(data)
    if layout is None:
        return None
    end = max((v.begin + slabsize(v) for v in layout.variables.values() if not v.record), default=0)
    records = [v for v in layout.variables.values() if v.record]
    if records and layout.numrecs > 0:
        end = max(end, max(v.begin + (layout.numrecs - 1) * layout.recsize + slabsize(v) for v in records))
    return end


HDF5_SIGNATURE = b"\x89HDF\r\n\x1a\n"


def hdf5superblock(data: Union[bytes, mmap.mmap]) -> Optional[int]:
    """Where an HDF5 superblock begins: at 0 or after a user block of 512 bytes times a power of two."""
    base = 0
    while data[base : base + 8] != HDF5_SIGNATURE:
        base = 512 if base == 0 else 2 * base
        if base + 8 > len(data):
            return None
    return base


def hdf5unclosed(data: Union[bytes, mmap.mmap]) -> bool:
    """Whether an HDF5 file of a superblock of version 2 or 3 is marked open for writing: its writer is
    at work or was killed before it closed the file (older superblocks do not say)."""
    base = hdf5superblock(data)
    if base is None or base + 12 > len(data) or data[base + 8] not in (2, 3):
        return False
    return bool(data[base + 11] & 1)


def hdf5declaredsize(data: Union[bytes, mmap.mmap]) -> Optional[int]:
    """The end-of-file address an HDF5 superblock declares (from the file's start), or None when the
    data holds no superblock that says it. The library keeps that address at the file's end as it
    grows it, so a file cut short by a kill or a full disk is shorter than it declares."""
    base = hdf5superblock(data)
    if base is None:
        return None
    version = data[base + 8] if base + 8 < len(data) else -1
    if version in (0, 1):
        size = data[base + 13] if base + 13 < len(data) else 0
        at = base + (24 if version == 0 else 28)
    elif version in (2, 3):
        size = data[base + 9] if base + 9 < len(data) else 0
        at = base + 12
    else:
        return None
    if size not in (2, 4, 8) or at + 3 * size > len(data):
        return None

    def address(k: int) -> int:
        return int.from_bytes(data[at + k * size : at + (k + 1) * size], "little")

    # Base address, then (v0/v1) free-space address or (v2/v3) extension address, then end of file.
    undefined = (1 << (8 * size)) - 1
    start, end = address(0), address(2)
    if end == undefined or start == undefined:
        return None
    return start + end


def declaredsize(data: Union[bytes, mmap.mmap]) -> Optional[int]:
    """The size a classic header or an HDF5 superblock declares, or None for neither."""
    declared = classicdeclaredsize(data)
    return declared if declared is not None else hdf5declaredsize(data)


def shortfall(path: str) -> Optional[Tuple[int, int]]:
    """The size of a classic-format file shorter than its header declares and the declared size;
    None for a whole file or another format. Raises OSError."""
    with open(path, "rb") as f:
        size = os.fstat(f.fileno()).st_size
        if size < 4:
            return None
        with mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as data:
            declared = classicdeclaredsize(data)
    if declared is not None and size < declared:
        return size, declared
    return None
