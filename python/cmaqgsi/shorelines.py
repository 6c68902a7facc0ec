"""Coastlines and lake shores for the quick look's maps, cut to a map's extent and kept
in a cache for the next picture of the same grid.

Shorelines from Debian's python-cartopy-data: GSHHS crude shorelines (level 1,
land against sea) and low-resolution lake shores (level 2). They are read from
disk only; nothing is ever fetched.
"""

import hashlib
import importlib.util
import os
from typing import List, Optional, Sequence, Tuple

import numpy as np

from .fileio import writewhole

DEBIAN_CARTOPY_DATA = "/usr/share/cartopy/data"
SHORE_FILES = ("shapefiles/gshhs/c/GSHHS_c_L1.shp", "shapefiles/gshhs/l/GSHHS_l_L2.shp")
# Lakes smaller than this (square degrees, some 500 km2) are specks on a regional map.
SMALLEST_LAKE = 0.05
# Names the way shorelines are cut, in the cache's key: a changed cut never reads an old cache.
SHORE_CUT = 1

# West, east, south, north in degrees.
Extent = Tuple[float, float, float, float]


def shorecachepath(key: str) -> Optional[str]:
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    if not os.path.isabs(base):
        return None
    return os.path.join(base, "cmaqgsi", f"shores-{key}.npz")


def readshorecache(path: str) -> Optional[List[np.ndarray]]:
    try:
        with np.load(path) as saved:
            vertices, ends = saved["vertices"], saved["ends"]
    except (OSError, KeyError, ValueError):
        return None
    return np.split(vertices, ends[:-1]) if ends.size else []


def writeshorecache(path: str, lines: Sequence[np.ndarray]) -> None:
    """Keep the clipped shorelines for the next picture of this grid; a cache that cannot be written is no fault."""
    vertices = np.concatenate(lines) if lines else np.zeros((0, 2))
    ends = np.cumsum([len(line) for line in lines], dtype=np.int64)
    try:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        writewhole(path, lambda out: np.savez(out, vertices=vertices, ends=ends))
    except OSError:
        pass


def clipshores(files: Sequence[str], datadir: str, extent: Extent) -> List[np.ndarray]:
    """The shorelines of the shape files cut to the extent, as lon/lat vertex arrays."""
    import logging
    import cartopy
    from cartopy.io import shapereader
    from shapely.geometry import box

    # Only the packaged shapes: point cartopy at them and leave it nothing to fetch with.
    cartopy.config["data_dir"] = cartopy.config["pre_existing_data_dir"] = datadir
    cartopy.config["downloaders"] = {}
    # The shape reader's notes on rings it reorders are of no use on a quick look.
    logging.getLogger("shapefile").setLevel(logging.ERROR)
    west, east, south, north = extent
    frame = box(west, south, east, north)
    lines = []
    for path, smallest in zip(files, (0.0, SMALLEST_LAKE)):
        for shape in shapereader.Reader(path).geometries():
            if shape.area < smallest or not shape.intersects(frame):
                continue
            cut = shape.boundary.intersection(frame)
            for part in getattr(cut, "geoms", [cut]):
                if part.geom_type == "LineString" and not part.is_empty:
                    lines.append(np.asarray(part.coords, dtype=np.float64)[:, :2])
    return lines


def shorelines(extent: Extent) -> Tuple[List[np.ndarray], Optional[str]]:
    """Coastlines and lake shores within the extent, and a note when none can be drawn.
    A missing library or data set never costs the picture, only its shorelines."""
    datadir = os.environ.get("CARTOPY_DATA_DIR") or DEBIAN_CARTOPY_DATA
    files = [os.path.join(datadir, name) for name in SHORE_FILES]
    missing = [path for path in files if not os.path.isfile(path)]
    if missing:
        return [], f"no coastlines: no shoreline file {missing[0]} (Debian's python-cartopy-data)"
    if importlib.util.find_spec("cartopy") is None:
        return [], "no coastlines: cartopy is not installed (Debian's python3-cartopy)"
    # The map's extent, to 0.01 degree, and the shape files as they are name the cut.
    stamp = [os.path.realpath(path) + ":%d:%d" % (os.stat(path).st_size, os.stat(path).st_mtime_ns) for path in files]
    key = hashlib.sha256(repr([SHORE_CUT, SMALLEST_LAKE] + [round(v, 2) for v in extent] + stamp).encode())
    cache = shorecachepath(key.hexdigest()[:24])
    lines = readshorecache(cache) if cache else None
    if lines is None:
        try:
            lines = clipshores(files, datadir, extent)
        except ImportError as err:
            return [], f"no coastlines: {err} (Debian's python3-cartopy)"
        except Exception as err:  # a damaged shape file: the picture is still worth having
            return [], f"no coastlines: cannot read the shoreline files in {datadir}: {err}"
        if cache:
            writeshorecache(cache, lines)
    return lines, None
