"""The quick look's pictures: the background, the analysis and the increment of one
file at one layer; the members' mean increment and spread; a statistics file's
increments per cycle. Colour scales, map extents and the drawing of a map are here
too. The plotting library is loaded on the first figure, not at import."""

import datetime
import functools
import math
import os
import warnings
from typing import TYPE_CHECKING, Any, BinaryIO, List, NamedTuple, Optional, Sequence, Tuple

import numpy as np

from .fileio import writewhole
from .gridprojection import Projection, cellbounds, describe, project
from .incrementfile import Increment
from .incrementstats import PPBV_PER_PPMV, Ensemble, History, Row

if TYPE_CHECKING:
    from .ensemblestats import EnsembleHistory, Fields
from .quicklookerror import NEEDS, QuicklookError, cannotwrite
from .shorelines import Extent, shorelines

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.colors import Normalize
    from matplotlib.figure import Figure

DPI = 100
# Pixel sizes at 100 dots per inch: three maps side by side, two maps, two time series.
FIGSIZE = (18.0, 6.5)
ENSEMBLE_FIGSIZE = (12.5, 6.5)
HISTORY_FIGSIZE = (12.0, 7.0)
ANALYSIS_ENSEMBLE_FIGSIZE = (18.0, 11.5)
ENSEMBLE_HISTORY_FIGSIZE = (12.0, 9.5)
# The ensemble's line among the members' in the history: heavier, and black.
ENSEMBLE_LINE = {"color": "black", "linewidth": 3.0}
# At most this many ticks along the history's time axis, each at a cycle.
MAX_TICKS = 12


# Parallels and meridians on a projected map: the finest spacing (degrees) that leaves a few lines.
GRATICULE_STEPS = (0.5, 1.0, 2.0, 5.0, 10.0, 20.0, 30.0)


class MapGrid(NamedTuple):
    """Where a map's cells lie (degrees), the map's limits and the shorelines drawn on it; on a
    projected grid the limits, shorelines and graticule are on the grid's plane (km)."""

    xlon: np.ndarray
    xlat: np.ndarray
    extent: Extent
    shores: List[np.ndarray]
    projection: Optional[Projection] = None
    graticule: Sequence[Tuple[str, np.ndarray]] = ()


class Panel(NamedTuple):
    """One map's field (ppbV) and how it is coloured and named."""

    values: np.ndarray
    norm: "Normalize"
    cmap: str
    title: str
    label: str
    extend: str  # the colour bar's arrows: "neither", "min", "max" or "both"


def concentrationscale(background: np.ndarray, analysis: np.ndarray) -> Tuple[float, float, bool]:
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


def incrementreach(increment: np.ndarray) -> float:
    """The half-width of the increment's scale, symmetric about zero so that white means unchanged."""
    finite = np.abs(increment[np.isfinite(increment)])
    reach = float(finite.max()) if finite.size else 0.0
    return reach if reach > 0 else 1.0


def incrementscale(increment: np.ndarray, fixed: Optional[Sequence[float]]) -> Tuple[float, float, str, str]:
    """Limits, the colour bar's arrows and the words for the title of the increment's scale:
    the fixed range when given, so that cycles and members compare by eye; else symmetric about zero."""
    if fixed:
        low, high = fixed
        below, above = bool((increment < low).any()), bool((increment > high).any())
        extend = {(False, False): "neither", (True, False): "min", (False, True): "max"}.get((below, above), "both")
        return low, high, extend, f"fixed colour scale {low:g} to {high:g} ppbV"
    reach = incrementreach(increment)
    return -reach, reach, "neither", "colour scale from this picture's values"


def mapextent(xlon: np.ndarray, xlat: np.ndarray) -> Extent:
    """The map's limits: the outer edges of the grid's cells, half a cell beyond the outer centres."""

    def edges(values: np.ndarray, axis: int) -> Tuple[float, float]:
        step = np.abs(np.diff(values, axis=axis)).max() if values.shape[axis] > 1 else 0.5
        return float(values.min() - step / 2), float(values.max() + step / 2)

    west, east = edges(xlon, 1)
    south, north = edges(xlat, 0)
    return west, east, south, north


def plotting() -> Tuple[Any, Any, Any, Any]:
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


