"""The updater's increment file read for the quick look: INCNO2 and NO2 in ppmV over
(time, lev, south-north, west-east), XLAT and XLONG, SDATE and STIME, each checked
against the file's layout; and the cycle the file is of, by its name or its stamp."""

import datetime
import os
import re
from typing import Callable, NamedTuple, Optional, Tuple, TypeVar

import netCDF4
import numpy as np

from .classicsize import shortfall
from .gridprojection import LATLON, NAMES, Projection, headerprojection, misplacement
from .quicklookerror import QuicklookError

T = TypeVar("T")


class Increment(NamedTuple):
    """What the quick look reads of an increment file, in ppmV and degrees as stored."""

    inc: np.ndarray  # INCNO2, every layer (lev, south-north, west-east)
    no2: np.ndarray  # NO2 at the layer asked for (south-north, west-east)
    xlat: np.ndarray
    xlon: np.ndarray
    sdate: Optional[int]
    stime: Optional[int]


def numericvariable(
    ds: netCDF4.Dataset, path: str, name: str, shape: Optional[Tuple[int, ...]] = None
) -> netCDF4.Variable:
    """The variable, checked for presence, type and shape, read without masking."""
    if name not in ds.variables:
        raise QuicklookError(f"no variable {name} in {path}")
    var = ds.variables[name]
    if var.dtype.kind not in "fiu":
        raise QuicklookError(f"variable {name} in {path} does not hold numbers")
    if shape is not None and var.shape != shape:
        raise QuicklookError(f"variable {name} in {path} has shape {var.shape}, expected {shape}")
    # The file carries no fill value: every number is data, so nothing is masked.
    var.set_auto_maskandscale(False)
    return var


def globalint(ds: netCDF4.Dataset, name: str) -> Optional[int]:
    """A one-valued integer global attribute, or None."""
    if name not in ds.ncattrs():
        return None
    value = np.ravel(ds.getncattr(name))
    if value.size != 1 or value.dtype.kind not in "iu":
        return None
    return int(value[0])


def checkwhole(path: str) -> None:
    """Stop on a classic-format file shorter than its header declares."""
    short = shortfall(path)
    if short is not None:
        size, declared = short
        raise QuicklookError(f"file cut short {path} holds {size} bytes, its header declares {declared}")


def readwith(path: str, layer: int, read: Callable[[netCDF4.Dataset, str, int], T]) -> T:
    """What read(ds, path, layer) returns from the open increment file, once the path is
    a regular file and a classic-format file is whole."""
    if not os.path.exists(path):
        raise QuicklookError(f"no such file {path}")
    if not os.path.isfile(path):
        raise QuicklookError(f"not a regular file {path}")
    try:
        checkwhole(path)
        ds = netCDF4.Dataset(path, "r")
    except OSError as err:
        raise QuicklookError(f"not a readable netCDF file {path}: {err.strerror or err}") from None
    try:
        with ds:
            return read(ds, path, layer)
    except (OSError, RuntimeError) as err:
        # A file damaged after its header fails in the reads.
        raise QuicklookError(f"cannot read {path}: {err}") from None


def readincrement(path: str, layer: int) -> Increment:
    """The increment file's INCNO2 (every layer), NO2 at the layer, XLAT, XLONG (ppmV and
    degrees, as stored), SDATE and STIME, checked against the file's layout."""
    return readwith(path, layer, readfields)


def readfields(ds: netCDF4.Dataset, path: str, layer: int) -> Increment:
    incvar = numericvariable(ds, path, "INCNO2")
    shape = incvar.shape
    if len(shape) != 4 or shape[0] != 1 or min(shape) < 1:
        raise QuicklookError(
            f"variable INCNO2 in {path} has shape {shape}, "
            "expected (1, lev, south-north, west-east) with no empty extent"
        )
    if not 1 <= layer <= shape[1]:
        raise QuicklookError(f"layer {layer} is outside 1..{shape[1]} of {path}")
    inc = incvar[0]
    no2 = numericvariable(ds, path, "NO2", shape)[0, layer - 1]
    xlat = numericvariable(ds, path, "XLAT", shape[2:])[...]
    xlon = numericvariable(ds, path, "XLONG", shape[2:])[...]
    return Increment(inc, no2, xlat, xlon, globalint(ds, "SDATE"), globalint(ds, "STIME"))


