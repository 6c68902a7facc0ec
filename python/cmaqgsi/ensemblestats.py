"""The ensemble of one cycle at a glance: every member's background (its first guess) and analysis
(the ensemble analysis's sigf00 for it) read as the ensemble analysis took and gave them, their
ensemble mean and spread per cell, and per layer the rows of LOGDIR/ensemble.stats.csv, read back
per cycle for the history. Needs numpy and netCDF4, never the plotting library.

The spread of a cell is the standard deviation across the members (sample, N - 1); a layer's
spread is the root of its cells' mean variance, so that shrinking every member's departure from
the mean by a factor shrinks the layer's spread by exactly that factor."""

import datetime
from typing import Dict, List, NamedTuple, Sequence, Tuple

import netCDF4
import numpy as np

from .incrementfile import numericvariable, readwith
from .incrementstats import PPBV_PER_PPMV, appendstats, cyclerows
from .quicklookerror import QuicklookError

CSV_COLUMNS = (
    "cycle",
    "layer",
    "members",
    "background_mean_ppbV",
    "analysis_mean_ppbV",
    "mean_increment_ppbV",
    "mean_increment_rms_ppbV",
    "background_spread_ppbV",
    "analysis_spread_ppbV",
    "spread_reduction",
)
# Per cycle, (cycle time, mean increment, its RMS, background spread, analysis spread) at one layer.
EnsembleHistory = List[Tuple[datetime.datetime, float, float, float, float]]


class Member(NamedTuple):
    """A member's NO2 in ppbV over (lev, south-north, west-east), and the grid's coordinates."""

    no2: np.ndarray
    xlat: np.ndarray
    xlon: np.ndarray


class Fields(NamedTuple):
    """The ensemble's mean and spread per cell of the backgrounds and the analyses, in ppbV."""

    bgmean: np.ndarray
    anmean: np.ndarray
    bgspread: np.ndarray
    anspread: np.ndarray
    xlat: np.ndarray
    xlon: np.ndarray
    members: int


def readlayout(ds: netCDF4.Dataset, path: str, layer: int) -> Member:
    no2var = numericvariable(ds, path, "NO2")
    shape = no2var.shape
    if len(shape) != 4 or shape[0] < 1 or min(shape[1:]) < 1:
        raise QuicklookError(f"variable NO2 in {path} has shape {shape}, expected (time, lev, south-north, west-east)")
    no2 = np.asarray(no2var[0], dtype=np.float64) * PPBV_PER_PPMV
    grid = (shape[0], *shape[2:])
    xlat = np.asarray(numericvariable(ds, path, "XLAT", grid)[0], dtype=np.float64)
    xlon = np.asarray(numericvariable(ds, path, "XLONG", grid)[0], dtype=np.float64)
    return Member(no2, xlat, xlon)


def readmember(path: str) -> Member:
    """A first guess or an analysis in the first-guess layout: NO2 (ppmV) of its first record, XLAT, XLONG."""
    return readwith(path, 1, readlayout)


def meanandspread(paths: Sequence[str], first: Member, firstpath: str) -> Tuple[np.ndarray, np.ndarray]:
    """The members' mean and spread per cell, summed member by member (Welford), one field held at a time."""
    mean = np.zeros(first.no2.shape)
    m2 = np.zeros(first.no2.shape)
    for n, path in enumerate(paths, start=1):
        member = first if n == 1 else readmember(path)
        if member.no2.shape != mean.shape or not np.array_equal(member.xlat, first.xlat):
            raise QuicklookError(f"{path} is not on the grid of {firstpath}")
        delta = member.no2 - mean
        mean += delta / n
        m2 += delta * (member.no2 - mean)
    return mean, np.sqrt(m2 / (len(paths) - 1))