def newfigure(size: Tuple[float, float], **margins: float) -> "Figure":
    """A figure with fixed margins: working the layout out from the texts' sizes would take
    longer than drawing the maps."""
    FigureCanvasAgg, Figure, _, _ = plotting()
    fig = Figure(figsize=size, dpi=DPI)
    FigureCanvasAgg(fig)
    fig.subplots_adjust(**margins)
    return fig


def drawmap(fig: "Figure", ax: "Axes", grid: MapGrid, panel: Panel) -> None:
    if grid.projection is not None:
        drawprojected(fig, ax, grid, panel)
        return
    LineCollection = plotting()[3]
    with warnings.catch_warnings():
        # On a projected grid latitude varies along a row; the cell edges
        # halfway between centres are still right for a smooth grid.
        warnings.filterwarnings("ignore", message="The input coordinates to pcolormesh")
        mesh = ax.pcolormesh(grid.xlon, grid.xlat, panel.values, norm=panel.norm, cmap=panel.cmap, shading="auto")
    if grid.shores:
        # All shorelines in one collection: one draw call per map.
        ax.add_collection(LineCollection(grid.shores, colors="black", linewidths=0.6), autolim=False)
    west, east, south, north = grid.extent
    ax.set_xlim(west, east)
    ax.set_ylim(south, north)
    ax.set_title(panel.title)
    ax.set_xlabel("longitude (degree_east)")
    ax.set_ylabel("latitude (degree_north)")
    # Degrees of longitude shrink with latitude: keep the map's proportions.
    ax.set_aspect(1.0 / max(np.cos(np.radians(np.nanmean(grid.xlat))), 0.1))
    fig.colorbar(mesh, ax=ax, shrink=0.85, fraction=0.06, pad=0.03, label=panel.label, extend=panel.extend)


def drawprojected(fig: "Figure", ax: "Axes", grid: MapGrid, panel: Panel) -> None:
    """The map on the grid's own plane: its cells are the plane's squares, drawn as one image;
    shorelines and a graticule of parallels and meridians are projected onto it."""
    LineCollection = plotting()[3]
    west, east, south, north = grid.extent
    image = ax.imshow(
        panel.values,
        origin="lower",
        extent=(west, east, south, north),
        interpolation="nearest",
        norm=panel.norm,
        cmap=panel.cmap,
    )
    lines = [line for _, line in grid.graticule]
    if lines:
        ax.add_collection(LineCollection(lines, colors="0.45", linewidths=0.4, linestyles=":"), autolim=False)
        for text, line in grid.graticule:
            inside = (line[:, 0] >= west) & (line[:, 0] <= east) & (line[:, 1] >= south) & (line[:, 1] <= north)
            if inside.any():
                x, y = line[np.flatnonzero(inside)[0]]
                ax.text(x, y, text, fontsize=7, color="0.3", clip_on=True)
    if grid.shores:
        ax.add_collection(LineCollection(grid.shores, colors="black", linewidths=0.6), autolim=False)
    ax.set_xlim(west, east)
    ax.set_ylim(south, north)
    ax.set_aspect("equal")
    ax.set_title(panel.title)
    # Both axes named below the map: beside it, the name would fall outside the picture's margin.
    ax.set_xlabel(f"x, y (km): {describe(grid.projection)}" if grid.projection else "x, y (km)")
    ax.set_ylabel("")
    fig.colorbar(image, ax=ax, shrink=0.85, fraction=0.06, pad=0.03, label=panel.label, extend=panel.extend)


def savefigure(fig: "Figure", out: str) -> None:
    """The picture in the format its name's extension says (PNG unless .pdf or .svg)."""
    kind = os.path.splitext(out)[1].lower()

    def draw(f: BinaryIO) -> None:
        if kind in (".pdf", ".svg"):
            fig.savefig(f, format=kind[1:])
        else:
            # The fastest deflate level: a quarter of the drawing time saved for a
            # somewhat larger file.
            fig.canvas.print_png(f, pil_kwargs={"compress_level": 1})

    try:
        writewhole(out, draw)
    except OSError as err:
        raise cannotwrite(out, err) from None


def graticulestep(extent: Extent) -> float:
    span = max(extent[1] - extent[0], extent[3] - extent[2])
    return next((step for step in GRATICULE_STEPS if span / step <= 8), GRATICULE_STEPS[-1])


