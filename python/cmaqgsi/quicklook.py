"""cmaqgsi-quicklook: maps and statistics of NO2 analysis increments.

Reads the updater's increment file (INCNO2 and NO2 in ppmV over time, lev,
south-north, west-east; XLAT and XLONG; SDATE and STIME), prints the increment's
statistics for the layers it changed and over all layers, optionally writes or
appends them as CSV, and draws one PNG with the background, the analysis and the
increment at one layer, with coastlines and lake shores. --ensemble draws the
members' mean increment and spread; --history draws a statistics file's
increments per cycle.
"""

import csv
import datetime
import hashlib
import importlib.util
import math
import os
import sys
import warnings

from . import commandline, fileio, openstdio
from .quicklookerror import NEEDS, QuicklookError, cannotwrite

PROG = "cmaqgsi-quicklook"
PPBV_PER_PPMV = 1000.0
CSV_COLUMNS = ("cycle", "member", "layer", "mean_ppbV", "rms_ppbV", "min_ppbV", "max_ppbV", "changed")
DPI = 100
# Pixel sizes at 100 dots per inch: three maps side by side, two maps, two time series.
FIGSIZE = (18.0, 6.5)
ENSEMBLE_FIGSIZE = (12.5, 6.5)
HISTORY_FIGSIZE = (12.0, 7.0)

# Shorelines from Debian's python-cartopy-data: GSHHS crude shorelines (level 1,
# land against sea) and low-resolution lake shores (level 2). They are read from
# disk only; nothing is ever fetched.
DEBIAN_CARTOPY_DATA = "/usr/share/cartopy/data"
SHORE_FILES = ("shapefiles/gshhs/c/GSHHS_c_L1.shp", "shapefiles/gshhs/l/GSHHS_l_L2.shp")
# Lakes smaller than this (square degrees, some 500 km2) are specks on a regional map.
SMALLEST_LAKE = 0.05
# Names the way shorelines are cut, in the cache's key: a changed cut never reads an old cache.
SHORE_CUT = 1

try:
    import numpy as np
    from .incrementfile import cyclecode, cycletext, readincrement, readsurface, readwith
except ImportError as err:
    sys.stderr.write(f"{PROG}: {NEEDS}: {err}\n")
    sys.exit(1)


def parsearguments(argv):
    parser = commandline(
        PROG,
        "Draw the background, the analysis and the NO2 increment of one increment file at one\n"
        "layer and print the increment's statistics; with --ensemble, the members' mean increment\n"
        "and spread; with --history, the increment per cycle from a statistics file.",
        "environment:\n"
        "  CARTOPY_DATA_DIR  shoreline shape files (default /usr/share/cartopy/data)\n"
        "  XDG_CACHE_HOME    where shorelines cut to a grid are kept (default ~/.cache)\n\n"
        "Exit status 0; 1 for a fault of an input or an output, 2 for a malformed command line;\n"
        "each with one line on standard error.\n\n"
        "Example:\n"
        "  cmaqgsi-quicklook incno2.2020070112 --range -5 5 --stats stats.csv --append --member 1")
    parser.add_argument("increments", metavar="INCREMENT_FILE", nargs="*",
                        help="the updater's increment file incno2.<date>; with --ensemble, one per member")
    parser.add_argument("--out", metavar="PNG",
                        help="picture to write (default: beside the first input, see the README)")
    parser.add_argument("--layer", metavar="K", type=int, default=1,
                        help="layer to draw, 1 (the surface) to the file's number of layers; default 1")
    parser.add_argument("--range", metavar=("LOW", "HIGH"), type=float, nargs=2, dest="fixed",
                        help="fixed colour scale of the increment in ppbV (default: from the picture's values)")
    parser.add_argument("--stats", metavar="CSV", help="also write the statistics as CSV")
    parser.add_argument("--append", action="store_true",
                        help="append the rows to the --stats file, its header written once")
    parser.add_argument("--member", metavar="M", default="", help="member name for the CSV's member column")
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--ensemble", action="store_true",
                      help="draw the mean increment and the spread of the members' increment files")
    mode.add_argument("--history", metavar="STATS_CSV",
                      help="draw the mean and RMS increment per cycle of a statistics file (layer K)")
    args = parser.parse_args(argv)
    if args.history is not None:
        if args.increments:
            parser.error("--history takes no increment file")
        if args.stats or args.fixed:
            parser.error("--history takes neither --stats nor --range")
    elif args.ensemble:
        if len(args.increments) < 2:
            parser.error("--ensemble needs the increment files of two members or more")
        if args.stats or args.member:
            parser.error("--ensemble takes neither --stats nor --member")
    elif len(args.increments) != 1:
        parser.error("one increment file is drawn at a time (several: --ensemble)")
    if args.append and not args.stats:
        parser.error("--append needs --stats")
    if args.fixed and not (all(map(math.isfinite, args.fixed)) and args.fixed[0] < args.fixed[1]):
        parser.error("--range needs finite LOW < HIGH")
    if any(c in args.member for c in ',"\r\n'):
        parser.error("--member may not hold a comma, a quote or a line break")
    return args



