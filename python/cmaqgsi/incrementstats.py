"""Statistics of NO2 increments: per layer and over all layers, the surface in one line,
the members' mean and spread, and the statistics files (CSV) written, appended to and
read back per cycle. Needs numpy and netCDF4, never the plotting library."""

import datetime
import sys
from typing import Dict, Iterator, List, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np

from .fileio import NotAppended, appendlines, writewhole
from .incrementfile import cyclecode, readincrement, readsurface, readwith
from .quicklookerror import QuicklookError, cannotwrite
from .surface import summaryline

# The tool that reads the statistics files back, as its warnings name it.
PROG = "cmaqgsi-quicklook"
PPBV_PER_PPMV = 1000.0
CSV_COLUMNS = ("cycle", "member", "layer", "mean_ppbV", "rms_ppbV", "min_ppbV", "max_ppbV", "changed")

# Mean, RMS, min, max and the number of non-zero cells, in ppbV.
Stats = Tuple[float, float, float, float, int]
# The same after the layer's number, or "all" for every layer.
Row = Tuple[Union[int, str], float, float, float, float, int]
# Per member, (cycle time, mean, RMS) in time order.
History = Dict[str, List[Tuple[datetime.datetime, float, float]]]


class Ensemble(NamedTuple):
    """The members' mean increment and spread in ppbV over every layer, the first member's grid and cycle."""

    mean: np.ndarray
    spread: np.ndarray
    xlat: np.ndarray
    xlon: np.ndarray
    cycle: str


def fieldstats(ppbv: np.ndarray) -> Stats:
    """Mean, RMS, min, max and the number of non-zero cells of a field in ppbV."""
    return (
        float(ppbv.mean()),
        float(np.sqrt(np.mean(ppbv * ppbv))),
        float(ppbv.min()),
        float(ppbv.max()),
        int(np.count_nonzero(ppbv)),
    )


def layerstats(field: np.ndarray) -> List[Row]:
    """One row per layer of a (lev, south-north, west-east) field in ppbV, then the row "all" over every layer."""
    field = np.asarray(field, dtype=np.float64)
    rows: List[Row] = [(k, *fieldstats(layer)) for k, layer in enumerate(field, start=1)]
    rows.append(("all", *fieldstats(field)))
    return rows


def incrementrows(inc: np.ndarray) -> List[Row]:
    """The rows of layerstats of an increment stored in ppmV."""
    return layerstats(inc.astype(np.float64) * PPBV_PER_PPMV)


def surfacesummary(path: str) -> str:
    """The increment at the surface in one line, for the runner's story and the suite's label.
    Raises QuicklookError with the fault of the file."""
    surface = readwith(path, 1, readsurface)
    return summaryline(*fieldstats(np.asarray(surface, dtype=np.float64) * PPBV_PER_PPMV))


def printstats(rows: Sequence[Row], title: str) -> None:
    """The layers that changed, then the total line: in a deep grid most layers lie above
    anything the observations reach and hold zeros only."""
    layers = rows[:-1]
    changed = [row for row in layers if row[-1] > 0]
    print(f"{title}: {len(changed)} of {len(layers)} layers changed (unchanged layers not listed)")
    print("%5s %12s %12s %12s %12s %8s" % ("layer", "mean ppbV", "RMS ppbV", "min ppbV", "max ppbV", "changed"))
    for k, mean, rms, low, high, count in [*changed, *rows[-1:]]:
        print("%5s %12.5g %12.5g %12.5g %12.5g %8d" % (k, mean, rms, low, high, count))


def csvlines(rows: Sequence[Row], cycle: str, member: str) -> List[str]:
    return [",".join([cycle, member, str(k), *(repr(v) for v in values)]) for k, *values in rows]


def writecsv(path: str, rows: Sequence[Row], cycle: str, member: str) -> None:
    """The statistics file written anew, whole or not at all."""
    text = "\n".join([",".join(CSV_COLUMNS), *csvlines(rows, cycle, member)]) + "\n"
    try:
        writewhole(path, text)
    except OSError as err:
        raise cannotwrite(path, err) from None


