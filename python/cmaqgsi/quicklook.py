"""cmaqgsi-quicklook: maps and statistics of NO2 analysis increments.

Reads the updater's increment file (INCNO2 and NO2 in ppmV over time, lev,
south-north, west-east; XLAT and XLONG; SDATE and STIME), prints the increment's
statistics for the layers it changed and over all layers, optionally writes or
appends them as CSV, and draws one PNG with the background, the analysis and the
increment at one layer, with coastlines and lake shores, in the grid's own map
projection when --grid or the file gives it (else on longitude and latitude). --ensemble draws the
members' mean increment and spread; --analysis-ensemble the statistics and the map
of an ensemble analysis (every member's first guess and analysis); --history
draws the statistics files' increments per cycle (the members' and the
ensemble's at once).

This module is the command line and its three ways to run; the work is done in
incrementfile (reading and checks), incrementstats (statistics and statistics
files), shorelines and figures. Those load numpy and netCDF4, so they are
imported once main has found both.
"""

import argparse
import importlib
import math
import os
import sys
from typing import List, Optional

from . import commandline, openstdio
from .quicklookerror import NEEDS, QuicklookError

PROG = "cmaqgsi-quicklook"
# The picture's formats, by the output's extension.
FORMATS = (".png", ".pdf", ".svg")


def isnetcdf(path: str) -> bool:
    """Whether the file begins as a netCDF file does (classic or HDF5): an increment file among
    --history's statistics files."""
    try:
        with open(path, "rb") as f:
            head = f.read(4)
    except OSError:
        return False
    return head[:3] == b"CDF" or head == b"\x89HDF"


def parsearguments(argv: List[str]) -> argparse.Namespace:
    parser = commandline(
        PROG,
        "Draw the background, the analysis and the NO2 increment of one increment file at one\n"
        "layer and print the increment's statistics; with --ensemble, the members' mean increment\n"
        "and spread; with --analysis-ensemble, the ensemble's mean and spread before and after an\n"
        "ensemble analysis; with --history, the increment per cycle from statistics files.",
        "environment:\n"
        "  CARTOPY_DATA_DIR  shoreline shape files (default /usr/share/cartopy/data)\n"
        "  XDG_CACHE_HOME    where shorelines cut to a grid are kept (default ~/.cache)\n\n"
        "Exit status 0; 1 for a fault of an input or an output, 2 for a malformed command line;\n"
        "each with one line on standard error.\n\n"
        "Example:\n"
        "  cmaqgsi-quicklook incno2.2020070112 --range -5 5 --stats stats.csv --append --member 1",
    )
    parser.add_argument(
        "increments",
        metavar="INCREMENT_FILE",
        nargs="*",
        help="the updater's increment file incno2.<date>; with --ensemble, one per member",
    )
    parser.add_argument(
        "--out",
        metavar="PICTURE",
        help="picture to write, PNG, PDF or SVG by its extension (default: a PNG beside the first input, "
        "INCREMENT_FILE.layerK.png, or STATS_CSV.history.png)",
    )
    parser.add_argument(
        "--layer",
        metavar="K",
        type=int,
        default=1,
        help="layer to draw, 1 (the surface) to the file's number of layers; default 1",
    )
    parser.add_argument(
        "--range",
        metavar=("LOW", "HIGH"),
        type=float,
        nargs=2,
        dest="fixed",
        help="fixed colour scale of the increment in ppbV (default: from the picture's values)",
    )
    parser.add_argument(
        "--grid",
        metavar="GRIDCRO2D",
        help="the grid file whose map projection (GDTYP, P_ALP, P_BET, P_GAM, XCENT, YCENT, XORIG, ...) the maps "
        "are drawn in (default: the increment file's own, if it carries one; else longitude and latitude)",
    )
    parser.add_argument(
        "--levels",
        metavar="FILE",
        help="a met file (METCRO3D: ZH, PRES) or a first guess (PDASH) that tells the layer's height or pressure",
    )
    parser.add_argument("--stats", metavar="CSV", help="also write the statistics as CSV")
    parser.add_argument(
        "--append", action="store_true", help="append the rows to the --stats file, its header written once"
    )
    parser.add_argument("--member", metavar="M", default="", help="member name for the CSV's member column")
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument(
        "--ensemble", action="store_true", help="draw the mean increment and the spread of the members' increment files"
    )
    mode.add_argument(
        "--history",
        metavar="STATS_CSV",
        nargs="+",
        help="draw the mean and RMS increment per cycle of statistics files (layer K): every member's and "
        "the ensemble's (ensemble.stats.csv, drawn heavier, with its spread before and after)",
    )
    mode.add_argument(
        "--analysis-ensemble",
        action="store_true",
        help="the ensemble's statistics per layer and its map (background mean, analysis mean, mean "
        "increment, spread before and after) from --backgrounds and --analyses",
    )
    parser.add_argument("--backgrounds", metavar="FIRSTGUESS", nargs="+", default=[], help="every member's first guess")
    parser.add_argument("--analyses", metavar="SIGF00", nargs="+", default=[], help="every member's analysis")
    parser.add_argument("--cycle", metavar="YYYYMMDDHH", default="", help="the cycle, for the CSV and the title")
    args = parser.parse_args(argv)
    if args.analysis_ensemble:
        if args.increments:
            parser.error("--analysis-ensemble takes no increment file: --backgrounds and --analyses")
        if len(args.backgrounds) < 2 or len(args.backgrounds) != len(args.analyses):
            parser.error("--analysis-ensemble needs --backgrounds and --analyses of the same two members or more")
        if not (len(args.cycle) == 10 and args.cycle.isdigit()):
            parser.error("--analysis-ensemble needs --cycle YYYYMMDDHH")
        if args.member:
            parser.error("--analysis-ensemble takes no --member")
    elif args.backgrounds or args.analyses or args.cycle:
        parser.error("--backgrounds, --analyses and --cycle go with --analysis-ensemble")
    if args.history is not None:
        if args.increments or any(map(isnetcdf, args.history)):
            parser.error("--history takes no increment file")
        if args.stats or args.fixed or args.grid or args.levels:
            parser.error("--history takes neither --stats, --range, --grid nor --levels")
    elif args.ensemble:
        if len(args.increments) < 2:
            parser.error("--ensemble needs the increment files of two members or more")
        if args.stats or args.member:
            parser.error("--ensemble takes neither --stats nor --member")
    elif len(args.increments) != 1 and not args.analysis_ensemble:
        parser.error("one increment file is drawn at a time (several: --ensemble)")
    if args.out is not None and os.path.splitext(args.out)[1].lower() not in FORMATS:
        parser.error(f"--out must end in {', '.join(FORMATS)} (the picture's format), not {args.out}")
    if args.append and not args.stats:
        parser.error("--append needs --stats")
    if args.fixed and not (all(map(math.isfinite, args.fixed)) and args.fixed[0] < args.fixed[1]):
        parser.error("--range needs finite LOW < HIGH")
    if any(c in args.member for c in ',"\r\n'):
        parser.error("--member may not hold a comma, a quote or a line break")
    return args