def graticule(projection: Projection, extent: Extent) -> List[Tuple[str, np.ndarray]]:
    """Parallels and meridians across the grid's longitudes and latitudes, on its plane (km), each with its label."""
    west, east, south, north = extent
    step = graticulestep(extent)
    lines = []
    along = np.linspace(south - step, north + step, 60)
    for lon in np.arange(np.floor(west / step) * step, east + step, step):
        x, y = project(projection, np.full_like(along, lon), along)
        lines.append((f"{lon:g}", np.column_stack([x, y]) / 1000.0))
    across = np.linspace(west - step, east + step, 120)
    for lat in np.arange(np.floor(south / step) * step, north + step, step):
        if abs(lat) <= 90.0:
            x, y = project(projection, across, np.full_like(across, lat))
            lines.append((f"{lat:g}", np.column_stack([x, y]) / 1000.0))
    return [(text, line[np.isfinite(line).all(axis=1)]) for text, line in lines]


def mapsetup(xlon: np.ndarray, xlat: np.ndarray, projection: Optional[Projection] = None) -> MapGrid:
    """The map's cells, extent and shorelines; the note when there are none is printed. With the
    grid's projection the map lies on its plane, in km."""
    extent = mapextent(xlon, xlat)
    if projection is not None:
        # The cells' outer edges reach beyond their centres' longitudes and latitudes: a cell more all round.
        west, east, south, north = extent
        dlon, dlat = (east - west) / max(xlon.shape[1], 1), (north - south) / max(xlat.shape[0], 1)
        extent = (west - dlon, east + dlon, max(south - dlat, -90.0), min(north + dlat, 90.0))
    shores, note = shorelines(extent)
    if note:
        print(note)
    if projection is None:
        return MapGrid(xlon, xlat, extent, shores)
    onplane = []
    for line in shores:
        x, y = project(projection, line[:, 0], line[:, 1])
        onplane.append(np.column_stack([x, y]) / 1000.0)
    bounds = tuple(v / 1000.0 for v in cellbounds(projection))
    return MapGrid(xlon, xlat, bounds, onplane, projection, graticule(projection, extent))  # type: ignore[arg-type]


def drawquicklook(
    path: str,
    out: str,
    k: int,
    fields: Increment,
    cycle: str,
    row: Row,
    fixed: Optional[Sequence[float]] = None,
    projection: Optional[Projection] = None,
    layername: str = "",
) -> None:
    """The three maps of layer k (fields as read for that layer, in ppmV) in one PNG."""
    Normalize = plotting()[2]
    analysis = fields.no2.astype(np.float64) * PPBV_PER_PPMV
    increment = fields.inc[k - 1].astype(np.float64) * PPBV_PER_PPMV
    background = analysis - increment
    grid = mapsetup(fields.xlon, fields.xlat, projection)

    low, high, above = concentrationscale(background, analysis)
    concnorm, concextend = Normalize(low, high), "max" if above else "neither"
    inclow, inchigh, incextend, scaletext = incrementscale(increment, fixed)

    fig = newfigure(FIGSIZE, left=0.035, right=0.965, bottom=0.1, top=0.86, wspace=0.22)
    axes = fig.subplots(1, 3)
    drawmap(
        fig,
        axes[0],
        grid,
        Panel(background, concnorm, "viridis", "background (analysis - increment)", "NO2 (ppbV)", concextend),
    )
    drawmap(fig, axes[1], grid, Panel(analysis, concnorm, "viridis", "analysis", "NO2 (ppbV)", concextend))
    drawmap(
        fig,
        axes[2],
        grid,
        Panel(increment, Normalize(inclow, inchigh), "RdBu_r", "increment", "NO2 increment (ppbV)", incextend),
    )
    # The latitude is said once: beside the colour bar of the map before, it would overlap its label.
    for ax in axes[1:]:
        ax.set_ylabel("")
    where = "surface layer" if k == 1 else "layer"
    _, mean, _, smallest, largest, changed = row
    fig.suptitle(
        f"NO2 analysis increment {os.path.basename(path)}: {cycle}\n"
        f"{where} {k} of {len(fields.inc)}{layername}: increment from {smallest:.4g} to {largest:.4g} ppbV, "
        f"mean {mean:.4g} ppbV, {changed} of {increment.size} cells changed; {scaletext}"
    )
    savefigure(fig, out)