def ensemblefields(backgrounds: Sequence[str], analyses: Sequence[str]) -> Fields:
    """Mean and spread of the members' backgrounds and analyses (member order alike in both lists)."""
    if len(backgrounds) != len(analyses):
        raise QuicklookError(f"{len(backgrounds)} backgrounds but {len(analyses)} analyses: one of each per member")
    if len(backgrounds) < 2:
        raise QuicklookError("an ensemble's spread needs two members or more")
    first = readmember(backgrounds[0])
    bgmean, bgspread = meanandspread(backgrounds, first, backgrounds[0])
    anmean, anspread = meanandspread(analyses, readmember(analyses[0]), analyses[0])
    if anmean.shape != bgmean.shape:
        raise QuicklookError(f"{analyses[0]} is not on the grid of {backgrounds[0]}")
    return Fields(bgmean, anmean, bgspread, anspread, first.xlat, first.xlon, len(backgrounds))


def layerspread(spread: np.ndarray) -> float:
    return float(np.sqrt(np.mean(spread * spread)))


def layerrows(f: Fields) -> List[Tuple[int, int, float, float, float, float, float, float, float]]:
    """Per layer: its number, the members, the domain means of the background and analysis means,
    the mean increment's domain mean and RMS, the background's and the analysis's spread and the
    spread's reduction (1 - after / before; 0 where there was no spread)."""
    rows = []
    for k in range(f.bgmean.shape[0]):
        increment = f.anmean[k] - f.bgmean[k]
        before, after = layerspread(f.bgspread[k]), layerspread(f.anspread[k])
        rows.append(
            (
                k + 1,
                f.members,
                float(f.bgmean[k].mean()),
                float(f.anmean[k].mean()),
                float(increment.mean()),
                float(np.sqrt(np.mean(increment * increment))),
                before,
                after,
                1.0 - after / before if before > 0 else 0.0,
            )
        )
    return rows


def printrows(rows: Sequence[Tuple], cycle: str) -> None:
    print(f"ensemble of {rows[0][1]} members, cycle {cycle}: spread is the standard deviation across members (N - 1)")
    print(
        "%5s %12s %12s %12s %12s %12s %12s %9s"
        % ("layer", "bg mean", "an mean", "mean inc", "inc RMS", "bg spread", "an spread", "reduction")
    )
    for k, _, bg, an, inc, rms, before, after, cut in rows:
        print("%5d %12.5g %12.5g %12.5g %12.5g %12.5g %12.5g %9.4f" % (k, bg, an, inc, rms, before, after, cut))
    print("(ppbV; reduction = 1 - analysis spread / background spread)")


def appendrows(path: str, rows: Sequence[Tuple], cycle: str) -> None:
    """Appends one cycle's rows in one write, the header once, as the members' statistics files are."""
    body = "".join(",".join([cycle, str(k), str(n), *(repr(v) for v in values)]) + "\n" for k, n, *values in rows)
    appendstats(path, ",".join(CSV_COLUMNS) + "\n", body, "ensemble statistics file")


def isensemblefile(path: str) -> bool:
    """Whether a statistics file is the ensemble's (its header), not a member's."""
    try:
        with open(path, "rb") as f:
            head = f.readline().decode(errors="replace").rstrip("\n").split(",")
    except OSError as err:
        raise QuicklookError(f"cannot read {path}: {err.strerror or err}") from None
    return set(CSV_COLUMNS) <= set(head)


def readensemblehistory(path: str, layer: int) -> EnsembleHistory:
    """The ensemble's mean increment, its RMS and the spread before and after at the layer per cycle, in
    time order; a cycle appended twice counts once, as last written; a row cut short is skipped with a warning."""
    cycles: Dict[datetime.datetime, Tuple[float, float, float, float]] = {}
    names = ("mean_increment_ppbV", "mean_increment_rms_ppbV", "background_spread_ppbV", "analysis_spread_ppbV")
    for _, when, values in cyclerows(path, layer, names, "numbers", CSV_COLUMNS):
        cycles[when] = values  # type: ignore[assignment]
    if not cycles:
        raise QuicklookError(f"{path} holds no row of layer {layer}")
    return [(when, *cycles[when]) for when in sorted(cycles)]