def readsurface(ds: netCDF4.Dataset, path: str, layer: int) -> np.ndarray:
    """INCNO2 at the surface, read alone: a large grid's other layers are not needed."""
    incvar = numericvariable(ds, path, "INCNO2")
    if len(incvar.shape) != 4 or min(incvar.shape) < 1:
        raise QuicklookError(
            f"variable INCNO2 in {path} has shape {incvar.shape}, "
            "expected (1, lev, south-north, west-east) with no empty extent"
        )
    return incvar[0, 0]


def stampdate(sdate: Optional[int], stime: Optional[int]) -> Optional[datetime.datetime]:
    """The calendar date and time of a YYYYDDD date and HHMMSS time, or None."""
    if sdate is None or stime is None or sdate < 0 or stime < 0:
        return None
    year, day = divmod(sdate, 1000)
    hour, rest = divmod(stime, 10000)
    minute, second = divmod(rest, 100)
    try:
        stamp = datetime.datetime(year, 1, 1, hour, minute, second) + datetime.timedelta(days=day - 1)
    except (ValueError, OverflowError):
        return None
    return stamp if stamp.year == year else None  # a day of the year beyond the year's last


def namedate(path: str) -> Optional[datetime.datetime]:
    """The cycle date of a file named incno2.YYYYMMDDHH, or None."""
    match = re.fullmatch(r"incno2\.(\d{10})", os.path.basename(path))
    if not match:
        return None
    try:
        return datetime.datetime.strptime(match.group(1), "%Y%m%d%H")
    except ValueError:
        return None


def cycletext(path: str, sdate: Optional[int], stime: Optional[int]) -> str:
    """The cycle for the title: the file name's date, else the SDATE/STIME stamp; both when they differ."""
    byname, bystamp = namedate(path), stampdate(sdate, stime)
    if byname and bystamp and byname != bystamp:
        return f"cycle {byname:%Y-%m-%d %H:%M} UTC (file name); " f"SDATE/STIME stamp {bystamp:%Y-%m-%d %H:%M:%S}"
    if byname:
        return f"cycle {byname:%Y-%m-%d %H:%M} UTC"
    if bystamp:
        return f"cycle {bystamp:%Y-%m-%d %H:%M:%S} (SDATE/STIME)"
    return "cycle date unknown (no incno2.YYYYMMDDHH name, no valid SDATE/STIME)"


def cyclecode(path: str, sdate: Optional[int], stime: Optional[int]) -> str:
    """The cycle as YYYYMMDDHH for the CSV: the file name's date, else the SDATE/STIME stamp."""
    when = namedate(path) or stampdate(sdate, stime)
    return f"{when:%Y%m%d%H}" if when else ""


def readprojection(path: str) -> Optional[Projection]:
    """The map projection a file's I/O API header gives (a grid file, or an increment file that
    carries one), or None."""
    return readwith(path, 1, lambda ds, _, __: headerprojection({name: ds.getncattr(name) for name in ds.ncattrs()}))


