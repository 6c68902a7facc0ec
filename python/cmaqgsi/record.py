"""What a restart says about the cycles it has taken: the updater's record of
analyses beside it, and its valid time."""

import datetime
import re
import zlib
from types import ModuleType
from typing import Any, Optional

from . import Failure, classicdata, packaged
from . import recordformat

LINE = re.compile(recordformat.PATTERN)


def recordpath(restart: str) -> str:
    return restart + ".analyses"


FORM = "'<cycle> <utc> <nx>x<ny>x<nz> <analysis-crc32> <restart-crc32> <increment>'"


def readlines(path: str, what: str) -> list[str]:
    """The whole lines of a file of the restart's lineage (none when it is not
    there yet); a last line without its newline is an append cut short."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except FileNotFoundError:
        return []
    except OSError as e:
        raise Failure(f"cannot read the restart's {what} {path}: {e.strerror}")
    return text.split("\n")[:-1]


def analyses(restart: str) -> list[dict[str, Any]]:
    """The record's lines, oldest first, each a dict (cycle, utc, nx, ny, nz,
    analysiscrc, restartcrc, increment, path, line); none when the restart has
    no record yet. A last line without its newline is an append cut short."""
    path = recordpath(restart)
    found = []
    for number, line in enumerate(readlines(path, "record"), 1):
        if not line.strip():
            continue
        match = LINE.fullmatch(line)
        if not match:
            raise Failure(f"the restart's record {path}: line {number} is not {FORM}")
        g = match.groups()
        found.append(
            {
                "cycle": g[0],
                "utc": g[1],
                "nx": int(g[2]),
                "ny": int(g[3]),
                "nz": int(g[4]),
                "analysiscrc": g[5],
                "restartcrc": g[6],
                "increment": g[7],
                "path": path,
                "line": number,
            }
        )
    return found


def lastanalysis(restart: str) -> Optional[dict[str, Any]]:
    """The record's newest line, or None when the restart has no record yet."""
    found = analyses(restart)
    return found[-1] if found else None


def netcdf() -> ModuleType:
    packaged()
    try:
        import netCDF4

        return netCDF4
    except ImportError as e:
        raise Failure(f"the restart checks need Debian's python3-netcdf4: {e}")


def regioncrc(path: str, variable: str, nx: int, ny: int, nz: int) -> Optional[str]:
    """CRC-32 of the variable's lowest nz layers, ny rows, nx columns of its first
    record, as big-endian 32-bit floats in file order; None when the file has no
    such region."""
    raw = classicdata.regioncrc(path, variable, nx, ny, nz)
    if raw is not None:
        return f"{raw:08x}"
    netCDF4 = netcdf()
    import numpy

    with netCDF4.Dataset(path, "r") as ds:
        if variable not in ds.variables:
            return None
        v = ds.variables[variable]
        if v.ndim != 4 or v.shape[0] < 1 or v.shape[1] < nz or v.shape[2] < ny or v.shape[3] < nx:
            return None
        v.set_auto_maskandscale(False)
        values = numpy.ascontiguousarray(v[0, :nz, :ny, :nx], dtype=">f4")
    return f"{zlib.crc32(values.tobytes()):08x}"


def holds(restart: str, entry: dict[str, Any]) -> bool:
    """Whether the restart still holds what the record's line says it was left with."""
    try:
        return regioncrc(restart, "NO2", entry["nx"], entry["ny"], entry["nz"]) == entry["restartcrc"]
    except OSError:
        return False


def netcdfdatetime(restart: str) -> tuple[int, int]:
    """TFLAG's first date and time read with netCDF4 (a netCDF-4 restart, or one the raw reader leaves)."""
    netCDF4 = netcdf()
    try:
        with netCDF4.Dataset(restart, "r") as ds:
            if "TFLAG" not in ds.variables or ds.variables["TFLAG"].ndim != 3:
                raise Failure(f"the restart {restart} has no TFLAG (time, variable, date and time)")
            v = ds.variables["TFLAG"]
            v.set_auto_maskandscale(False)
            date, time = (int(x) for x in v[0, 0, :2])
    except OSError as e:
        raise Failure(f"cannot read the valid time of the restart {restart}: {e.strerror or e}")
    return date, time


def validtime(restart: str) -> tuple[datetime.datetime, int, int]:
    """The restart's valid time, from TFLAG of its first record and first variable
    (YYYYDDD, HHMMSS): (datetime, date, time)."""
    raw = classicdata.firstdatetime(restart)
    if raw is not None:
        date, time = raw
    else:
        date, time = netcdfdatetime(restart)
    year, day = divmod(date, 1000)
    hour, rest = divmod(time, 10000)
    minute, second = divmod(rest, 100)
    try:
        stamp = datetime.datetime(year, 1, 1, hour, minute, second) + datetime.timedelta(days=day - 1)
        if stamp.year != year or day < 1:
            raise ValueError
    except (ValueError, OverflowError):
        raise Failure(f"the restart {restart} has no valid time in TFLAG: {date} {time}")
    return stamp, date, time
