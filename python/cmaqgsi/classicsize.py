"""The size a classic-format netCDF header declares for its file.

netCDF reads the missing part of a classic file cut short as zeros, without an
error, so the quick look compares the file's size with what its header declares
before it reads anything. Only the header's counts and sizes are walked; names
and attribute values are skipped.
"""

import math
import mmap
import os
from typing import List, Optional, Tuple, Union

# Bytes per value of the classic formats' types, by type code.
CLASSIC_TYPESIZE = {1: 1, 2: 1, 3: 2, 4: 4, 5: 4, 6: 8, 7: 1, 8: 2, 9: 4, 10: 8, 11: 8}


def classicdeclaredsize(data: Union[bytes, mmap.mmap]) -> Optional[int]:
    """The end of data that a classic-format header declares, or None for another format.
    netCDF reads the missing part of a classic file cut short as zeros, without an error."""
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
        end, records = 0, []
        number(4)
        for _ in range(number(count)):
            skip(number(count))
            shape = [lengths[number(count)] for _ in range(number(count))]
            skipattributes()
            typesize = CLASSIC_TYPESIZE.get(number(4), 1)
            vsize, begin = number(count), number(offset)
            if shape and shape[0] == 0:
                records.append((begin, vsize, typesize * math.prod(shape[1:])))
            else:
                end = max(end, begin + typesize * math.prod(shape))
    except (IndexError, KeyError):
        return None  # a header netCDF itself refuses
    if records and numrecs > 0:
        recsize = records[0][2] if len(records) == 1 else sum(vsize for _, vsize, _ in records)
        end = max(end, max(begin + (numrecs - 1) * recsize + slab for begin, _, slab in records))
    return end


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