def gridprojection(gridpath: Optional[str], increment: str, xlon: np.ndarray, xlat: np.ndarray) -> Optional[Projection]:
    """The projection to draw the increment's maps in: the grid file's (which must describe the
    increment's cells), else the increment file's own when it fits XLAT/XLONG; None for a map on
    longitude and latitude, with the reason printed when a projection was there but is not drawn."""
    source = gridpath or increment
    projection = readprojection(source)
    if projection is None:
        if gridpath:
            raise QuicklookError(
                f"no map projection (GDTYP, P_ALP, ... XCELL, NCOLS, NROWS) in the grid file {gridpath}"
            )
        return None
    if projection.gdtyp not in NAMES:
        if projection.gdtyp != LATLON:
            print(f"map on longitude and latitude: GDTYP {projection.gdtyp} of {source} is not drawn in its projection")
        return None
    bad = None
    if (projection.nrows, projection.ncols) != xlon.shape:
        bad = (
            f"{projection.nrows} rows and {projection.ncols} columns, the increment {xlon.shape[0]} and {xlon.shape[1]}"
        )
    elif min(projection.xcell, projection.ycell) <= 0:
        bad = f"cells of {projection.xcell:g} by {projection.ycell:g} m"
    else:
        off, (row, col) = misplacement(projection, xlon, xlat)
        # Half a cell: the XLAT/XLONG of another grid, or of another projection, are farther off.
        if off > 0.5:
            bad = (
                f"the increment's cell at row {row + 1}, column {col + 1} ({xlon[row, col]:.3f} E, "
                f"{xlat[row, col]:.3f} N) lies {off:.3g} cells from its place in the projection"
            )
    if bad is None:
        return projection
    if gridpath:
        raise QuicklookError(f"the grid file {gridpath} does not describe the increment's grid: {bad}")
    print(f"map on longitude and latitude: the projection in {increment} does not fit its XLAT/XLONG: {bad}")
    return None


def layerrecord(ds: netCDF4.Dataset, path: str, when: Optional[Tuple[int, int]]) -> Optional[int]:
    """The met file's record of the increment's date and time by TFLAG, or None."""
    if when is None or "TFLAG" not in ds.variables:
        return None
    flags = numericvariable(ds, path, "TFLAG")[...]
    if flags.ndim != 3 or flags.shape[2] != 2:
        return None
    match = np.flatnonzero((flags[:, 0, 0] == when[0]) & (flags[:, 0, 1] == when[1]))
    return int(match[0]) if match.size else None


def layermean(
    ds: netCDF4.Dataset, path: str, name: str, nlev: int, layer: int, record: Optional[int]
) -> Optional[float]:
    """The domain mean of a 4-D field at one layer, of the record given or else the first that holds
    data; None when the file lacks the field or holds no data there."""
    if name not in ds.variables:
        return None
    var = numericvariable(ds, path, name)
    if var.ndim != 4 or var.shape[1] != nlev:
        raise QuicklookError(f"variable {name} in {path} has shape {var.shape}, expected {nlev} layers")
    for t in range(var.shape[0]) if record is None else [record]:
        values = np.asarray(var[t, layer - 1], dtype=np.float64)
        values = values[np.isfinite(values)]
        # A record never written holds zeros: no height or pressure to tell.
        if values.size and values.any():
            return float(values.mean())
    return None


def cyclestamp(cycle: str) -> Tuple[Optional[int], Optional[int]]:
    """A cycle YYYYMMDDHH as the I/O API's SDATE (YYYYDDD) and STIME (HHMMSS), or Nones."""
    try:
        when = datetime.datetime.strptime(cycle, "%Y%m%d%H")
    except ValueError:
        return None, None
    return when.year * 1000 + when.timetuple().tm_yday, when.hour * 10000


def layertext(path: str, nlev: int, layer: int, sdate: Optional[int], stime: Optional[int]) -> str:
    """How high the layer lies, from a met file (METCRO3D: ZH, PRES) or a first guess (PDASH, the
    layer's pressure), as the domain's mean: " (about 20 m above ground, 1008 hPa)"; empty when the
    file tells neither."""

    def read(ds: netCDF4.Dataset, _: str, __: int) -> Tuple[Optional[float], Optional[float]]:
        when = (sdate, stime) if sdate is not None and stime is not None else None
        record = layerrecord(ds, path, when)
        height = layermean(ds, path, "ZH", nlev, layer, record)
        pressure = layermean(ds, path, "PRES", nlev, layer, record)
        if pressure is None:
            pressure = layermean(ds, path, "PDASH", nlev, layer, None)
        return height, pressure

    height, pressure = readwith(path, layer, read)
    words = []
    if height is not None:
        words.append(f"{height:.0f} m above ground")
    if pressure is not None:
        words.append(f"{pressure / 100.0:.0f} hPa")
    return f" (about {', '.join(words)})" if words else ""