def drawensemble(
    paths: Sequence[str],
    out: str,
    k: int,
    ensemble: Ensemble,
    fixed: Optional[Sequence[float]],
    projection: Optional[Projection] = None,
    layername: str = "",
) -> None:
    """The members' mean increment and spread at layer k in one PNG."""
    Normalize = plotting()[2]
    mean, spread = ensemble.mean[k - 1], ensemble.spread[k - 1]
    grid = mapsetup(ensemble.xlon, ensemble.xlat, projection)
    inclow, inchigh, incextend, scaletext = incrementscale(mean, fixed)
    top = float(spread.max())
    fig = newfigure(ENSEMBLE_FIGSIZE, left=0.05, right=0.96, bottom=0.1, top=0.86, wspace=0.22)
    axes = fig.subplots(1, 2)
    drawmap(
        fig,
        axes[0],
        grid,
        Panel(mean, Normalize(inclow, inchigh), "RdBu_r", "mean increment", "NO2 increment (ppbV)", incextend),
    )
    drawmap(
        fig,
        axes[1],
        grid,
        Panel(
            spread,
            Normalize(0.0, top if top > 0 else 1.0),
            "magma_r",
            "spread (standard deviation across members)",
            "NO2 increment spread (ppbV)",
            "neither",
        ),
    )
    axes[1].set_ylabel("")
    where = "surface layer" if k == 1 else "layer"
    cycle = ensemble.cycle
    fig.suptitle(
        f"NO2 analysis increments of {len(paths)} members {os.path.basename(paths[0])}: "
        f"{'cycle ' + cycle if cycle else 'cycle unknown'}\n"
        f"{where} {k} of {len(ensemble.mean)}{layername}: mean increment from {mean.min():.4g} to "
        f"{mean.max():.4g} ppbV, largest spread {top:.4g} ppbV; {scaletext}"
    )
    savefigure(fig, out)


def drawanalysisensemble(
    out: str,
    k: int,
    fields: "Fields",
    cycle: str,
    row: tuple,
    fixed: Optional[Sequence[float]],
    projection: Optional[Projection] = None,
    layername: str = "",
) -> None:
    """The ensemble at layer k in one PNG: the background and analysis means on one scale, the mean
    increment on the quick look's increment scale, the spread before and after on one scale, and the
    spread's ratio after to before."""
    Normalize = plotting()[2]
    bgmean, anmean = fields.bgmean[k - 1], fields.anmean[k - 1]
    before, after = fields.bgspread[k - 1], fields.anspread[k - 1]
    increment = anmean - bgmean
    grid = mapsetup(fields.xlon, fields.xlat, projection)
    low, high, above = concentrationscale(bgmean, anmean)
    concnorm, concextend = Normalize(low, high), "max" if above else "neither"
    inclow, inchigh, incextend, scaletext = incrementscale(increment, fixed)
    top = float(max(before.max(), after.max()))
    spreadnorm = Normalize(0.0, top if top > 0 else 1.0)
    with np.errstate(divide="ignore", invalid="ignore"):
        ratio = np.where(before > 0, after / before, np.nan)
    fig = newfigure(ANALYSIS_ENSEMBLE_FIGSIZE, left=0.035, right=0.965, bottom=0.06, top=0.9, wspace=0.22, hspace=0.25)
    axes = fig.subplots(2, 3)
    panels = (
        Panel(bgmean, concnorm, "viridis", "background mean", "NO2 (ppbV)", concextend),
        Panel(anmean, concnorm, "viridis", "analysis mean", "NO2 (ppbV)", concextend),
        Panel(increment, Normalize(inclow, inchigh), "RdBu_r", "mean increment", "NO2 increment (ppbV)", incextend),
        Panel(before, spreadnorm, "magma_r", "spread before (background)", "NO2 spread (ppbV)", "neither"),
        Panel(after, spreadnorm, "magma_r", "spread after (analysis)", "NO2 spread (ppbV)", "neither"),
        Panel(ratio, Normalize(0.0, 1.0), "cividis", "spread after / before", "ratio", "max"),
    )
    for ax, panel in zip(axes.ravel(), panels):
        drawmap(fig, ax, grid, panel)
    for ax in list(axes[:, 1:].ravel()):
        ax.set_ylabel("")
    where = "surface layer" if k == 1 else "layer"
    _, members, _, _, mean, _, spreadbefore, spreadafter, cut = row
    fig.suptitle(
        f"NO2 ensemble analysis of {members} members: cycle {cycle[:4]}-{cycle[4:6]}-{cycle[6:8]} {cycle[8:]}:00 UTC\n"
        f"{where} {k} of {len(fields.bgmean)}{layername}: mean increment {mean:.4g} ppbV, spread {spreadbefore:.4g} to "
        f"{spreadafter:.4g} ppbV ({100 * cut:.1f}% less)\nspread = standard deviation across members; {scaletext}"
    )
    savefigure(fig, out)


