"""cmaqgsi-quicklook: a map and per-layer statistics of one NO2 analysis increment.

Reads the updater's increment file (INCNO2 and NO2 in ppmV over time, lev,
south-north, west-east; XLAT and XLONG; SDATE and STIME), prints one row of
increment statistics per layer, optionally writes them as CSV, and draws one
PNG with the background, the analysis and the increment at one layer.
"""

import argparse
import datetime
import math
import mmap
import os
import re
import sys
import tempfile
import warnings

from . import openstdio

PROG = "cmaqgsi-quicklook"
PPBV_PER_PPMV = 1000.0
STATS_COLUMNS = ("layer", "mean", "rms", "min", "max", "changed")
# Pixel size of the picture: 18 by 6.5 inches at 100 dots per inch.
FIGSIZE = (18.0, 6.5)
DPI = 100


class QuicklookError(Exception):
    """A fault of the input or the output that ends the run with one message."""


NEEDS = "needs Debian's python3-matplotlib and python3-netcdf4 (scripts/setup installs them)"

try:
    import numpy as np
    import netCDF4
except ImportError as err:
    sys.stderr.write(f"{PROG}: {NEEDS}: {err}\n")
    sys.exit(1)


def parsearguments(argv):
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Draw the background, the analysis and the NO2 increment of one "
                    "increment file at one layer, and print the increment's statistics per layer.")
    parser.add_argument("increment", metavar="INCREMENT_FILE", help="the updater's increment file incno2.<date>")
    parser.add_argument("--out", metavar="PNG",
                        help="picture to write (default: INCREMENT_FILE.layerK.png beside the file)")
    parser.add_argument("--layer", metavar="K", type=int, default=1,
                        help="layer to draw, 1 (the surface) to the file's number of layers; default 1")
    parser.add_argument("--stats", metavar="CSV", help="also write the statistics table as CSV")
    return parser.parse_args(argv)


def numericvariable(ds, path, name, shape=None):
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


def globalint(ds, name):
    """A one-valued integer global attribute, or None."""
    if name not in ds.ncattrs():
        return None
    value = np.ravel(ds.getncattr(name))
    if value.size != 1 or value.dtype.kind not in "iu":
        return None
    return int(value[0])


# Bytes per value of the classic formats' types, by type code.
CLASSIC_TYPESIZE = {1: 1, 2: 1, 3: 2, 4: 4, 5: 4, 6: 8, 7: 1, 8: 2, 9: 4, 10: 8, 11: 8}