def fieldstats(ppbv):
    """Mean, RMS, min, max and the number of non-zero cells of a field in ppbV."""
    return (float(ppbv.mean()), float(np.sqrt(np.mean(ppbv * ppbv))),
            float(ppbv.min()), float(ppbv.max()), int(np.count_nonzero(ppbv)))


def layerstats(field):
    """One row per layer of a (lev, south-north, west-east) field in ppbV, then the row "all" over every layer."""
    field = np.asarray(field, dtype=np.float64)
    rows = [(k, *fieldstats(layer)) for k, layer in enumerate(field, start=1)]
    rows.append(("all", *fieldstats(field)))
    return rows


def surfacesummary(path):
    """The increment at the surface in one line, for the runner's story and the suite's label."""
    surface = readwith(path, 1, readsurface)
    mean, rms, low, high, changed = fieldstats(np.asarray(surface, dtype=np.float64) * PPBV_PER_PPMV)
    return (f"surface increment mean {mean:.4g} RMS {rms:.4g} min {low:.4g} max {high:.4g} ppbV, "
            f"{changed} cells changed")


def printstats(rows, title):
    """The layers that changed, then the total line: in a deep grid most layers lie above
    anything the observations reach and hold zeros only."""
    layers = rows[:-1]
    changed = [row for row in layers if row[-1] > 0]
    print(f"{title}: {len(changed)} of {len(layers)} layers changed (unchanged layers not listed)")
    print("%5s %12s %12s %12s %12s %8s" % ("layer", "mean ppbV", "RMS ppbV", "min ppbV", "max ppbV", "changed"))
    for k, mean, rms, low, high, count in changed + rows[-1:]:
        print("%5s %12.5g %12.5g %12.5g %12.5g %8d" % (k, mean, rms, low, high, count))


def writewhole(path, content):
    """Write through a partial file renamed over the final name, so no half file is ever seen."""
    try:
        fileio.writewhole(path, content)
    except OSError as err:
        raise cannotwrite(path, err) from None


def csvlines(rows, cycle, member):
    return [",".join([cycle, member, str(k), *(repr(v) for v in values)]) for k, *values in rows]


def writecsv(path, rows, cycle, member):
    text = "\n".join([",".join(CSV_COLUMNS), *csvlines(rows, cycle, member)]) + "\n"
    writewhole(path, text)


def appendcsv(path, rows, cycle, member):
    """Append one cycle's rows to a member's statistics file in one write, the header only into an
    empty file. A write cut short (a full disk) is taken back, so the file only ever holds whole lines."""
    header = ",".join(CSV_COLUMNS) + "\n"
    body = "\n".join(csvlines(rows, cycle, member)) + "\n"
    try:
        fileio.appendlines(path, body, header, "statistics file")
    except fileio.NotAppended as err:
        raise QuicklookError(str(err)) from None
    except OSError as err:
        raise cannotwrite(path, err) from None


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


def incrementscale(increment, fixed):
    """Limits, the colour bar's arrows and the words for the title of the increment's scale:
    the fixed range when given, so that cycles and members compare by eye; else symmetric about zero."""
    if fixed:
        low, high = fixed
        below, above = bool((increment < low).any()), bool((increment > high).any())
        extend = {(False, False): "neither", (True, False): "min", (False, True): "max"}.get((below, above), "both")
        return low, high, extend, f"fixed colour scale {low:g} to {high:g} ppbV"
    reach = incrementreach(increment)
    return -reach, reach, "neither", "colour scale from this picture's values"