def layerline(args: argparse.Namespace, nlev: int, sdate: Optional[int], stime: Optional[int]) -> str:
    """The layer's height and pressure from --levels, for the title, printed as well; empty without it."""
    if not args.levels:
        return ""
    from .incrementfile import layertext

    text = layertext(args.levels, nlev, args.layer, sdate, stime)
    print(f"layer {args.layer} of {nlev}: {text.strip(' ()') or 'no height or pressure in ' + args.levels}")
    return text


def runsingle(args: argparse.Namespace) -> str:
    from .figures import drawquicklook
    from .incrementfile import cyclecode, cycletext, gridprojection, readincrement
    from .incrementstats import appendcsv, incrementrows, printstats, writecsv

    path = args.increments[0]
    fields = readincrement(path, args.layer)
    out = args.out or f"{path}.layer{args.layer}.png"
    rows = incrementrows(fields.inc)
    printstats(rows, "increment")
    if args.stats:
        cycle = cyclecode(path, fields.sdate, fields.stime)
        (appendcsv if args.append else writecsv)(args.stats, rows, cycle, args.member)
        print(f"statistics: {args.stats}")
    projection = gridprojection(args.grid, path, fields.xlon, fields.xlat)
    layername = layerline(args, len(fields.inc), fields.sdate, fields.stime)
    drawquicklook(
        path,
        out,
        args.layer,
        fields,
        cycletext(path, fields.sdate, fields.stime),
        rows[args.layer - 1],
        args.fixed,
        projection,
        layername,
    )
    return out