def appendcsv(path: str, rows: Sequence[Row], cycle: str, member: str) -> None:
    """Append one cycle's rows to a member's statistics file in one write, the header only into an
    empty file. A write cut short (a full disk) is taken back; a line cut by a kill is ended first,
    so that it stands alone for the readers to skip and this cycle's rows still count."""
    appendstats(path, ",".join(CSV_COLUMNS) + "\n", "\n".join(csvlines(rows, cycle, member)) + "\n", "statistics file")


def appendstats(path: str, header: str, body: str, what: str) -> None:
    """One cycle's lines appended in one write, the header only into an empty file; a fault of
    the file is the quick look's."""
    try:
        appendlines(path, body, header, what, endcut=True)
    except NotAppended as err:
        raise QuicklookError(str(err)) from None
    except OSError as err:
        raise cannotwrite(path, err) from None


def statsrows(path: str, columns: Sequence[str] = CSV_COLUMNS) -> Iterator[Tuple[int, Dict[str, str]]]:
    """The rows of a statistics file with their line numbers. A line that is not a whole row (cut by a
    kill, or the last one without its newline) is skipped with a warning on standard error; every
    later line counts. Raises QuicklookError when the file cannot be read or its header differs."""
    try:
        with open(path, "rb") as f:
            lines = f.read().split(b"\n")
    except OSError as err:
        raise QuicklookError(f"cannot read {path}: {err.strerror or err}") from None
    # What follows the last newline is a line cut short, or nothing.
    last = lines.pop()
    header = lines[0].decode(errors="replace").split(",") if lines else []
    if not set(columns) <= set(header):
        raise QuicklookError(f"{path} is not a statistics file: its header is not {','.join(columns)}")
    for number, line in enumerate(lines[1:] + ([last] if last else []), start=2):
        try:
            fields = line.decode().split(",")
        except UnicodeDecodeError:
            fields = []
        if len(fields) != len(header) or (number == len(lines) + 1 and last):
            sys.stderr.write(f"{PROG}: warning: {path} line {number} is not a whole row (cut short?): skipped\n")
            continue
        yield number, dict(zip(header, fields))


def cyclerows(
    path: str, layer: int, names: Sequence[str], what: str, columns: Sequence[str] = CSV_COLUMNS
) -> Iterator[Tuple[Dict[str, str], datetime.datetime, Tuple[float, ...]]]:
    """(row, cycle time, the named numbers) of each row of the layer in a statistics file; a row
    without a cycle YYYYMMDDHH or the numbers (`what`) is skipped with a warning, as a line cut short."""
    for line, row in statsrows(path, columns):
        if row["layer"] != str(layer):
            continue
        try:
            if len(row["cycle"]) != 10:
                raise ValueError
            when = datetime.datetime.strptime(row["cycle"], "%Y%m%d%H")
            values = tuple(float(row[name]) for name in names)
        except ValueError:
            sys.stderr.write(f"{PROG}: warning: {path} line {line}: no cycle YYYYMMDDHH or no {what}: skipped\n")
            continue
        yield row, when, values


def readhistory(path: str, layer: int) -> History:
    """The mean and RMS increment at the layer per member and cycle of a statistics file:
    {member: [(cycle time, mean, rms)]} in time order; a cycle appended twice counts once, as last written.
    A row that does not hold a cycle, a mean and an RMS is skipped with a warning, as a line cut short."""
    series: Dict[str, Dict[datetime.datetime, Tuple[float, ...]]] = {}
    for row, when, values in cyclerows(path, layer, ("mean_ppbV", "rms_ppbV"), "mean and RMS"):
        series.setdefault(row["member"], {})[when] = values
    if not series:
        raise QuicklookError(f"{path} holds no row of layer {layer}")
    return {member: [(when, *cycles[when]) for when in sorted(cycles)] for member, cycles in sorted(series.items())}


def ensemblefields(paths: Sequence[str], layer: int) -> Ensemble:
    """The members' mean increment and spread (sample standard deviation, N - 1) in ppbV over every
    layer, summed member by member (Welford) so that only one member's field is held at a time;
    and the first member's grid and cycle. The members must share the grid and the cycle."""
    mean: Optional[np.ndarray] = None
    m2 = xlat = xlon = cycle = first = None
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
    return Ensemble(mean, np.sqrt(m2 / (len(paths) - 1)), xlat, xlon, cycle)
