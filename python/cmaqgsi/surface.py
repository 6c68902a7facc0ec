"""The increment at the surface in one line, for the runner's story and the suite's
label: read from a classic increment file's bytes, without numpy or netCDF4, which
are loaded only for a file of another format."""

import math
import operator
from typing import Optional

from . import classicdata, packaged

PPBV_PER_PPMV = 1000.0


def summaryline(mean: float, rms: float, low: float, high: float, changed: int) -> str:
    return (
        f"surface increment mean {mean:.4g} RMS {rms:.4g} min {low:.4g} max {high:.4g} ppbV, "
        f"{changed} cells changed"
    )


def classicsummary(path: str) -> Optional[str]:
    """The summary of a classic increment file's INCNO2, or None where it is not one."""
    layer = classicdata.firstlayer(path, "INCNO2")
    if layer is None:
        return None
    n = len(layer)
    total = math.fsum(layer)
    if math.isnan(total):
        # Not a number somewhere: every figure says so, as numpy's do.
        return summaryline(math.nan, math.nan, math.nan, math.nan, n - layer.count(0.0))
    squares = math.fsum(map(operator.mul, layer, layer))
    return summaryline(
        total * PPBV_PER_PPMV / n,
        math.sqrt(squares / n) * PPBV_PER_PPMV,
        min(layer) * PPBV_PER_PPMV,
        max(layer) * PPBV_PER_PPMV,
        n - layer.count(0.0),
    )


def surfacesummary(path: str) -> str:
    """The summary line, or why there is none."""
    line = classicsummary(path)
    if line is not None:
        return line
    packaged()
    try:
        from . import incrementstats
    except ImportError:
        return "no surface summary: python3-numpy and python3-netcdf4 are needed"
    try:
        return incrementstats.surfacesummary(path)
    except incrementstats.QuicklookError as e:
        return f"no surface summary: {e}"