def runensemble(args: argparse.Namespace) -> str:
    from .figures import drawensemble
    from .incrementfile import cyclestamp, gridprojection
    from .incrementstats import ensemblefields, layerstats, printstats

    paths = args.increments
    ensemble = ensemblefields(paths, args.layer)
    out = args.out or f"{paths[0]}.ensemble.layer{args.layer}.png"
    printstats(layerstats(ensemble.mean), f"mean increment of {len(paths)} members")
    printstats(layerstats(ensemble.spread), f"spread of {len(paths)} members (standard deviation, N - 1)")
    projection = gridprojection(args.grid, paths[0], ensemble.xlon, ensemble.xlat)
    layername = layerline(args, len(ensemble.mean), *cyclestamp(ensemble.cycle))
    drawensemble(paths, out, args.layer, ensemble, args.fixed, projection, layername)
    return out


def runanalysisensemble(args: argparse.Namespace) -> str:
    from .ensemblestats import appendrows, ensemblefields, layerrows, printrows
    from .figures import drawanalysisensemble
    from .incrementfile import cyclestamp, gridprojection

    fields = ensemblefields(args.backgrounds, args.analyses)
    if not 1 <= args.layer <= fields.bgmean.shape[0]:
        raise QuicklookError(f"layer {args.layer} is outside 1..{fields.bgmean.shape[0]} of {args.backgrounds[0]}")
    rows = layerrows(fields)
    printrows(rows, args.cycle)
    if args.stats:
        if not args.append:
            raise QuicklookError("--analysis-ensemble appends its rows: give --stats CSV --append")
        appendrows(args.stats, rows, args.cycle)
        print(f"statistics: {args.stats}")
    out = args.out or f"{args.analyses[0]}.ensemble.layer{args.layer}.png"
    projection = gridprojection(args.grid, args.backgrounds[0], fields.xlon, fields.xlat)
    layername = layerline(args, len(fields.bgmean), *cyclestamp(args.cycle))
    drawanalysisensemble(out, args.layer, fields, args.cycle, rows[args.layer - 1], args.fixed, projection, layername)
    return out


def runhistory(args: argparse.Namespace) -> str:
    from .ensemblestats import isensemblefile, readensemblehistory
    from .figures import drawhistory
    from .incrementstats import History, readhistory

    series: History = {}
    ensemble = None
    for path in args.history:
        if isensemblefile(path):
            if ensemble is not None:
                raise QuicklookError(f"--history takes one ensemble statistics file, {path} is a second")
            ensemble = readensemblehistory(path, args.layer)
            continue
        for member, points in readhistory(path, args.layer).items():
            if member in series:
                raise QuicklookError(f"member {member or '(unnamed)'} is in two of the statistics files")
            series[member] = points
    out = args.out or f"{args.history[0]}.history.png"
    print("%-10s %-10s %12s %12s %12s %12s" % ("cycle", "member", "mean ppbV", "RMS ppbV", "bg spread", "an spread"))
    for member, points in series.items():
        for when, mean, rms in points:
            print("%-10s %-10s %12.5g %12.5g" % (f"{when:%Y%m%d%H}", member or "-", mean, rms))
    for when, mean, rms, before, after in ensemble or []:
        print("%-10s %-10s %12.5g %12.5g %12.5g %12.5g" % (f"{when:%Y%m%d%H}", "ensemble", mean, rms, before, after))
    named = args.history[0] if len(args.history) == 1 else f"{len(args.history)} statistics files"
    drawhistory(named, out, args.layer, series, ensemble)
    return out


def run(argv: List[str]) -> int:
    openstdio()
    args = parsearguments(argv)
    if args.history is not None:
        out = runhistory(args)
    elif args.analysis_ensemble:
        out = runanalysisensemble(args)
    elif args.ensemble:
        out = runensemble(args)
    else:
        out = runsingle(args)
    print(f"quick look: {out}")
    return 0


def missinglibrary() -> Optional[ImportError]:
    """Why numpy or netCDF4 cannot be loaded, or None. Asked before anything else, even --help."""
    for name in ("numpy", "netCDF4"):
        try:
            importlib.import_module(name)
        except ImportError as err:
            return err
    return None


def main(argv: List[str]) -> int:
    missing = missinglibrary()
    if missing is not None:
        sys.stderr.write(f"{PROG}: {NEEDS}: {missing}\n")
        return 1
    try:
        return run(argv)
    except QuicklookError as err:
        sys.stdout.flush()
        sys.stderr.write(f"{PROG}: {err}\n")
        return 1