def mapextent(xlon, xlat):
    """The map's limits: the outer edges of the grid's cells, half a cell beyond the outer centres."""
    def edges(values, axis):
        step = np.abs(np.diff(values, axis=axis)).max() if values.shape[axis] > 1 else 0.5
        return float(values.min() - step / 2), float(values.max() + step / 2)
    west, east = edges(xlon, 1)
    south, north = edges(xlat, 0)
    return west, east, south, north


def shorecachepath(key):
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    if not os.path.isabs(base):
        return None
    return os.path.join(base, "cmaqgsi", f"shores-{key}.npz")


def readshorecache(path):
    try:
        with np.load(path) as saved:
            vertices, ends = saved["vertices"], saved["ends"]
    except (OSError, KeyError, ValueError):
        return None
    return np.split(vertices, ends[:-1]) if ends.size else []


def writeshorecache(path, lines):
    """Keep the clipped shorelines for the next picture of this grid; a cache that cannot be written is no fault."""
    vertices = np.concatenate(lines) if lines else np.zeros((0, 2))
    ends = np.cumsum([len(line) for line in lines], dtype=np.int64)
    try:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        fileio.writewhole(path, lambda out: np.savez(out, vertices=vertices, ends=ends))
    except OSError:
        pass


def clipshores(files, datadir, extent):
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


def shorelines(extent):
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
    key = key.hexdigest()[:24]
    cache = shorecachepath(key)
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


def plotting():
    """The plotting library, loaded once the input has passed its checks as it takes a while."""
    try:
        # The figure drawn straight on the raster canvas: no window system, no pyplot state.
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
        from matplotlib.colors import Normalize
        from matplotlib.collections import LineCollection
    except ImportError as err:
        raise QuicklookError(f"{NEEDS}: {err}") from None
    return FigureCanvasAgg, Figure, Normalize, LineCollection


def newfigure(size, **margins):
    """A figure with fixed margins: working the layout out from the texts' sizes would take
    longer than drawing the maps."""
    FigureCanvasAgg, Figure, _, _ = plotting()
    fig = Figure(figsize=size, dpi=DPI)
    FigureCanvasAgg(fig)
    fig.subplots_adjust(**margins)
    return fig


def drawmap(fig, ax, xlon, xlat, values, norm, cmap, title, label, extend, extent, shores):
    LineCollection = plotting()[3]
    with warnings.catch_warnings():
        # On a projected grid latitude varies along a row; the cell edges
        # halfway between centres are still right for a smooth grid.
        warnings.filterwarnings("ignore", message="The input coordinates to pcolormesh")
        mesh = ax.pcolormesh(xlon, xlat, values, norm=norm, cmap=cmap, shading="auto")
    if shores:
        # All shorelines in one collection: one draw call per map.
        ax.add_collection(LineCollection(shores, colors="black", linewidths=0.6), autolim=False)
    west, east, south, north = extent
    ax.set_xlim(west, east)
    ax.set_ylim(south, north)
    ax.set_title(title)
    ax.set_xlabel("longitude (degree_east)")
    ax.set_ylabel("latitude (degree_north)")
    # Degrees of longitude shrink with latitude: keep the map's proportions.
    ax.set_aspect(1.0 / max(np.cos(np.radians(np.nanmean(xlat))), 0.1))
    fig.colorbar(mesh, ax=ax, shrink=0.85, fraction=0.06, pad=0.03, label=label, extend=extend)


def savefigure(fig, out):
    # The fastest deflate level: a quarter of the drawing time saved for a
    # somewhat larger file.
    writewhole(out, lambda f: fig.canvas.print_png(f, pil_kwargs={"compress_level": 1}))


def mapsetup(xlon, xlat):
    """The map's extent and its shorelines; the note when there are none is printed."""
    extent = mapextent(xlon, xlat)
    shores, note = shorelines(extent)
    if note:
        print(note)
    return extent, shores