def classicdeclaredsize(data):
    """The end of data that a classic-format header declares, or None for another format.
    netCDF reads the missing part of a classic file cut short as zeros, without an error."""
    if data[:3] != b"CDF" or data[3:4] not in (b"\x01", b"\x02", b"\x05"):
        return None
    version = data[3]
    count = 8 if version == 5 else 4    # counts, lengths and dimension ids
    offset = 4 if version == 1 else 8   # where each variable's data begins
    at = 4

    def number(size):
        nonlocal at
        at += size
        if at > len(data):
            raise IndexError
        return int.from_bytes(data[at - size:at], "big")

    def skip(nbytes):
        nonlocal at
        at += -(-nbytes // 4) * 4

    def skipattributes():
        number(4)
        for _ in range(number(count)):
            skip(number(count))
            kind = number(4)
            skip(number(count) * CLASSIC_TYPESIZE.get(kind, 1))

    try:
        numrecs = number(count)
        number(4)
        lengths = []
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


def checkwhole(path):
    """Stop on a classic-format file shorter than its header declares."""
    with open(path, "rb") as f:
        size = os.fstat(f.fileno()).st_size
        if size < 4:
            return
        with mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as data:
            declared = classicdeclaredsize(data)
    if declared is not None and size < declared:
        raise QuicklookError(f"file cut short {path} holds {size} bytes, its header declares {declared}")


def readincrement(path, layer):
    """The increment file's INCNO2 (every layer), NO2 at the layer, XLAT, XLONG (ppmV and
    degrees, as stored), SDATE and STIME, checked against the file's layout."""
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
            return readfields(ds, path, layer)
    except (OSError, RuntimeError) as err:
        # A file damaged after its header fails in the reads.
        raise QuicklookError(f"cannot read {path}: {err}") from None


def readfields(ds, path, layer):
    incvar = numericvariable(ds, path, "INCNO2")
    shape = incvar.shape
    if len(shape) != 4 or shape[0] != 1 or min(shape) < 1:
        raise QuicklookError(f"variable INCNO2 in {path} has shape {shape}, "
                             "expected (1, lev, south-north, west-east) with no empty extent")
    if not 1 <= layer <= shape[1]:
        raise QuicklookError(f"layer {layer} is outside 1..{shape[1]} of {path}")
    inc = incvar[0]
    no2 = numericvariable(ds, path, "NO2", shape)[0, layer - 1]
    xlat = numericvariable(ds, path, "XLAT", shape[2:])[...]
    xlon = numericvariable(ds, path, "XLONG", shape[2:])[...]
    return inc, no2, xlat, xlon, globalint(ds, "SDATE"), globalint(ds, "STIME")


def stampdate(sdate, stime):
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


def namedate(path):
    """The cycle date of a file named incno2.YYYYMMDDHH, or None."""
    match = re.fullmatch(r"incno2\.(\d{10})", os.path.basename(path))
    if not match:
        return None
    try:
        return datetime.datetime.strptime(match.group(1), "%Y%m%d%H")
    except ValueError:
        return None


def cycletext(path, sdate, stime):
    """The cycle for the title: the file name's date, else the SDATE/STIME stamp; both when they differ."""
    byname, bystamp = namedate(path), stampdate(sdate, stime)
    if byname and bystamp and byname != bystamp:
        return (f"cycle {byname:%Y-%m-%d %H:%M} UTC (file name); "
                f"SDATE/STIME stamp {bystamp:%Y-%m-%d %H:%M:%S}")
    if byname:
        return f"cycle {byname:%Y-%m-%d %H:%M} UTC"
    if bystamp:
        return f"cycle {bystamp:%Y-%m-%d %H:%M:%S} (SDATE/STIME)"
    return "cycle date unknown (no incno2.YYYYMMDDHH name, no valid SDATE/STIME)"


def layerstats(inc):
    """One row per layer of the increment (ppmV in, ppbV out): layer, mean, RMS, min, max, cells changed."""
    rows = []
    for k, layer in enumerate(inc, start=1):
        ppbv = layer.astype(np.float64) * PPBV_PER_PPMV
        rows.append((k, float(ppbv.mean()), float(np.sqrt((ppbv * ppbv).mean())),
                     float(ppbv.min()), float(ppbv.max()), int(np.count_nonzero(layer))))
    return rows


def printstats(rows):
    header = ("layer", "mean ppbV", "RMS ppbV", "min ppbV", "max ppbV", "changed")
    print("%5s %12s %12s %12s %12s %8s" % header)
    for k, mean, rms, low, high, changed in rows:
        print("%5d %12.5g %12.5g %12.5g %12.5g %8d" % (k, mean, rms, low, high, changed))


def umask():
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def writewhole(path, write):
    """Write through a partial file renamed over the final name, so no half file is ever seen."""
    # A name no other run can hold, created afresh: an existing file is never written into.
    partial = None
    try:
        fd, partial = tempfile.mkstemp(prefix=os.path.basename(path) + ".partial-", dir=os.path.dirname(path) or ".")
        os.fchmod(fd, 0o666 & ~umask())
        with open(fd, "wb") as out:
            write(out)
            out.flush()
            os.fsync(out.fileno())
        os.replace(partial, path)
    except OSError as err:
        if partial and os.path.exists(partial):
            os.remove(partial)
        raise QuicklookError(f"cannot write {path}: {err.strerror or err}") from None


def writecsv(path, rows):
    lines = [",".join(f"{c}_ppbV" if c in ("mean", "rms", "min", "max") else c for c in STATS_COLUMNS)]
    lines += [",".join(repr(v) for v in row) for row in rows]
    writewhole(path, lambda out: out.write(("\n".join(lines) + "\n").encode()))


def concentrationscale(background, analysis):
    """One colour scale for both fields, so that they compare by eye: its limits and
    whether cells lie above it. NO2 is skewed: a few plumes would leave the rest of
    the map in one colour, so the scale ends at the 99.5th percentile."""
    values = np.concatenate([background.ravel(), analysis.ravel()])
    values = values[np.isfinite(values)]
    if values.size == 0:
        return 0.0, 1.0, False
    low, top = float(values.min()), float(values.max())
    high = float(np.percentile(values, 99.5))
    if high <= low:
        high = top if top > low else low + 1.0
    return low, high, top > high


def incrementreach(increment):
    """The half-width of the increment's scale, symmetric about zero so that white means unchanged."""
    finite = np.abs(increment[np.isfinite(increment)])
    reach = float(finite.max()) if finite.size else 0.0
    return reach if reach > 0 else 1.0


def drawpanel(fig, ax, xlon, xlat, values, norm, cmap, title, label, extend="neither"):
    with warnings.catch_warnings():
        # On a projected grid latitude varies along a row; the cell edges
        # halfway between centres are still right for a smooth grid.
        warnings.filterwarnings("ignore", message="The input coordinates to pcolormesh")
        mesh = ax.pcolormesh(xlon, xlat, values, norm=norm, cmap=cmap, shading="auto")
    ax.set_title(title)
    ax.set_xlabel("longitude (degree_east)")
    ax.set_ylabel("latitude (degree_north)")
    # Degrees of longitude shrink with latitude: keep the map's proportions.
    ax.set_aspect(1.0 / max(np.cos(np.radians(np.nanmean(xlat))), 0.1))
    fig.colorbar(mesh, ax=ax, shrink=0.85, label=label, extend=extend)


def drawquicklook(path, out, k, nlay, inc, no2, xlat, xlon, cycle, row):
    """The three panels of layer k (inc and no2 that layer's fields in ppmV) in one PNG."""
    try:
        # Loaded only once the input has passed its checks: the plotting library takes a while.
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        from matplotlib.colors import Normalize
    except ImportError as err:
        raise QuicklookError(f"{NEEDS}: {err}") from None
    analysis = no2.astype(np.float64) * PPBV_PER_PPMV
    increment = inc.astype(np.float64) * PPBV_PER_PPMV
    background = analysis - increment

    low, high, above = concentrationscale(background, analysis)
    concnorm, concextend = Normalize(low, high), "max" if above else "neither"
    reach = incrementreach(increment)
    incnorm = Normalize(-reach, reach)

    fig, axes = plt.subplots(1, 3, figsize=FIGSIZE, dpi=DPI, layout="constrained")
    drawpanel(fig, axes[0], xlon, xlat, background, concnorm, "viridis",
              "background (analysis - increment)", "NO2 (ppbV)", concextend)
    drawpanel(fig, axes[1], xlon, xlat, analysis, concnorm, "viridis", "analysis", "NO2 (ppbV)", concextend)
    drawpanel(fig, axes[2], xlon, xlat, increment, incnorm, "RdBu_r", "increment", "NO2 increment (ppbV)")
    where = "surface layer" if k == 1 else "layer"
    _, mean, _, smallest, largest, changed = row
    fig.suptitle(f"NO2 analysis increment {os.path.basename(path)}: {cycle}\n"
                 f"{where} {k} of {nlay}: increment from {smallest:.4g} to {largest:.4g} ppbV, "
                 f"mean {mean:.4g} ppbV, {changed} of {increment.size} cells changed")
    try:
        writewhole(out, lambda f: fig.savefig(f, format="png", dpi=DPI))
    finally:
        plt.close(fig)


def run(argv):
    openstdio()
    args = parsearguments(argv)
    inc, no2, xlat, xlon, sdate, stime = readincrement(args.increment, args.layer)
    out = args.out or f"{args.increment}.layer{args.layer}.png"

    rows = layerstats(inc)
    printstats(rows)
    if args.stats:
        writecsv(args.stats, rows)
        print(f"statistics: {args.stats}")
    drawquicklook(args.increment, out, args.layer, len(inc), inc[args.layer - 1], no2, xlat, xlon,
                  cycletext(args.increment, sdate, stime), rows[args.layer - 1])
    print(f"quick look: {out}")
    return 0


def main(argv):
    try:
        return run(argv)
    except QuicklookError as err:
        sys.stdout.flush()
        sys.stderr.write(f"{PROG}: {err}\n")
        return 1
