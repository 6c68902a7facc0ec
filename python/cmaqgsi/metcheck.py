"""What the converter refuses in its inputs, read ahead from their headers for
the dry run: the grid a build of the converter is made for against the grid,
met and restart files' dimensions, and the valid time of the met record a
cycle reads."""

import datetime
import re
from typing import Any, Optional

from . import Failure, packaged
from .supervisor import programversion

# The converter's --version line of the grid it was built for.
GRIDLINE = re.compile(r"^grid: (\d+) columns, (\d+) rows, (\d+) layers$", re.M)
# The dimensions the converter compares with its build's grid, in its order.
DIMENSIONS = (("COL", "columns"), ("ROW", "rows"), ("LAY", "layers"))


def buildgrid(converter: str) -> Optional[tuple[int, int, int]]:
    """Columns, rows and layers the converter was built for; None when its --version tells none."""
    m = GRIDLINE.search(programversion(converter))
    return (int(m[1]), int(m[2]), int(m[3])) if m else None


def opened(path: str) -> Any:
    packaged()
    try:
        import netCDF4
    except ImportError as e:
        raise Failure(f"the dry run reads the inputs with Debian's python3-netcdf4: {e}")
    try:
        return netCDF4.Dataset(path, "r")
    except OSError as e:
        raise Failure(f"cannot be read: {e.strerror or e}")


def extents(path: str) -> list[Optional[int]]:
    """The file's COL, ROW and LAY, None for one it lacks."""
    with opened(path) as ds:
        return [ds.dimensions[d].size if d in ds.dimensions else None for d, _ in DIMENSIONS]


def wronggrid(path: str, layers: bool, grid: tuple[int, int, int]) -> Optional[str]:
    """How the file's COL, ROW (and LAY) differ from the build's grid, as the
    converter's "dimensions dont match" checks; None when they do not."""
    found = extents(path)
    names = DIMENSIONS if layers else DIMENSIONS[:2]
    if all(found[i] == grid[i] for i in range(len(names))):
        return None
    told = ", ".join(f"{'no ' + d if n is None else n} {what}" for (d, what), n in zip(names, found))
    return f"has {told}"


def buildfor(path: str) -> str:
    """The command that builds the programs for the file's grid, where it has all three extents."""
    found = extents(path)
    if not all(n is not None and n > 0 for n in found):
        return ""
    grid = "x".join(str(n) for n in found)
    return f"; to build them for this grid: bash scripts/build --grid {grid} --prefix DIR, then BINDIR=DIR/bin"


def yeardays(year: int) -> int:
    # The converter's calendar: every fourth year is a leap year.
    return 366 if year % 4 == 0 else 365


def cycledate(cycle: datetime.datetime) -> tuple[int, int]:
    """The cycle as YYYYDDD and HHMMSS in the converter's calendar."""
    lengths = [31, 29 if cycle.year % 4 == 0 else 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31]
    return cycle.year * 1000 + sum(lengths[: cycle.month - 1]) + cycle.day, cycle.hour * 10000


def seconds(hhmmss: int) -> int:
    """Seconds of a time or time step given as HHMMSS; a negative step counts back."""
    a = abs(hhmmss)
    secs = a // 10000 * 3600 + a // 100 % 100 * 60 + a % 100
    return -secs if hhmmss < 0 else secs


def addseconds(date: int, secs: int) -> tuple[int, int]:
    """YYYYDDD and HHMMSS `secs` seconds after YYYYDDD 00:00:00, in the converter's calendar."""
    days, rest = divmod(secs, 86400)
    year, day = divmod(date, 1000)
    for _ in range(days):
        day += 1
        if day > yeardays(year):
            year, day = year + 1, 1
    for _ in range(-days):
        day -= 1
        if day < 1:
            year -= 1
            day = yeardays(year)
    return year * 1000 + day, rest // 3600 * 10000 + rest // 60 % 60 * 100 + rest % 60


def globalint(ds: Any, name: str) -> Optional[int]:
    if name not in ds.ncattrs():
        return None
    value = ds.getncattr(name)
    try:
        return int(value) if getattr(value, "size", 1) == 1 else None
    except (TypeError, ValueError):
        return None


def wrongtime(path: str, cycle: datetime.datetime) -> Optional[str]:
    """Why the converter refuses the met file's record for the cycle, or None.
    The converter's rule: the record read is the cycle's hour + 1 (counted
    from 1); its TFLAG, where the file has it, and SDATE + STIME + TSTEP times
    the records before it must both give the cycle's date and hour, the
    TFLAG's told first; a file whose TSTEP is 0 holds no hour."""
    want = cycledate(cycle)
    record = cycle.hour + 1
    at = f"the cycle's {want[0]:07d} {want[1]:06d}"
    with opened(path) as ds:
        sdate, stime, tstep = (globalint(ds, n) for n in ("SDATE", "STIME", "TSTEP"))
        header = sdate is not None and stime is not None and tstep is not None
        if header and tstep == 0:
            return f"is time-independent (TSTEP 0), not valid at {at}"
        flag = None
        v = ds.variables.get("TFLAG")
        if v is not None and v.ndim == 3 and v.shape[0] >= record and v.shape[1] >= 1 and v.shape[2] >= 2:
            v.set_auto_maskandscale(False)
            flag = (int(v[record - 1, 0, 0]), int(v[record - 1, 0, 1]))
        records = ds.dimensions["TSTEP"].size if "TSTEP" in ds.dimensions else None
    if not header and flag is None:
        return f"record {record} has no valid time: no TFLAG, no SDATE, STIME and TSTEP"
    if flag is not None and flag != want:
        return f"record {record} is valid at {flag[0]:07d} {flag[1]:06d}, not at {at}"
    if header:
        valid = addseconds(sdate or 0, seconds(stime or 0) + seconds(tstep or 0) * (record - 1))
        if valid != want:
            return f"record {record} is valid at {valid[0]:07d} {valid[1]:06d}, not at {at}"
    if records is not None and records < record:
        return f"holds {records} record(s), not record {record} (the cycle's hour + 1)"
    return None