def drawquicklook(path, out, k, nlay, inc, no2, xlat, xlon, cycle, row, fixed=None):
    """The three maps of layer k (inc and no2 that layer's fields in ppmV) in one PNG."""
    Normalize = plotting()[2]
    analysis = no2.astype(np.float64) * PPBV_PER_PPMV
    increment = inc.astype(np.float64) * PPBV_PER_PPMV
    background = analysis - increment
    extent, shores = mapsetup(xlon, xlat)

    low, high, above = concentrationscale(background, analysis)
    concnorm, concextend = Normalize(low, high), "max" if above else "neither"
    inclow, inchigh, incextend, scaletext = incrementscale(increment, fixed)

    fig = newfigure(FIGSIZE, left=0.035, right=0.965, bottom=0.1, top=0.86, wspace=0.22)
    axes = fig.subplots(1, 3)
    drawmap(fig, axes[0], xlon, xlat, background, concnorm, "viridis",
            "background (analysis - increment)", "NO2 (ppbV)", concextend, extent, shores)
    drawmap(fig, axes[1], xlon, xlat, analysis, concnorm, "viridis", "analysis", "NO2 (ppbV)",
            concextend, extent, shores)
    drawmap(fig, axes[2], xlon, xlat, increment, Normalize(inclow, inchigh), "RdBu_r", "increment",
            "NO2 increment (ppbV)", incextend, extent, shores)
    # The latitude is said once: beside the colour bar of the map before, it would overlap its label.
    for ax in axes[1:]:
        ax.set_ylabel("")
    where = "surface layer" if k == 1 else "layer"
    _, mean, _, smallest, largest, changed = row
    fig.suptitle(f"NO2 analysis increment {os.path.basename(path)}: {cycle}\n"
                 f"{where} {k} of {nlay}: increment from {smallest:.4g} to {largest:.4g} ppbV, "
                 f"mean {mean:.4g} ppbV, {changed} of {increment.size} cells changed; {scaletext}")
    savefigure(fig, out)


def ensemblefields(paths, layer):
    """The members' mean increment and spread (sample standard deviation, N - 1) in ppbV over every
    layer, summed member by member (Welford) so that only one member's field is held at a time;
    and the first member's grid and cycle. The members must share the grid and the cycle."""
    mean = m2 = xlat = xlon = cycle = None
    for n, path in enumerate(paths, start=1):
        inc, _, lat, lon, sdate, stime = readincrement(path, layer)
        here = cyclecode(path, sdate, stime)
        if mean is None:
            mean, m2 = np.zeros(inc.shape), np.zeros(inc.shape)
            xlat, xlon, cycle, first = lat, lon, here, path
        elif inc.shape != mean.shape or not (np.array_equal(lat, xlat) and np.array_equal(lon, xlon)):
            raise QuicklookError(f"{path} is not on the grid of {first}")
        elif here != cycle:
            raise QuicklookError(f"{path} is of cycle {here or 'unknown'}, {first} of cycle {cycle or 'unknown'}")
        ppbv = inc.astype(np.float64) * PPBV_PER_PPMV
        delta = ppbv - mean
        mean += delta / n
        m2 += delta * (ppbv - mean)
    return mean, np.sqrt(m2 / (len(paths) - 1)), xlat, xlon, cycle


def drawensemble(paths, out, k, mean, spread, xlat, xlon, cycle, fixed):
    Normalize = plotting()[2]
    extent, shores = mapsetup(xlon, xlat)
    inclow, inchigh, incextend, scaletext = incrementscale(mean[k - 1], fixed)
    top = float(spread[k - 1].max())
    fig = newfigure(ENSEMBLE_FIGSIZE, left=0.05, right=0.96, bottom=0.1, top=0.86, wspace=0.22)
    axes = fig.subplots(1, 2)
    drawmap(fig, axes[0], xlon, xlat, mean[k - 1], Normalize(inclow, inchigh), "RdBu_r", "mean increment",
            "NO2 increment (ppbV)", incextend, extent, shores)
    drawmap(fig, axes[1], xlon, xlat, spread[k - 1], Normalize(0.0, top if top > 0 else 1.0), "magma_r",
            "spread (standard deviation across members)", "NO2 increment spread (ppbV)", "neither",
            extent, shores)
    axes[1].set_ylabel("")
    where = "surface layer" if k == 1 else "layer"
    fig.suptitle(f"NO2 analysis increments of {len(paths)} members {os.path.basename(paths[0])}: "
                 f"{'cycle ' + cycle if cycle else 'cycle unknown'}\n"
                 f"{where} {k} of {len(mean)}: mean increment from {mean[k - 1].min():.4g} to "
                 f"{mean[k - 1].max():.4g} ppbV, largest spread {top:.4g} ppbV; {scaletext}")
    savefigure(fig, out)