def cycleticks(ax: "Axes", times: Sequence[datetime.datetime]) -> None:
    """Ticks at whole cycles: the cycles' spacing (the greatest common step of their gaps), every
    cycle when there are few, every so many when there are many; never between cycles."""
    from matplotlib.dates import DateFormatter, date2num
    from matplotlib.ticker import FixedLocator, NullLocator

    when = sorted(set(times))
    if not when:
        return
    minutes = [int(round((b - a).total_seconds() / 60)) for a, b in zip(when, when[1:])]
    step = functools.reduce(math.gcd, minutes, 0) or 60
    count = int(round((when[-1] - when[0]).total_seconds() / 60)) // step
    stride = max(1, math.ceil((count + 1) / MAX_TICKS))
    ticks = [when[0] + datetime.timedelta(minutes=step * i) for i in range(0, count + 1, stride)]
    ax.xaxis.set_major_locator(FixedLocator(date2num(ticks)))
    ax.xaxis.set_minor_locator(NullLocator())
    ax.xaxis.set_major_formatter(DateFormatter("%Y-%m-%d %H:%M" if step % 1440 else "%Y-%m-%d"))


def drawhistory(path: str, out: str, layer: int, series: History, ensemble: Optional["EnsembleHistory"] = None) -> None:
    """The mean and the RMS increment at the layer per cycle, one line per member, in one PNG; with the
    ensemble's statistics, its mean increment heavier among them and a third panel of its spread."""
    size = HISTORY_FIGSIZE if ensemble is None else ENSEMBLE_HISTORY_FIGSIZE
    fig = newfigure(size, left=0.08, right=0.97, bottom=0.12, top=0.93, hspace=0.08)
    axes = fig.subplots(2 if ensemble is None else 3, 1, sharex=True)
    meanax, rmsax = axes[0], axes[1]
    for member, points in series.items():
        times = [when for when, _, _ in points]
        label = f"member {member}" if member else "no member named"
        meanax.plot(times, [mean for _, mean, _ in points], marker="o", label=label)
        rmsax.plot(times, [rms for _, _, rms in points], marker="o", label=label)
    if ensemble is not None:
        times = [point[0] for point in ensemble]
        meanax.plot(times, [point[1] for point in ensemble], marker="o", label="ensemble mean", **ENSEMBLE_LINE)
        rmsax.plot(times, [point[2] for point in ensemble], marker="o", label="ensemble mean", **ENSEMBLE_LINE)
        spreadax = axes[2]
        spreadax.plot(times, [point[3] for point in ensemble], marker="o", label="before (background)", **ENSEMBLE_LINE)
        spreadax.plot(
            times,
            [point[4] for point in ensemble],
            marker="s",
            label="after (analysis)",
            color="tab:red",
            linewidth=3.0,
        )
        spreadax.set_ylabel("ensemble spread (ppbV)")
        spreadax.set_ylim(bottom=0.0)
        spreadax.legend(loc="best")
    meanax.axhline(0.0, color="grey", linewidth=0.8)
    meanax.set_ylabel("mean increment (ppbV)")
    rmsax.set_ylabel("RMS increment (ppbV)")
    axes[-1].set_xlabel("cycle (UTC)")
    meanax.legend(loc="best")
    cycleticks(axes[-1], [when for points in series.values() for when, _, _ in points] + [p[0] for p in ensemble or []])
    fig.autofmt_xdate()
    where = "the surface (layer 1)" if layer == 1 else f"layer {layer}"
    fig.suptitle(f"NO2 analysis increment at {where} per cycle: {os.path.basename(path)}")
    savefigure(fig, out)
