"""The map projection of a CMAQ grid, as its I/O API header gives it (GDTYP, P_ALP, P_BET,
P_GAM, XCENT, YCENT, XORIG, YORIG, XCELL, YCELL, NCOLS, NROWS), and the way from longitude and
latitude to the grid's plane, so that a map is drawn as the domain is.

The I/O API's map projections are on a sphere of radius 6370 km:
  2  Lambert conformal: true at latitudes P_ALP and P_BET, central meridian P_GAM;
  6  polar stereographic: pole P_ALP (1 north, -1 south), true at latitude P_BET, central meridian P_GAM;
  7  equatorial Mercator: true at latitude P_ALP, central meridian P_GAM;
with the plane's origin at longitude XCENT, latitude YCENT, and the grid's south-west corner at
XORIG, YORIG (metres). Type 1 is longitude and latitude (XORIG, XCELL in degrees) and is drawn
as a map without projection is."""

import math
from typing import NamedTuple, Optional, Tuple

import numpy as np

EARTH_RADIUS = 6370000.0  # metres, the sphere of CMAQ's map projections
LATLON, LAMBERT, POLAR, MERCATOR = 1, 2, 6, 7
NAMES = {LAMBERT: "Lambert conformal", POLAR: "polar stereographic", MERCATOR: "Mercator"}
HEADER = ("GDTYP", "P_ALP", "P_BET", "P_GAM", "XCENT", "YCENT", "XORIG", "YORIG", "XCELL", "YCELL", "NCOLS", "NROWS")


class Projection(NamedTuple):
    """A grid's projection and where its cells lie on the plane (metres)."""

    gdtyp: int
    alpha: float
    beta: float
    gamma: float
    xcent: float
    ycent: float
    xorig: float
    yorig: float
    xcell: float
    ycell: float
    ncols: int
    nrows: int


def headerprojection(attributes: dict) -> Optional[Projection]:
    """The projection of a header's global attributes, or None when one is missing or not a number."""
    values = []
    for name in HEADER:
        value = np.ravel(attributes.get(name, []))
        if value.size != 1 or value.dtype.kind not in "fiu":
            return None
        values.append(value[0])
    gdtyp, ncols, nrows = int(values[0]), int(values[10]), int(values[11])
    floats = [float(v) for v in values[1:10]]
    if not all(map(math.isfinite, floats)):
        return None
    return Projection(gdtyp, *floats, ncols, nrows)  # type: ignore[call-arg]


def describe(p: Projection) -> str:
    """The projection in a few words, for the map's axis."""
    if p.gdtyp == LAMBERT:
        return f"Lambert conformal, true at {p.alpha:g} and {p.beta:g} N, meridian {p.gamma:g} E"
    if p.gdtyp == POLAR:
        pole = "north" if p.alpha > 0 else "south"
        return f"{pole} polar stereographic, true at {p.beta:g} N, meridian {p.gamma:g} E"
    return f"Mercator, true at {p.alpha:g} N, meridian {p.gamma:g} E"


def wrapped(degrees: np.ndarray) -> np.ndarray:
    """Longitude differences into -180..180."""
    return (np.asarray(degrees, dtype=np.float64) + 180.0) % 360.0 - 180.0


def lambertcone(p: Projection) -> Tuple[float, float]:
    """The cone's constant n and the radius factor F of a Lambert conformal projection."""
    phi1, phi2 = np.radians(p.alpha), np.radians(p.beta)

    def t(phi: float) -> float:
        return math.tan(math.pi / 4 + phi / 2)

    if abs(p.alpha - p.beta) < 1e-9:
        n = math.sin(phi1)
    else:
        n = math.log(math.cos(phi1) / math.cos(phi2)) / math.log(t(phi2) / t(phi1))
    return n, math.cos(phi1) * t(phi1) ** n / n


def plane(p: Projection, lon: np.ndarray, lat: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    """Longitudes and latitudes (degrees) on the projection's plane (metres from its origin, before
    the origin XCENT, YCENT is taken off)."""
    lam, phi = np.radians(wrapped(np.asarray(lon) - p.gamma)), np.radians(np.asarray(lat, dtype=np.float64))
    if p.gdtyp == LAMBERT:
        n, f = lambertcone(p)
        with np.errstate(divide="ignore", over="ignore"):
            rho = EARTH_RADIUS * f / np.tan(np.pi / 4 + phi / 2) ** n
        return rho * np.sin(n * lam), -rho * np.cos(n * lam)
    if p.gdtyp == POLAR:
        sign = 1.0 if p.alpha >= 0 else -1.0
        true = math.sin(math.radians(sign * p.beta))
        with np.errstate(divide="ignore", invalid="ignore"):
            rho = EARTH_RADIUS * (1 + true) * np.cos(phi) / (1 + sign * np.sin(phi))
        return rho * np.sin(lam), -sign * rho * np.cos(lam)
    scale = EARTH_RADIUS * math.cos(math.radians(p.alpha))
    with np.errstate(divide="ignore"):
        return scale * lam, scale * np.log(np.tan(np.pi / 4 + phi / 2))


def project(p: Projection, lon: np.ndarray, lat: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    """Longitudes and latitudes on the grid's plane: metres east and north of the origin XCENT, YCENT."""
    x, y = plane(p, lon, lat)
    x0, y0 = plane(p, np.array(p.xcent), np.array(p.ycent))
    return x - x0, y - y0


def cellbounds(p: Projection) -> Tuple[float, float, float, float]:
    """The grid's outer edges on the plane (metres): west, east, south, north."""
    return p.xorig, p.xorig + p.ncols * p.xcell, p.yorig, p.yorig + p.nrows * p.ycell


def misplacement(p: Projection, xlon: np.ndarray, xlat: np.ndarray) -> Tuple[float, Tuple[int, int]]:
    """How far, in cells, the farthest cell centre of XLONG/XLAT lies from its place on the grid's
    plane, and that cell (row, column): a grid file of another domain shows here."""
    x, y = project(p, xlon, xlat)
    cols = p.xorig + (np.arange(p.ncols) + 0.5) * p.xcell
    rows = p.yorig + (np.arange(p.nrows) + 0.5) * p.ycell
    off = np.hypot((x - cols[None, :]) / p.xcell, (y - rows[:, None]) / p.ycell)
    off = np.where(np.isfinite(off), off, np.inf)
    at = np.unravel_index(int(np.argmax(off)), off.shape)
    return float(off[at]), (int(at[0]), int(at[1]))