def readhistory(path, layer):
    """The mean and RMS increment at the layer per member and cycle of a statistics file:
    {member: [(cycle time, mean, rms)]} in time order; a cycle appended twice counts once, as last written."""
    try:
        with open(path, newline="") as f:
            reader = csv.DictReader(f)
            if not set(CSV_COLUMNS) <= set(reader.fieldnames or ()):
                raise QuicklookError(f"{path} is not a statistics file: its header is not {','.join(CSV_COLUMNS)}")
            series = {}
            for line, row in enumerate(reader, start=2):
                if row["layer"] != str(layer):
                    continue
                try:
                    when = datetime.datetime.strptime(row["cycle"], "%Y%m%d%H")
                    values = float(row["mean_ppbV"]), float(row["rms_ppbV"])
                except (TypeError, ValueError):
                    raise QuicklookError(f"{path} line {line}: no cycle YYYYMMDDHH or no mean and RMS") from None
                series.setdefault(row["member"], {})[when] = values
    except OSError as err:
        raise QuicklookError(f"cannot read {path}: {err.strerror or err}") from None
    except (UnicodeDecodeError, csv.Error) as err:
        raise QuicklookError(f"{path} is not a statistics file: {err}") from None
    if not series:
        raise QuicklookError(f"{path} holds no row of layer {layer}")
    return {member: [(when, *cycles[when]) for when in sorted(cycles)] for member, cycles in sorted(series.items())}


def drawhistory(path, out, layer, series):
    fig = newfigure(HISTORY_FIGSIZE, left=0.08, right=0.97, bottom=0.14, top=0.92, hspace=0.08)
    meanax, rmsax = fig.subplots(2, 1, sharex=True)
    for member, points in series.items():
        times = [when for when, _, _ in points]
        label = f"member {member}" if member else "no member named"
        meanax.plot(times, [mean for _, mean, _ in points], marker="o", label=label)
        rmsax.plot(times, [rms for _, _, rms in points], marker="o", label=label)
    meanax.axhline(0.0, color="grey", linewidth=0.8)
    meanax.set_ylabel("mean increment (ppbV)")
    rmsax.set_ylabel("RMS increment (ppbV)")
    rmsax.set_xlabel("cycle (UTC)")
    meanax.legend(loc="best")
    fig.autofmt_xdate()
    where = "the surface (layer 1)" if layer == 1 else f"layer {layer}"
    fig.suptitle(f"NO2 analysis increment at {where} per cycle: {os.path.basename(path)}")
    savefigure(fig, out)


def runsingle(args):
    path = args.increments[0]
    inc, no2, xlat, xlon, sdate, stime = readincrement(path, args.layer)
    out = args.out or f"{path}.layer{args.layer}.png"
    rows = layerstats(inc.astype(np.float64) * PPBV_PER_PPMV)
    printstats(rows, "increment")
    if args.stats:
        cycle = cyclecode(path, sdate, stime)
        (appendcsv if args.append else writecsv)(args.stats, rows, cycle, args.member)
        print(f"statistics: {args.stats}")
    drawquicklook(path, out, args.layer, len(inc), inc[args.layer - 1], no2, xlat, xlon,
                  cycletext(path, sdate, stime), rows[args.layer - 1], args.fixed)
    return out


def runensemble(args):
    paths = args.increments
    mean, spread, xlat, xlon, cycle = ensemblefields(paths, args.layer)
    out = args.out or f"{paths[0]}.ensemble.layer{args.layer}.png"
    printstats(layerstats(mean), f"mean increment of {len(paths)} members")
    printstats(layerstats(spread), f"spread of {len(paths)} members (standard deviation, N - 1)")
    drawensemble(paths, out, args.layer, mean, spread, xlat, xlon, cycle, args.fixed)
    return out


def runhistory(args):
    series = readhistory(args.history, args.layer)
    out = args.out or f"{args.history}.history.png"
    print("%-10s %-10s %12s %12s" % ("cycle", "member", "mean ppbV", "RMS ppbV"))
    for member, points in series.items():
        for when, mean, rms in points:
            print("%-10s %-10s %12.5g %12.5g" % (f"{when:%Y%m%d%H}", member or "-", mean, rms))
    drawhistory(args.history, out, args.layer, series)
    return out


def run(argv):
    openstdio()
    args = parsearguments(argv)
    if args.history is not None:
        out = runhistory(args)
    elif args.ensemble:
        out = runensemble(args)
    else:
        out = runsingle(args)
    print(f"quick look: {out}")
    return 0


def main(argv):
    try:
        return run(argv)
    except QuicklookError as err:
        sys.stdout.flush()
        sys.stderr.write(f"{PROG}: {err}\n")
        return 1
